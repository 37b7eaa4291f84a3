// What the control loop tells the operator's view: its period lines,
// samples and plans as the monitor's board holds them.
#pragma once

#include <string>
#include <vector>

#include "monitor/board.hpp"
#include "vantra-control/log_files.hpp"
#include "vantra-control/measurement.hpp"
#include "vantra-control/period.hpp"

namespace control {

monitor::Sample view_sample(double time, const Measurement& m);
monitor::Period view_period(const PeriodLine& line);

// The outlet the model expects under a period's plan, from the estimate it
// started at, at each of the plan's times: one simulation of the horizon.
// Empty without a plan or when the inputs cannot be set up.
std::vector<double> predict_outlet(const PeriodInput& in, const PeriodOutput& out);

monitor::Plan view_plan(const PeriodOutput& out);

// The view's history from before this run: the ends of plant.log and
// control.log in `directory` (each with its rotated `.1` before it when
// short), as much as the board keeps. A log last written longer ago than the
// board's history reaches is of another day and left out. What was read
// back, or could not be, goes to `notes`.
void view_read_back(const std::string& directory, monitor::Board& board,
                    std::vector<std::string>& notes);

}  // namespace control
