// The vantra program: start-up, run phases and the iteration loop.
#pragma once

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
    // A run from a given field state stops when its initial cost is not a
    // finite number; the classic run from the default state keeps its table.
    bool stop_on_nonfinite_start = false;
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

// Reads pv.txt and extinp.txt from the working directory and sets up the
// problem. Returns false when the run stopped with a console message.
bool start_up(Problem& problem);

// Initial profile: every interval at the initial flow.
void CONINI(Profile& profile);

// Local wall-clock time of day in seconds, 0.01 s resolution.
void CLOCKSEC(double& T);
// end - start, across midnight too.
double elapsed_seconds(double start, double end);

// Run phases from the initial profile: initial simulation, sizes.dat, the
// iteration loop with its reports, and the computation time. False when it
// stopped on a non-finite initial cost, after its stop line.
bool run(const Problem& problem, Backend& backend, const Profile& initial);

// The whole program once its command line is read. Returns the exit status.
int VANTRA(const Options& options);

}  // namespace opt
