// What the control loop tells the operator's view: its period lines,
// samples and plans as the monitor's board holds them.
#pragma once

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

}  // namespace control
