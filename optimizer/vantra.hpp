// The vantra program: start-up, run phases and the iteration loop.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "engine/engine.hpp"
#include "optimizer/line_search.hpp"
#include "optimizer/options.hpp"

namespace opt {

using engine::Costates;
using engine::Trajectory;

// Everything that stays fixed during a run once the inputs are read.
struct Problem {
    engine::Field field;
    engine::FieldState x0{};
    engine::TimeGrid grid{};
    engine::Perturbation perturbation{};
    double upper = 0.0;
    double lower = 0.0;
    // x0, and the biases, came from a state instead of the default start.
    bool from_state = false;
};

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

  protected:
    const Problem& problem_;

  private:
    Profile trial_{};
    Trajectory scratch_{};
};

// The backend this build and environment select.
std::unique_ptr<Backend> make_backend(const Problem& problem);

// The 18 loop parameters from pv.txt, open as `file`. False on a token that
// is not a number, with the one-line diagnostic in `bad`; the end of the
// file or a read error throws report::FatalError.
bool read_parameter_values(std::FILE* file, const char* name,
                           std::array<double, model::kParameters>& P, std::string& bad);

// Where start-up's messages go. The program's go to the console, and an
// input error ends the run there (exit status 1); a library caller may turn
// them into errors and warnings of its own.
class StartUpMessages {
  public:
    virtual ~StartUpMessages() = default;
    // An input error; start-up ends after it. `text` is the console line,
    // `detail` (possibly empty) names the file, the line and the value.
    virtual void input_error(const std::string& text, const std::string& detail) = 0;
    // A warning; start-up goes on.
    virtual void warning(const std::string& text) = 0;
};

// Reads pv.txt and extinp.txt in `folder` (the working directory when empty)
// into field.P, field.EXT and field.NEXT. The program creates a missing file
// empty; without create_missing it is an input error.
void read_day(const std::string& folder, engine::Field& field, StartUpMessages& messages,
              bool create_missing);

// The rest of start-up once field.P, field.EXT and field.NEXT hold the day:
// the row count, initial state, perturbations, bounds, step and time grid.
void set_up(Problem& problem, StartUpMessages& messages);

// Reads pv.txt and extinp.txt from the working directory and sets up the
// problem. Returns false when the run stopped with a console message.
bool start_up(Problem& problem);

// Initial profile: every interval at the initial flow.
void CONINI(Profile& profile);

// Local wall-clock time of day in seconds, 0.01 s resolution.
void CLOCKSEC(double& T);
// end - start, across midnight too.
double elapsed_seconds(double start, double end);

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

// Run phases from the initial profile: initial simulation, sizes.dat, the
// iteration loop with its reports, and the computation time. False when it
// stopped on a cost or gradient that is not a finite number, after its stop
// line; the result files then hold the last iteration that had neither.
bool run(const Problem& problem, Backend& backend, const Profile& initial);
// The same run told to `observer` instead of the console and the files.
bool run(const Problem& problem, Backend& backend, const Profile& initial, RunObserver& observer);

// The whole program once its command line is read. Returns the exit status.
int VANTRA(const Options& options);

}  // namespace opt
