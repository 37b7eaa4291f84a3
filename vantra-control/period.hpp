// One period's computation: the estimate of the loop's state from the plant
// log, and the plan from it; what the loop keeps of the plan in force.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "estimator/estimator.hpp"
#include "files/warm_start.hpp"
#include "vantra-control/forecast.hpp"
#include "vantra-control/measurement.hpp"

namespace control {

// A field state, its biases and heat-transfer factor at a time, and what
// the next estimate is to remember of the fit it came from.
struct Estimate {
    double time = 0.0;
    engine::FieldState temps{};
    estimator::Bias bias{};
    double heat_transfer = 1.0;
    std::optional<estimator::Prior> memory;
    // The last row of the fit it comes from; the last row the period that
    // made it had (later than the fit's when carried forward); the fits of
    // outlets measured since that were not used. NaN: not known (no limit).
    double fitted_at = std::numeric_limits<double>::quiet_NaN();
    double seen = std::numeric_limits<double>::quiet_NaN();
    int misses = 0;
};

// A fit that misses the outlet by more than this (RMS) does not describe the
// loop: a stuck sensor, a wrong scale. Noise is tenths of a degree, the
// model's error under passing clouds a degree or two.
inline constexpr double kMostFitRms = 10.0;  // degC

// How many fits in a row may miss under the memory before a fit without it
// is tried: one can be a cloud the model follows badly, a second in a row is
// a memory the outlet contradicts (bias 900 W/m2 held the flow at its
// maximum for 40 minutes).
inline constexpr int kMissesBeforeFresh = 2;

// How long past its fit's last row a state the outlet has contradicted since
// (a fit missed) is carried forward: ten periods of a minute, two windows of
// five; the model alone, against the outlet for that long, is no estimate.
// One without outlets to contradict it (a sensor out) is carried on.
inline constexpr double kLongestCarried = 600.0;  // s

// Its times, and its memory's, `by` s on: the clock they were on stepped.
void shift_times(Estimate& e, double by);

// The state carried from `from` to `to` by the model (with from's factor)
// under the flows and inputs of `rows` (those after from.time; the last
// one's held to `to`). Over more than the plan's 3-hour horizon,
// temperatures NaN: not carried.
Estimate carry_forward(const Parameters& P, const Estimate& from,
                       std::span<const estimator::LogRow> rows, double to);

class Progress;

// Everything one period computes from, copied so that it runs on a thread of
// its own.
struct PeriodInput {
    Parameters P{};
    double now = 0.0;
    double window = 300.0;  // s
    // How long after `now` the setpoint is expected to take effect (the
    // last period's): the plan starts there, the state carried to it under
    // the flow in force.
    double lead = 0.0;
    // The irradiance bias is fitted when true, or when `previous` remembers
    // one (a short window then moves it only as far as its rows show).
    bool bias_irradiance = false;
    // The heat-transfer factor is fitted, slowly, under the memory.
    bool fit_factors = true;
    std::vector<estimator::LogRow> rows;  // the log in memory
    std::optional<Estimate> previous;     // the last estimate used
    // Where each fit's memory is kept (vantra-estimate's --prior-out form),
    // and read back from when `previous` has none (a restart); empty: nowhere.
    std::string memory_file;
    std::vector<ForecastRow> forecast;  // the last good one (may be empty)
    // The forecast's irradiance planned on beyond the measurement's fade, as
    // a share of it: the error the samples learned (ForecastError::carried).
    double forecast_share = 1.0;
    Inputs measured{};                      // the last inputs measured
    std::optional<opt::ScheduleFile> plan;  // the previous plan, timed
    // Where the computation shows what it has reached, for the loop to take
    // when the budget is spent; none: nowhere.
    Progress* progress = nullptr;
    // Tests only: the plan's wall time stretched this many times, as on a
    // machine that much slower (the wait spent asleep).
    double slow_plan = 1.0;
};

struct PeriodOutput {
    bool fitted = false;   // the fit of this period succeeded
    bool carried = false;  // planned from the previous estimate carried forward
    std::string fit_note;  // why the fit was not used
    // What became of a memory file that is no memory: set aside, not used.
    std::string memory_note;
    // The memory file written ("") or why not (a full disk); none: not tried.
    std::optional<std::string> memory_written;
    // The window holds no row after the last estimate's (a PLC clock that
    // stood still): no fit, the estimate carried forward.
    bool no_new_rows = false;
    std::optional<Estimate> state;  // what the plan started from
    double rms = std::numeric_limits<double>::quiet_NaN();
    InputSource inputs = InputSource::forecast;
    bool planned = false;
    opt::ScheduleFile plan;  // timed, on the new grid
    // The irradiance the plan was made for (the forecast corrected by the
    // measurement), at its input table's times: the loop plans again when
    // the sensor departs from it.
    std::vector<double> sun_times, sun;
    std::string plan_note;                              // why there is no plan
    double estimate_seconds = 0.0, plan_seconds = 0.0;  // wall
    int plan_iterations = 0, plan_evaluations = 0;
    // The outlet expected at the plan's times, for the operator's view
    // (filled by predict_outlet after compute_period, when asked).
    std::vector<double> predicted_outlet;
};

// Estimates and plans. Returns early, with no plan, once `cancel` is set.
void compute_period(const PeriodInput& in, PeriodOutput& out, const std::atomic<bool>& cancel);

// What a period's computation has reached so far, shared between its
// thread and the loop: the estimate and the plan's inputs, then the newest
// iterate of the plan. Every iterate lies within the flow bounds and costs
// less than the one before, so the newest is the best schedule yet.
class Progress {
  public:
    // The estimate, and the plan's grid and inputs in `out`, as the plan starts.
    void started(const PeriodOutput& out);
    // An iterate of the plan past its start.
    void iterate(const engine::Profile& flows);
    // A copy of what has been reached: false before the plan started;
    // `out.planned` once an iterate has, its plan_seconds the wall time so far.
    bool reached(PeriodOutput& out) const;
    // Whether an iterate past the start has been reached.
    bool planned() const;

