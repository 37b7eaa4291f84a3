// The plain path and the fast path side by side, on the bundled example.
// Names end in /plain or /fast; fast ones carry the thread count and, for
// the lane integrator, the vector width.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/adjoint.hpp"
#include "engine/batched.hpp"
#include "methods/fast_backend.hpp"
#include "methods/line_search.hpp"
#include "vantra/vantra.hpp"

namespace {

using namespace engine;

// The example's problem and, for a realistic state, its initial profile
// with the trajectory it gives.
struct Example {
    opt::Problem problem;
    Profile profile;
    // Belongs to profile: SYSINT fills it from exactly that profile, and the gradient benchmarks
    // pass the two together. Replacing one means computing the other again.
    Trajectory traj;
    double cost = 0.0;
};

// Loads the example on the first call and hands out the same object afterwards. The initialisation
// of a local static runs once even when two threads arrive together, as they can in BM_Dxdt_fast,
// and the reference stays good until the process ends.
const Example& example() {
    static const std::unique_ptr<Example> ex = [] {
        auto e = std::make_unique<Example>();
        char here[4096];
        // start_up runs with the example's directory as the working directory, so the current one
        // is noted first and restored last. The chain stops at the first failure, and the exit
        // below keeps a benchmark from running on a half-loaded problem.
        if (::getcwd(here, sizeof here) == nullptr || ::chdir(VANTRA_EXAMPLE_DIR) != 0 ||
            !opt::start_up(e->problem) || ::chdir(here) != 0) {
            std::fprintf(stderr, "cannot load the example from %s\n", VANTRA_EXAMPLE_DIR);
            std::exit(1);
        }
        // CONINI has to come first, since SYSINT integrates the profile it writes.
        opt::CONINI(e->profile);
        SYSINT(e->problem.field, e->problem.x0, e->profile, e->problem.grid, e->traj, e->cost);
        return e;
    }();
    return *ex;
}

// Candidate profiles as a wide scan makes them: steps along a direction.
std::vector<Profile> candidates(int n) {
    std::vector<Profile> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < kIntervals; ++k) {
            // The pattern runs from -8 to 8 over 17 intervals and grows with i. Candidate 0 is
            // flat at 0.004; candidate 13, the last of a batch of 14, swings by 13 * 8 * 1e-5 =
            // 0.00104, so from 0.00296 to 0.00504.
            out[i][k] = 0.004 + 1e-5 * i * ((k % 17) - 8);
        }
    }
    return out;
}

