// One period's computation: the estimate of the loop's state from the plant
// log, and the plan from it; what the loop keeps of the plan in force.
#pragma once

#include <atomic>
#include <limits>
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
};

// The state carried from `from` to `to` by the model (with from's factor)
// under the flows and inputs of `rows` (those after from.time; the last
// one's held to `to`). Over more than the plan's 3-hour horizon,
// temperatures NaN: not carried.
Estimate carry_forward(const Parameters& P, const Estimate& from,
                       std::span<const estimator::LogRow> rows, double to);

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
    std::vector<ForecastRow> forecast;      // the last good one (may be empty)
    Inputs measured{};                      // the last inputs measured
    std::optional<opt::ScheduleFile> plan;  // the previous plan, timed
};

struct PeriodOutput {
    bool fitted = false;            // the fit of this period succeeded
    bool carried = false;           // planned from the previous estimate carried forward
    std::string fit_note;           // why the fit was not used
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
    // The outlet expected at the plan's times, for the operator's view
    // (filled by predict_outlet after compute_period, when asked).
    std::vector<double> predicted_outlet;
};

// Estimates and plans. Returns early, with no plan, once `cancel` is set.
void compute_period(const PeriodInput& in, PeriodOutput& out, const std::atomic<bool>& cancel);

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

// The flow of `plan` for the interval that starts at `now`, within bounds.
double plan_value(const opt::ScheduleFile& plan, double now);

}  // namespace control
