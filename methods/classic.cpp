#include "methods/classic.hpp"

#include <algorithm>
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

class DirectionCosts : public StepCosts {
  public:
    DirectionCosts(Backend& backend, const Profile& profile, const Profile& direction)
        : backend_(backend), profile_(profile), direction_(direction) {}
    void costs(std::span<const double> steps, std::span<double> out) override {
        backend_.step_costs(profile_, direction_, steps, out);
    }
    int batch_hint() const override { return backend_.batch_hint(); }

  private:
    Backend& backend_;
    const Profile& profile_;
    const Profile& direction_;
};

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
            LOCLINE(candidates, kStepFactor, kLocalSearchLimit, s->step);
            refinement_scan(candidates, s->step);
            CONIMP(s->control, s->step, s->direction, s->trial, problem.upper, problem.lower);
            backend.simulate(s->trial, s->traj, s->cost);
            if (s->reference - s->cost < kSmallDecrease * std::fabs(s->reference)) {
                s->weak_local = 1;
            }
        }
        if (s->small_decreases != 0 || s->improved == 0 || s->weak_local == 1) {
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