void per_item(benchmark::State& state, double items_per_iteration, const char* name) {
    // The rate flag multiplies the items by the iterations and divides by the time, and the invert
    // flag turns items per second into seconds per item. Eight profiles in an iteration of 4 ms
    // are thus reported as 0.5 ms each.
    state.counters[name] =
        benchmark::Counter(items_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

// ---- DXDT: one evaluation, and one lane of the lane integrator ------------

void BM_Dxdt_plain(benchmark::State& state) {
    const Example& ex = example();
    double X[kZ], DX[kZ];
    for (int i = 0; i < kTemps; ++i) X[i] = ex.traj.at(90, i);
    X[32] = 0.0;
    const double U[1] = {0.004};
    // Just past node 90, where the state above was taken, so that state and time fit together.
    const double T = ex.problem.grid[90] + 1.0;
    for (auto _ : state) {
        model::DXDT(T, X, kZ, nullptr, U, ex.problem.field.P, ex.problem.field.EXT, kTableRows,
                    ex.problem.field.NEXT, DX, nullptr, 0);
        // The inputs are the same on every pass. These two calls make the compiler take DX as read
        // and memory as changed, so it can't drop the evaluation or move it out of the loop.
        benchmark::DoNotOptimize(DX);
        benchmark::ClobberMemory();
    }
    per_item(state, 1.0, "s/eval");
}
BENCHMARK(BM_Dxdt_plain);

// One interval (30 steps, 120 evaluations) of `lanes` independent lanes;
// reported per lane and evaluation, RUNKUT's updates included.
void BM_Dxdt_fast(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int lanes = static_cast<int>(state.range(1));
    // The table is indexed by the width itself, 2, 4 or 8, and a null entry means there is no
    // kernel to call, so the run is skipped before anything is set up.
    const IntegrateBlock integrate = lane_kernels().by_width[width];
    if (integrate == nullptr) {
        state.SkipWithError("vector width not available on this processor");
        return;
    }
    const Example& ex = example();
    std::vector<TimedStep> steps;
    // The step sequence from node 90 to 91 is worked out once, outside the timed loop, so that
    // only the kernel's own work is measured.
    timed_steps(ex.problem.field, ex.problem.grid[90], ex.problem.grid[91], steps);
    const StepSequence seq{steps.data(), static_cast<int>(steps.size())};
    const model::LoopTerms g = model::loop_terms(ex.problem.field.P);
    const model::FlowTerms f = model::flow_terms(0.004, ex.problem.field.P, g);
    // Lanes are rounded up to whole vectors: 4 lanes at width 8 give one vector and a stride of 8.
    // The kernel then integrates 8 lanes while the counter below divides by the 4 asked for, so
    // the padding is charged to them.
    const int nv = (lanes + width - 1) / width;
    const int stride = nv * width;
    // Each array has room for 64 lanes, which bounds stride; the registered arguments reach 32.
    // Raising them past 64 needs larger arrays here. The alignment is that of a 64-byte vector,
    // the widest used.
    struct alignas(64) Block {
        double y[kZ * 64], start[kZ * 64], work[3 * kZ * 64], saved[kZ * 64], qAf[64], q08[64];
    };
    auto b = std::make_unique<Block>();
    for (int l = 0; l < stride; ++l) {
        // All lanes of one component lie side by side: with a stride of 8, component 2 of lane 3
        // is at index 19. The 0.01 per lane keeps the lanes from being copies of each other.
        for (int i = 0; i < kTemps; ++i) b->start[i * stride + l] = ex.traj.at(90, i) + 0.01 * l;
        b->start[kTemps * stride + l] = 0.0;
        b->qAf[l] = f.qAf;
        b->q08[l] = f.q08;
    }
    int active[model::kSegments];
    // Every segment works on all nv vectors, so no lane drops out and the work matches the count
    // reported.
    for (int& a : active) a = nv;
    const LoopReciprocals reciprocals = loop_reciprocals(g);
    const LaneBlock block{nv, active, b->y, b->work, b->qAf, b->q08, &reciprocals, b->saved};
    for (auto _ : state) {
        // The kernel advances y in place, so each pass starts again from the saved state;
        // otherwise the lanes would drift on from one repetition to the next. The copy is part of
        // the measured time.
        std::copy(b->start, b->start + kZ * stride, b->y);
        integrate(block, seq, ex.problem.field.P, g);
        benchmark::DoNotOptimize(b->y);
        benchmark::ClobberMemory();
    }
    // Four evaluations per step: 30 steps on 8 lanes count as 4 * 30 * 8 = 960.
    per_item(state, 4.0 * seq.count * lanes, "s/lane-eval");
}
BENCHMARK(BM_Dxdt_fast)
    ->ArgNames({"width", "lanes"})
    ->ArgsProduct({{2, 4, 8}, {4, 8, 16, 32}})
    ->ThreadRange(1, 2);

// ---- SYSINT ------------------------------------------------------------------

void BM_Sysint_plain(benchmark::State& state) {
    const Example& ex = example();
    Trajectory traj;
    double cost;
    for (auto _ : state) {
        SYSINT(ex.problem.field, ex.problem.x0, ex.profile, ex.problem.grid, traj, cost);
        benchmark::DoNotOptimize(cost);
    }
    per_item(state, 1.0, "s/profile");
}
BENCHMARK(BM_Sysint_plain)->Unit(benchmark::kMillisecond);

// `profiles` candidates at once, as a line search asks for them.
void BM_Sysint_fast(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const Example& ex = example();
    // Built outside the loop, so its setup is not timed. The engine may settle on another width
    // than the one asked for, which the check below turns into a skip rather than a result under
    // the wrong name.
    BatchedEngine engine(ex.problem.field, ex.problem.grid, ex.problem.perturbation, threads,
                         static_cast<int>(state.range(2)));
    if (engine.width() != state.range(2)) {
        state.SkipWithError("vector width not available on this processor");
        return;
    }
    const std::vector<Profile> u = candidates(n);
    std::vector<Trajectory> traj(static_cast<std::size_t>(n));
    std::vector<double> cost(static_cast<std::size_t>(n));
    std::vector<const Profile*> in;
    std::vector<Trajectory*> out;
    for (int i = 0; i < n; ++i) {
        // The engine takes pointers into u and traj. Both vectors already have their final size
        // and must not grow from here on.
        in.push_back(&u[i]);
        out.push_back(&traj[i]);
    }
    for (auto _ : state) {
        engine.simulate(ex.problem.x0, in, out, cost);
        benchmark::DoNotOptimize(cost.data());
    }
    per_item(state, n, "s/profile");
}
// Wall time, because the CPU time of the calling thread would leave out what the engine's other
// threads do.
BENCHMARK(BM_Sysint_fast)
    ->ArgNames({"threads", "profiles", "width"})
    ->ArgsProduct({{1, 2}, {1, 7, 8, 14}, {4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- one COSYINT and GRADCOM ---------------------------------------------------

void BM_Gradient_plain(benchmark::State& state) {
    const Example& ex = example();
    const opt::Problem& p = ex.problem;
    auto costates = std::make_unique<Costates>();
    Profile direction{}, activity{};
    for (auto _ : state) {
        double msg = 0.0;
        // The costates go first, as GRADCOM reads them together with the trajectory they were
        // computed from.
        COSYINT(p.field, ex.profile, ex.traj, p.grid, p.perturbation, *costates);
        GRADCOM(p.field, ex.profile, ex.traj, *costates, p.grid, p.perturbation, direction, msg,
                p.upper, p.lower, activity);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_Gradient_plain)->Unit(benchmark::kMillisecond);

void BM_Gradient_fast(benchmark::State& state) {
    const Example& ex = example();
    const opt::Problem& p = ex.problem;
    BatchedEngine engine(p.field, p.grid, p.perturbation, static_cast<int>(state.range(0)),
                         static_cast<int>(state.range(1)));
    if (engine.width() != state.range(1)) {
        state.SkipWithError("vector width not available on this processor");
        return;
    }
    // The engine keeps the Jacobians of the last inputs: alternate between
    // two profiles so that every repetition computes them.
    auto costates = std::make_unique<Costates>();
    auto other_traj = std::make_unique<Trajectory>();
    // Differs from the example's profile in its first interval only, but still needs a trajectory
    // of its own, since costates and gradient take a matching pair.
    Profile other = ex.profile;
    other[0] = 0.005;
    double cost;
    SYSINT(p.field, p.x0, other, p.grid, *other_traj, cost);
    Profile direction{}, activity{};
    bool flip = false;
    for (auto _ : state) {
        const Profile& u = flip ? other : ex.profile;
        const Trajectory& traj = flip ? *other_traj : ex.traj;
        flip = !flip;
        double msg = 0.0;
        engine.costates(u, traj, *costates);
        engine.gradient(u, traj, *costates, direction, msg, p.upper, p.lower, activity);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_Gradient_fast)
    ->ArgNames({"threads", "width"})
    ->ArgsProduct({{1, 2}, {4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- one whole iteration --------------------------------------------------------

class BackendCosts : public opt::StepCosts {
  public:
    // Keeps references only: the backend, the profile and the direction must outlive this object
    // and stay unchanged while a scan is using it.
    BackendCosts(opt::Backend& b, const Profile& profile, const Profile& direction)
        : b_(b), profile_(profile), direction_(direction) {}
    // All step lengths go to the backend in one call, which lets it work on them as a batch.
    void costs(std::span<const double> steps, std::span<double> out) override {
        b_.step_costs(profile_, direction_, steps, out);
    }
    int batch_hint() const override { return b_.batch_hint(); }

  private:
    opt::Backend& b_;
    const Profile& profile_;
    const Profile& direction_;
};

// The first iteration of the example as the driver runs it: costates,
// gradient, wide scan with refinement, trial, re-simulation. A fresh backend
// each time, so that nothing is remembered from the last repetition.
void iteration(benchmark::State& state, bool fast) {
    const Example& ex = example();
    const opt::Problem& p = ex.problem;
    auto costates = std::make_unique<Costates>();
    auto traj = std::make_unique<Trajectory>();
    for (auto _ : state) {
        state.PauseTiming();
        // The thread count is read only on the fast branch; BM_Iteration_plain registers no
        // argument, so range(0) must not be touched for it.
        std::unique_ptr<opt::Backend> backend =
            fast ? std::make_unique<opt::FastBackend>(p, static_cast<int>(state.range(0)))
                 : std::make_unique<opt::Backend>(p);
        Profile control = ex.profile, trial, direction{}, activity{};
        double cost, msg = 0.0, step = 0.0;
        // Untimed, because the driver enters an iteration with the trajectory of its current
        // control already at hand; the costates below need it.
        backend->simulate(control, *traj, cost);
        state.ResumeTiming();

        backend->costates(control, *traj, *costates);
        backend->gradient(control, *traj, *costates, direction, msg, activity);
        BackendCosts eval(*backend, control, direction);
        opt::ScanEnds ends;
        // The scan leaves the chosen step in step. eval refers to control itself, so control may
        // be overwritten only after this call.
        opt::wide_scan(eval, direction, ends, step);
        opt::CONIMP(control, step, direction, trial, p.upper, p.lower);
        backend->simulate(trial, *traj, cost);
        // The accepted step is now applied to control in place, and the simulation after it leaves
        // traj belonging to the new control.
        opt::CONIMP(control, step, direction, control, p.upper, p.lower);
        backend->simulate(control, *traj, cost);
        benchmark::DoNotOptimize(cost);
    }
}

void BM_Iteration_plain(benchmark::State& state) {
    iteration(state, false);
}
BENCHMARK(BM_Iteration_plain)->Unit(benchmark::kMillisecond);

void BM_Iteration_fast(benchmark::State& state) {
    iteration(state, true);
}
BENCHMARK(BM_Iteration_fast)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The exact mode's evaluations: SYSINT's cost alone, and with its exact
// gradient (one taped forward integration and the reverse sweep), one
// thread.
void BM_ExactCost(benchmark::State& state) {
    const Example& ex = example();
    CostGradient cg(ex.problem.field, ex.problem.x0, ex.problem.grid);
    Profile g{};
    double cost = 0.0;
    for (auto _ : state) {
        // Argument 0 passes a null gradient and times the cost alone; argument 1 adds the reverse
        // sweep, so the difference between the two runs is the price of the gradient.
        cg.evaluate(ex.profile, cost, state.range(0) ? &g : nullptr);
        benchmark::DoNotOptimize(cost);
    }
}
BENCHMARK(BM_ExactCost)->ArgName("gradient")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
