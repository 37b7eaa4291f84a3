#include "methods/classic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "methods/method_settings.hpp"

namespace opt {

// ---- plain backend ----------------------------------------------------------

void Backend::simulate(const Profile& profile, Trajectory& traj, double& cost) {
    engine::SYSINT(problem_.field, problem_.x0, profile, problem_.grid, traj, cost);
}

void Backend::costates(const Profile& profile, const Trajectory& traj, Costates& costates) {
    engine::COSYINT(problem_.field, profile, traj, problem_.grid, problem_.perturbation, costates);
}

void Backend::gradient(const Profile& profile, const Trajectory& traj, const Costates& costates,
                       Profile& direction, double& mean_sq_gradient, const Profile& activity) {
    engine::GRADCOM(problem_.field, profile, traj, costates, problem_.grid, problem_.perturbation,
                    direction, mean_sq_gradient, problem_.upper, problem_.lower, activity);
}

void Backend::step_costs(const Profile& profile, const Profile& direction,
                         std::span<const double> steps, std::span<double> costs) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CONIMP(profile, steps[i], direction, trial_, problem_.upper, problem_.lower);
        simulate(trial_, scratch_, costs[i]);
    }
}

// ---- run phases -----------------------------------------------------------------

namespace {

// Candidate costs along the direction. Steps a later search will ask for
// may ride along with the next batch (ahead()): a backend that keeps its
// results then answers them without a simulation. What a search picks
// never depends on it, only the time it waits.
class DirectionCosts : public StepCosts {
  public:
    DirectionCosts(Backend& backend, const Profile& profile, const Profile& direction)
        : backend_(backend), profile_(profile), direction_(direction) {}
    void costs(std::span<const double> steps, std::span<double> out) override {
        if (extra_ == 0) {
            backend_.step_costs(profile_, direction_, steps, out);
            return;
        }
        const std::size_t n = std::min(steps.size(), kAsked);
        std::copy_n(steps.begin(), n, steps_.begin());
        std::copy_n(ahead_.begin(), extra_, steps_.begin() + static_cast<std::ptrdiff_t>(n));
        backend_.step_costs(profile_, direction_, {steps_.data(), n + extra_},
                            {costs_.data(), n + extra_});
        std::copy_n(costs_.begin(), n, out.begin());
        extra_ = 0;
        if (n < steps.size()) costs(steps.subspan(n), out.subspan(n));
    }
    int batch_hint() const override { return backend_.batch_hint(); }
    // The candidates of `scan` go with the next batch, as many as there is room for.
    void ahead(ScanCandidates scan) {
        extra_ += static_cast<std::size_t>(scan.fill(std::span(ahead_).subspan(extra_)));
    }
    std::size_t ahead_count() const { return extra_; }

  private:
    static constexpr std::size_t kAsked = 16, kAhead = 48;
    Backend& backend_;
    const Profile& profile_;
    const Profile& direction_;
    std::array<double, kAhead> ahead_;
    std::array<double, kAsked + kAhead> steps_, costs_;
    std::size_t extra_ = 0;
};

// Before a wide scan whose candidates are not out yet: the refinements
// around the coarse candidates nearest the last step, which the coarse
// scan most often picks, ride with the coarse batch as far as free lanes
// take them.
void refine_ahead(DirectionCosts& candidates, const ScanEnds& ends, double last_step, int lanes) {
    constexpr int kRefinement = 14;  // candidates of a refinement scan, at the most
    std::array<double, 32> coarse;
    const int n = coarse_candidates(ends).fill(coarse);
    int sets = std::min((lanes - n) / kRefinement, 3);
    if (sets <= 0 || !(last_step > 0.0)) return;
    const auto distance = [&](int i) { return std::fabs(std::log(coarse[i] / last_step)); };
    int nearest = 0;
    for (int i = 1; i < n; ++i) {
        if (distance(i) < distance(nearest)) nearest = i;
    }
    for (const int i : {nearest, nearest + 1, nearest - 1}) {
        if (i < 0 || i >= n || sets-- == 0) continue;
        candidates.ahead(refinement_candidates(coarse[i]));
    }
}

// The driver's program-wide state of one run.
struct RunState {
    Profile control{};
    Profile trial{};
    Profile direction{};
    Profile activity{};
    Trajectory traj{};
    Costates costates{};
    double cost = 0.0;
    double reference = 0.0;
    double mean_sq_gradient = 0.0;
    double step = 0.0;
    ScanEnds scan{};
    int iteration = 0;
    int improved = 0;
    int small_decreases = 0;
    int weak_local = 0;
    int stop = 0;
};

// Lanes a batch can take at about the cost of one candidate, from which
// the wide scan's candidates are always evaluated ahead: a local search's
// first batch and the coarse scan, each up to 16 and 13.
constexpr int kSpeculationLanes = 30;

}  // namespace

