// The field state and input biases of a collector loop from its recent
// history: the temperatures at the log's last time and the biases that make
// the model's outlet fit the measured one. For vantra --state, and for any
// front end that has the log in memory.
#pragma once

#include <array>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace estimator {

// One row of a plant's log: time in s (the clock of extinp.txt), the flow
// applied from this row's time until the next row's, the measured outlet
// temperature (NaN: not measured) and the irradiance, ambient and inlet
// temperature as measured.
struct LogRow {
    double time, flow, outlet, irradiance, ambient, inlet;
};

using Bias = std::array<double, model::kInputs>;  // irradiance, ambient, inlet
using Parameters = std::array<double, model::kParameters>;

// The quantities that change slowly, if at all, and so are worth
// remembering from one estimate to the next: the three biases and the
// factor on the heat transfer between metal and fluid at 200 degC. The
// factor moves the constant of the heat transfer's polynomial (pv.txt line
// 7), which sets its level: the other terms largely cancel, so 8 % off
// that constant is a third off the heat transfer between 150 and 250 degC,
// where a factor on the whole polynomial fits such a loop less well.
inline constexpr int kSlow = model::kInputs + 1;
inline constexpr int kHeatTransfer = model::kInputs;    // its place among them
using Information = std::array<double, kSlow * kSlow>;  // row by row

// What an estimate hands to the next one (the arrival cost of
// moving-horizon estimation): its state at both ends of its window, the
// slow quantities, and how sure it was of them, as information matrices
// (inverse covariances, against outlet residuals of 1 degC) of the
// irradiance bias in W/m2, the ambient and inlet biases in degC and the
// factor. `arrival` is what the estimate was given before its window,
// `data` what its window added; an entry of 0 was never estimated.
struct Prior {
    double time = 0.0;  // the window's last row
    engine::FieldState temps{};
    double start_time = 0.0;  // the window's first row
    engine::FieldState start{};
    Bias bias{};
    double heat_transfer = 1.0;
    Information arrival{}, data{};
};

// The fit's bounds, and so what a memory may hold: no bias beyond a full
// sun or 100 degC (a sensor that far off is broken, not biased), a factor
// on the heat transfer within a half and one and a half.
inline constexpr Bias kMostBias = {1000.0, 100.0, 100.0};
inline constexpr double kFactorLow = 0.5, kFactorHigh = 1.5;

struct EstimateSettings {
    // Seconds of history kept before the last row; 0 keeps the whole log.
    double window = 0.0;
    // Which biases are estimated; the others stay 0.
    std::array<bool, model::kInputs> biases = {true, false, false};
    // The weak prior that keeps directions the outlet cannot see in place,
    // as standard deviations against the outlet's 1 degC: the start
    // temperatures about their guess, the biases about 0.
    double temperature_spread = 30.0;
    Bias bias_spread = {1000.0, 30.0, 30.0};
    int max_iterations = 500;

    // The heat transfer's factor: fitted when true, within [low, high],
    // about 1 (pv.txt's) with a weak spread.
    bool heat_transfer = false;
    double factor_low = kFactorLow, factor_high = kFactorHigh, factor_spread = 0.15;
    // A factor the log cannot tell apart from the prior's is not taken: the
    // prior's is kept and the rest fitted again with it. It is told when its
    // standard deviation (from the information and the residual) is at most
    // `identified_spread`, or when it lies `told_apart` of them or more from
    // the prior's. (On three days, four flow patterns, three heat transfers,
    // two biases and windows of 5 to 60 minutes, that rule never took a
    // factor that predicted the next half hour more than 0.002 degC worse
    // than the prior's; a bound on the deviation alone passed over factors
    // of +-0.012 that predicted 0.4 degC better.) Off for a sequence of
    // estimates, where windows too short each add up.
    bool keep_unidentified_factor = true;
    double identified_spread = 0.01, told_apart = 2.0;

    // The previous estimate (null: none). Its state, carried by the model
    // over the log to the window's first row, is the guess for the start
    // temperatures (within `carried_spread`; not across a gap between rows
    // of more than `carried_gap` s, where the flow is not known). Its
    // biases and factor weigh as its information says: that of its window's
    // rows before this window's (rows both hold count once), decaying as
    // exp(-t / memory_time) over the time t since its last row, and that of
    // its own prior, decaying over the time its window's start has moved;
    // so that a chain of estimates weighs about as much as the rows of the
    // last memory_time would. A bias it knows is fitted even when `biases`
    // leaves it out; one not fitted keeps the prior's value.
    const Prior* prior = nullptr;
    double carried_spread = 5.0, carried_gap = 300.0;
    double memory_time = 1200.0;
};

struct EstimateResult {
    engine::FieldState temps{};  // at the last row: 16 metal, then 16 fluid
    Bias bias{};                 // 0 where not estimated
    engine::FieldState start{};  // at the window's first row
    double window_start = 0.0, window_end = 0.0;
    int rows = 0;                                           // rows in the window
    int samples = 0;                                        // outlet measurements fitted
    double rms = std::numeric_limits<double>::quiet_NaN();  // outlet residual, degC
    int iterations = 0, evaluations = 0;
    std::string stop;  // why the fit ended

