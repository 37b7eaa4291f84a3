// The exact run: SYSINT's cost minimised over the flow box by a
// bounded quasi-Newton method (L-BFGS-B) on the exact gradient.
#pragma once

#include <functional>
#include <string>

#include "engine/engine.hpp"
#include "files/start_up.hpp"
#include "methods/lbfgsb.hpp"
#include "methods/method_settings.hpp"

namespace opt {

using engine::Trajectory;

// Where an exact minimisation stands: the point evaluated last, which at
// every report is the newest iterate, and at the end the last one reported.
struct ExactRun {
    Profile u{};  // flows; the initial schedule on entry
    Profile g{};  // dJ/du
    Trajectory traj{};
    double cost = 0.0;  // SYSINT's cost of u, bit for bit
    double step = 0.0;  // of the latest line search, along the method's direction
    int iteration = 0;
    int evaluations = 0;  // cost and gradient together
    std::string stop;     // why it ended, once it has
    bool finite = true;   // every cost and gradient evaluated was finite
};

// The program's stopping tests: tight enough that the cost ends within
// 1e-5 relative of the minimum (measured: within 5e-7 on the test days).
inline constexpr BoxQuasiNewton::Settings kExactSettings{
    settings::kExactMemory, settings::kExactFactr, settings::kExactPgtol};

// Minimises from run.u. `report` sees the start (iteration 0) and every new
// iterate, never one whose cost or gradient is not a finite number: such a
// start ends the run at once, and a trial point is backed off from.
void minimise_exact(const Problem& problem, ExactRun& run,
                    const std::function<void(const ExactRun&)>& report,
                    const BoxQuasiNewton::Settings& method_settings = kExactSettings);

// RMS over the intervals of the gradient without the entries that push a
// flow sitting on a bound further out.
double projected_gradient_rms(const Profile& u, const Profile& g, double lower, double upper);

// The line after the progress table: what stopped the run, after how many
// iterations and evaluations.
std::string closing_line(const ExactRun& run);

}  // namespace opt