bool run(const Problem& problem, Backend& backend, const Profile& initial, RunObserver& observer) {
    using namespace settings;
    auto s = std::make_unique<RunState>();
    s->control = initial;
    const bool bounds_active = problem.upper != problem.lower;

    backend.simulate(s->control, s->traj, s->cost);
    s->stop = 0;
    s->improved = 0;
    s->iteration = 0;
    s->small_decreases = 0;
    s->reference = s->cost;
    observer.started(s->control, s->traj, s->cost);
    // Nothing that is not a finite number is reported or written: the run
    // ends on it, and the files keep the last iteration before it.
    const auto stop_on = [&](const char* why) {
        observer.stopped(std::string(why) + " after " + std::to_string(s->iteration) +
                         " iterations");
        observer.finished();
        return false;
    };
    if (!std::isfinite(s->cost)) return stop_on(kNonFiniteStart);

    while (s->stop == 0) {
        if (kSteepestDescent != 0) s->mean_sq_gradient = 0.0;
        if (s->improved == 0 || s->small_decreases >= kRestartLimit) {
            s->mean_sq_gradient = 0.0;
            s->small_decreases = 0;
            if (kSteepestDescent == 0 && bounds_active) s->activity.fill(0.0);
        }
        backend.costates(s->control, s->traj, s->costates);
        backend.gradient(s->control, s->traj, s->costates, s->direction, s->mean_sq_gradient,
                         s->activity);
        if (!std::isfinite(s->mean_sq_gradient) ||
            !std::all_of(s->direction.begin(), s->direction.end(),
                         [](double d) { return std::isfinite(d); })) {
            return stop_on(kNonFiniteGradient);
        }
        s->weak_local = 0;
        DirectionCosts candidates(backend, s->control, s->direction);
        if (s->improved == 1 && s->small_decreases == 0) {
            // The wide scan that follows a weak local search depends on the
            // direction alone: where lanes are free, its coarse candidates
            // go with the local search's first batch and its refinement
            // with the local refinement's.
            const ScanEnds ends = wide_scan_ends(s->direction);
            const bool speculate =
                backend.keeps_results() && backend.batch_hint() >= kSpeculationLanes;
            if (speculate) candidates.ahead(coarse_candidates(ends));
            LOCLINE(candidates, kStepFactor, kLocalSearchLimit, s->step);
            if (speculate) {
                double coarse = 0.0;  // answered from the batch above
                GLOBLINE(candidates, kStepFactor, ends.head, ends.floor, coarse);
                candidates.ahead(refinement_candidates(coarse));
            }
            refinement_scan(candidates, s->step);
            CONIMP(s->control, s->step, s->direction, s->trial, problem.upper, problem.lower);
            backend.simulate(s->trial, s->traj, s->cost);
            if (s->reference - s->cost < kSmallDecrease * std::fabs(s->reference)) {
                s->weak_local = 1;
            }
        }
        if (s->small_decreases != 0 || s->improved == 0 || s->weak_local == 1) {
            if (backend.keeps_results() && candidates.ahead_count() == 0) {
                refine_ahead(candidates, wide_scan_ends(s->direction), s->step,
                             backend.batch_hint());
            }
            wide_scan(candidates, s->direction, s->scan, s->step);
        }
        observer.searched();
        CONIMP(s->control, s->step, s->direction, s->trial, problem.upper, problem.lower);
        backend.simulate(s->trial, s->traj, s->cost);
        if (s->reference - s->cost > std::fabs(kAcceptance * s->reference)) {
            CONIMP(s->control, s->step, s->direction, s->control, problem.upper, problem.lower);
            s->improved = 1;
        } else {
            if (s->improved == 0) s->stop = 1;
            s->improved = 0;
        }
        backend.simulate(s->control, s->traj, s->cost);
        // A trial's cost of -inf passes the acceptance test.
        if (!std::isfinite(s->cost)) return stop_on(kNonFiniteTrial);
        s->iteration += 1;
        if (s->improved == 1) {
            if (s->reference - s->cost < std::fabs(kSmallDecrease * s->reference)) {
                s->small_decreases += 1;
            } else {
                s->small_decreases = 0;
            }
            s->reference = s->cost;
        }
        if (kSteepestDescent == 0 && bounds_active) {
            WEIGIMP(s->control, problem.upper, problem.lower, s->activity);
        }
        const IterationReport report{s->iteration, s->cost,    std::sqrt(s->mean_sq_gradient),
                                     s->step,      s->control, s->traj};
        if (!observer.iterated(report)) s->stop = 1;
    }
    observer.finished();
    return true;
}

}  // namespace opt
