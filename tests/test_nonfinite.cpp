// Inputs on which the model blows up: either mode ends on a cost or a
// gradient that is not a finite number with its stop line and exit status
// 1, and nothing that is not finite reaches the console or a result file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "files/start_up.hpp"
#include "methods/classic.hpp"
#include "support/child_process.hpp"
#include "support/example.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A state of 32 times 148 degC (the default) with an irradiance bias.
std::string state_with_bias(const char* bias) {
    std::string text;
    for (int i = 1; i <= 32; ++i) text += i % 16 == 0 ? "148\n" : "148 ";
    return text + bias + " 0 0\n";
}

// The example with `n` rows from `first` (from 1) given another irradiance.
void set_irradiance(const fs::path& dir, int first, int n, const char* value) {
    std::istringstream in(slurp(dir / "extinp.txt"));
    std::string out;
    int row = 0;
    for (std::string line; std::getline(in, line);) {
        ++row;
        if (row >= first && row < first + n) {
            std::istringstream fields(line);
            std::string t, g, a, i;
            fields >> t >> g >> a >> i;
            line = t + " " + value + " " + a + " " + i;
        }
        out += line + "\n";
    }
    spit(dir / "extinp.txt", out);
}

bool has_nan(const std::string& text) {
    return text.find("NaN") != std::string::npos || text.find("nan") != std::string::npos ||
           text.find("Inf") != std::string::npos;
}

TEST(NonFinite, EitherModeStopsAndWritesNoNumberThatIsNotFinite) {
    const auto no_metal = [](const fs::path& d) {
        std::string pv = slurp(d / "pv.txt");
        pv.replace(pv.find("0.031"), 5, "0.0254");  // outer diameter = inner
        spit(d / "pv.txt", pv);
    };
    const auto sun_flare = [](const fs::path& d) { set_irradiance(d, 20, 7, "1e5"); };
    const auto bias = [](const char* b) {
        return [b](const fs::path& d) { spit(d / "state.txt", state_with_bias(b)); };
    };
    const struct {
        const char* name;
        bool exact;
        std::function<void(const fs::path&)> setup;
        std::string stop;  // the line after the table, up to "after"
        int iterations;    // kept in the result files
    } cases[] = {
        {"no metal in the tube", false, no_metal,
         "Stopped: the cost of the initial schedule is not a finite number after 0 iterations", 0},
        {"no metal in the tube", true, no_metal,
         "Stopped: the cost of the initial schedule is not a finite number after 0 iterations, 1 "
         "cost",
         0},
        {"1e5 W/m2 for 100 s", false, sun_flare,
         "Stopped: the cost of the initial schedule is not a finite number after 0 iterations", 0},
        {"irradiance bias -1500", false, bias("-1500"),
         "Stopped: the gradient is not a finite number after 0 iterations", 0},
        {"irradiance bias 1200", false, bias("1200"),
         "Stopped: the gradient is not a finite number after 0 iterations", 0},
        {"irradiance bias 1200", true, bias("1200"),
         "Stopped: a trial schedule's cost was not a finite number after 1 iterations, ", 1},
        {"irradiance bias 2000", false, bias("2000"),
         "Stopped: the gradient is not a finite number after 0 iterations", 0},
        {"irradiance bias 2000", true, bias("2000"),
         "Stopped: the gradient is not a finite number after 0 iterations, 1 cost", 0},
    };
    const std::string earlier =
        "   1.000000      1.000000000000000E+000   1.00000000000000     \r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.exact ? ", exact" : ", classic"));
        ScratchDir dir;
        copy_example(dir.path());
        c.setup(dir.path());
        // The results of an earlier run, finite.
        spit(dir / "time.dat", earlier);
        spit(dir / "vantra.dat", "an earlier schedule\r\n");
        std::vector<std::string> args;
        if (c.exact) args.push_back("--exact");
        if (fs::exists(dir / "state.txt")) args.insert(args.end(), {"--state", "state.txt"});
        Child child(VANTRA_EXE, dir.path(), false, args);
        const Finished f = child.finish(2min);
        EXPECT_EQ(f.exit_status, 1) << f.out << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_NE(f.out.find("\n " + c.stop), std::string::npos) << f.out;
        // The computation time is the last line, as after any run.
        EXPECT_NE(f.out.find("\n Computation time in seconds:"), std::string::npos);
        const std::string profile = slurp(dir / "vantra.dat"), log = slurp(dir / "time.dat");
        EXPECT_FALSE(has_nan(profile + log + slurp(dir / "sizes.dat")));
        // Only the initial cost's line may show what stopped the run.
        const std::size_t zero = f.out.find("\n   0 ");
        ASSERT_NE(zero, std::string::npos) << f.out;
        EXPECT_FALSE(has_nan(f.out.substr(f.out.find('\n', zero + 1)))) << f.out;
        if (c.iterations == 0) {
            // Nothing reached to write: the files stay as they were.
            EXPECT_EQ(log, earlier);
            EXPECT_EQ(profile, "an earlier schedule\r\n");
        } else {
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.iterations);
            EXPECT_EQ(std::count(profile.begin(), profile.end(), '\n'), 724);
        }
    }
}

