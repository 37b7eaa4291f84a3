// The classic run: conjugate gradients on the 180 flows with the line
// searches and step scaling of line_search.hpp, over an engine backend.
// It prints nothing: what it finds goes to a RunObserver.
#pragma once

#include <memory>
#include <span>

#include "engine/engine.hpp"
#include "files/start_up.hpp"
#include "methods/line_search.hpp"

namespace opt {

using engine::Costates;
using engine::Trajectory;

// The engine as the driver sees it. The plain implementation calls the
// reference routines one after the other; a faster one must give the same
// bits.
class Backend {
  public:
    explicit Backend(const Problem& problem) : problem_(problem) {}
    virtual ~Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    virtual void simulate(const Profile& profile, Trajectory& traj, double& cost);
    virtual void costates(const Profile& profile, const Trajectory& traj, Costates& costates);
    virtual void gradient(const Profile& profile, const Trajectory& traj, const Costates& costates,
                          Profile& direction, double& mean_sq_gradient, const Profile& activity);
    // Cost of profile - step*direction (clipped) for every step.
    virtual void step_costs(const Profile& profile, const Profile& direction,
                            std::span<const double> steps, std::span<double> costs);
    // How many steps step_costs takes at about the cost of one.
    virtual int batch_hint() const { return 1; }
    // Whether step_costs answers a step it has just simulated without
    // simulating it again: only then are candidates evaluated ahead.
    virtual bool keeps_results() const { return false; }

  protected:
    const Problem& problem_;

  private:
    Profile trial_{};
    Trajectory scratch_{};
};

// The backend this build and environment select.
std::unique_ptr<Backend> make_backend(const Problem& problem);

// One iteration of the classic run as its reports see it.
struct IterationReport {
    int iteration;
    double cost;             // of `control`
    double gradient;         // RMS gradient of the iteration ("Average dH/du")
    double step;             // step length ("Alpha")
    const Profile& control;  // the profile in force after the iteration
    const Trajectory& traj;  // its simulation
};

// What the iteration loop tells as it goes. The program's observer prints the
// progress table and rewrites the result files; a library caller may watch
// the run in memory instead.
class RunObserver {
  public:
    virtual ~RunObserver() = default;
    // The initial profile simulated.
    virtual void started(const Profile& control, const Trajectory& traj, double cost) = 0;
    // A cost or gradient that is not a finite number ends the run: `line` is
    // the stop line ("Stopped: ... after N iterations"). The last profile
    // reported (iterated, or started after 0 iterations) is the best finite
    // one reached.
    virtual void stopped(const std::string& line) = 0;
    // The line search of the current iteration is done.
    virtual void searched() {}
    // After each iteration; false ends the run there.
    virtual bool iterated(const IterationReport& report) = 0;
    // The run is over.
    virtual void finished() = 0;
};

// Run phases from the initial profile: initial simulation, the iteration
// loop, each told to `observer`. False when it stopped on a cost or gradient
// that is not a finite number (after observer.stopped()), nothing of it
// reported.
bool run(const Problem& problem, Backend& backend, const Profile& initial, RunObserver& observer);

}  // namespace opt