    double heat_transfer = 1.0;  // the factor the state goes with
    // Its standard deviation as the log and the prior tell it (NaN: not
    // fitted), and whether it was taken from the fit.
    double heat_transfer_spread = std::numeric_limits<double>::quiet_NaN();
    bool factor_identified = false;
    bool start_carried = false;                    // the start guess is the prior carried forward
    std::array<bool, model::kInputs> estimated{};  // the biases fitted
    Prior memory;                                  // for the next estimate
};

// Whether `prior` has estimated slow quantity j.
inline bool knows(const Prior& prior, int j) {
    return prior.arrival[j * kSlow + j] > 0.0 || prior.data[j * kSlow + j] > 0.0;
}

// The temperature at which the heat transfer's factor is its ratio to P's.
inline constexpr double kFactorTemperature = 200.0;
// What the factor adds to P(7), and the parameters with it added.
double heat_transfer_shift(const Parameters& P, double factor);
Parameters scaled_parameters(const Parameters& P, double factor);

// pv.txt's text for P: one number a line, each as short as reads back exactly.
std::string parameter_text(const Parameters& P);

// The temperatures `temps` at `from` carried by the model (P as given,
// `bias` added to the inputs) to `to`, under the flows and inputs of
// `rows`: the row in force at `from` (or the first), those after it up to
// `to`, the last one's held to `to`.
engine::FieldState carry(const Parameters& P, const engine::FieldState& temps, const Bias& bias,
                         double from, std::span<const LogRow> rows, double to);

// A prior as text and back: time and start time, the 32 temperatures at
// each, the biases and the factor, then the two information matrices, row
// by row. read_prior reads a regular file of at most a megabyte, opened
// without waiting (a FIFO or a device is refused at once), and throws
// report::FatalError "<name>: ..." for one that is missing, not of that
// form or not a prior (prior_fault, with the line at fault).
std::string prior_text(const Prior& prior);
void read_prior(const std::string& name, Prior& prior);
// The same numbers in that order, for a front end that holds them in memory.
// prior_from_values throws std::invalid_argument with prior_fault's words.
inline constexpr std::size_t kPriorValues = 2 + 2 * engine::kTemps + kSlow + 2 * kSlow * kSlow;
std::array<double, kPriorValues> prior_values(const Prior& prior);
void prior_from_values(std::span<const double, kPriorValues> values, Prior& prior);

// What makes numbers no prior that a fit could have handed on: one that is
// not finite, a window that starts after it ends, a temperature below
// absolute zero, a bias or factor beyond the fit's bounds, an information
// matrix that is not symmetric and positive semi-definite (to rounding).
// `what` is empty when nothing does, else it says what and `at` is the
// index of the (first) number at fault.
struct PriorFault {
    std::size_t at = 0;
    std::string what;
};
PriorFault prior_fault(std::span<const double, kPriorValues> values);

// What is wrong with a row that follows `previous` (null for the first):
// a non-finite entry (a NaN outlet is fine), a flow that is not positive, a
// time not after the one before. Empty when nothing is.
std::string row_fault(const LogRow& row, const LogRow* previous);

// Checks the rows: at least 2, times strictly increasing, flows positive,
// every entry but the outlet finite. Throws std::invalid_argument naming
// the first row at fault, counted from `first_number` (1 for a file's
// reader, 0 for an array's).
void check_rows(std::span<const LogRow> rows, int first_number = 1);

// The biases named in `text`: a comma-separated list of irradiance,
// ambient and inlet, each at most once, or "none". False for anything else.
bool parse_biases(const std::string& text, std::array<bool, model::kInputs>& biases);

// The rows within `window` seconds of the last one (all for 0).
std::span<const LogRow> window_of(std::span<const LogRow> rows, double window);

// Fits the model to the window. Throws std::invalid_argument for rows that
// check_rows refuses, a window of fewer than 2 rows or without an outlet
// measurement. Returns false when the fit failed (a cost or a state at the
// last row that is not a finite number, no convergence): `result.stop` says
// why, and `result` is no estimate to hand on.
bool estimate(const std::array<double, model::kParameters>& P, std::span<const LogRow> rows,
              const EstimateSettings& settings, EstimateResult& result);

// The state file vantra --state reads: 16 metal, 16 fluid temperatures and
// the three biases.
std::string state_text(const EstimateResult& result);

// Reads a log: rows of 6 numbers, one row per line, free format like
// extinp.txt, `nan` allowed for the outlet. Throws report::FatalError
// "<name>: line N: ..." for a file that cannot be read or breaks the rules
// of check_rows.
void read_log(const std::string& name, std::vector<LogRow>& rows);
// The same from an open file; `name` is for the diagnostics.
void read_log(std::FILE* file, const std::string& name, std::vector<LogRow>& rows);

}  // namespace estimator
