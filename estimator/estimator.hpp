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
};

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