  private:
    mutable std::mutex mutex_;
    bool started_ = false;
    std::chrono::steady_clock::time_point since_{};
    PeriodOutput out_;
};

// The outlet temperature the plan's cost holds, degC.
inline constexpr double kOutletTarget = 220.0;

// The highest inlet temperature a plan is made for, degC: above it the
// model's integration over the horizon gives costs that are not finite (in a
// test the plans failed at an inlet of 400 and 440 degC).
inline constexpr double kMostPlannableInlet = 350.0;

// The flow that goes out when no plan can be made for the inputs: the upper
// bound while the outlet measured last is above kOutletTarget or missing
// (more oil carries the heat off), the lower bound below it.
double safe_flow(double outlet);

// The field's temperatures in steady state under the flow `flow` (m3/s) and
// constant `inputs` (as the model sees them, biases added), at `time` (the
// sun's angle then). NaN when none is found.
engine::FieldState steady_state(const Parameters& P, double time, const Inputs& inputs,
                                double flow);

// The flow within the schedule's bounds whose steady state holds the outlet
// at kOutletTarget (the nearest bound when none does): the first setpoint
// before any plan, from the inputs measured. NaN when no steady state is found.
double steady_flow(const Parameters& P, double time, const Inputs& inputs);

// steady_flow for the inputs `measured` as `estimate` sees them: its biases
// added, its heat-transfer factor applied; as measured without one.
double steady_flow(const Parameters& P, double time, const Inputs& measured,
                   const Estimate* estimate);

// How far, W/m2, the irradiance measured may depart from what the plan in
// force was made for before a period runs at once: a cloud coming or going
// moves it by more within a sample, the forecast's clear sky by a few W/m2 a
// minute (README, "Sun that departs from the plan").
inline constexpr double kSunDeparts = 50.0;

// Keeps in `out` the irradiance of a plan's input table, at its times.
void keep_sun(const engine::Field& field, PeriodOutput& out);

// Whether the irradiance `measured` at `t` departs by more than kSunDeparts
// from a plan's `sun` at `times` (linear between them, held beyond them).
bool sun_departs(std::span<const double> times, std::span<const double> sun, double t,
                 double measured);
// The same, by its side: +1 more sun than the plan's, -1 less, 0 within.
int sun_departure(std::span<const double> times, std::span<const double> sun, double t,
                  double measured);

// The flow of `plan` for the interval that starts at `now`, within bounds.
double plan_value(const opt::ScheduleFile& plan, double now);

}  // namespace control