// ---- the classic loop as a library caller sees it ----------------------------

// The program's engine with a fault switched on from outside: the gradient
// of the next iteration, or every simulation's cost, turned into `bad`.
class FaultyBackend final : public opt::Backend {
  public:
    enum class Fault { kNone, kGradient, kCost };
    explicit FaultyBackend(const opt::Problem& problem)
        : Backend(problem), inner_(opt::make_backend(problem)) {}
    Fault fault = Fault::kNone;
    double bad = NAN;

    void simulate(const opt::Profile& u, opt::Trajectory& traj, double& cost) override {
        inner_->simulate(u, traj, cost);
        if (fault == Fault::kCost) cost = bad;
    }
    void costates(const opt::Profile& u, const opt::Trajectory& traj,
                  opt::Costates& costates) override {
        inner_->costates(u, traj, costates);
    }
    void gradient(const opt::Profile& u, const opt::Trajectory& traj, const opt::Costates& costates,
                  opt::Profile& direction, double& mean_sq_gradient,
                  const opt::Profile& activity) override {
        inner_->gradient(u, traj, costates, direction, mean_sq_gradient, activity);
        if (fault == Fault::kGradient) direction[100] = bad;
    }
    void step_costs(const opt::Profile& u, const opt::Profile& direction,
                    std::span<const double> steps, std::span<double> costs) override {
        inner_->step_costs(u, direction, steps, costs);
    }
    int batch_hint() const override { return inner_->batch_hint(); }

  private:
    std::unique_ptr<opt::Backend> inner_;
};

// Records what the loop tells and switches the fault on after iteration 2.
class Watcher final : public opt::RunObserver {
  public:
    explicit Watcher(FaultyBackend& backend, FaultyBackend::Fault fault)
        : backend_(backend), fault_(fault) {}
    std::vector<double> costs;
    std::string stop;
    bool finished_ = false;

    void started(const opt::Profile&, const opt::Trajectory&, double cost) override {
        costs.push_back(cost);
    }
    void stopped(const std::string& line) override { stop = line; }
    bool iterated(const opt::IterationReport& r) override {
        EXPECT_TRUE(std::isfinite(r.gradient));
        costs.push_back(r.cost);
        if (r.iteration == 2) backend_.fault = fault_;
        return true;
    }
    void finished() override { finished_ = true; }

  private:
    FaultyBackend& backend_;
    FaultyBackend::Fault fault_;
};

TEST(NonFinite, TheClassicLoopStopsAtTheFirstCostOrGradientThatIsNotFinite) {
    const struct {
        const char* name;
        FaultyBackend::Fault fault;
        double bad;
        std::string stop;
    } cases[] = {
        {"NaN gradient", FaultyBackend::Fault::kGradient, NAN,
         "Stopped: the gradient is not a finite number after 2 iterations"},
        {"infinite gradient", FaultyBackend::Fault::kGradient, -INFINITY,
         "Stopped: the gradient is not a finite number after 2 iterations"},
        // Lower than any cost, so the step is accepted.
        {"a cost of -inf", FaultyBackend::Fault::kCost, -INFINITY,
         "Stopped: a trial schedule's cost was not a finite number after 2 iterations"},
    };
    const opt::Problem& problem = example_problem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyBackend backend(problem);
        backend.bad = c.bad;
        Watcher watcher(backend, c.fault);
        opt::Profile initial;
        opt::CONINI(initial);
        EXPECT_FALSE(opt::run(problem, backend, initial, watcher));
        EXPECT_EQ(watcher.stop, c.stop);
        EXPECT_TRUE(watcher.finished_);
        ASSERT_EQ(watcher.costs.size(), 3u);  // the start and iterations 1 and 2
        for (const double cost : watcher.costs) EXPECT_TRUE(std::isfinite(cost));
    }
}

}  // namespace
