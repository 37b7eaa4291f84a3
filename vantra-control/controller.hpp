// The receding-horizon controller of one collector loop, apart from the
// fieldbus and the clock: what a sample means, the plant log, the forecast
// the plan sees, one period's estimate and plan, and the setpoint that may
// go out. The program's loop drives it; tests drive it with made-up plants.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "estimator/estimator.hpp"
#include "files/warm_start.hpp"

namespace control {

using Parameters = std::array<double, model::kParameters>;
using Inputs = std::array<double, model::kInputs>;  // irradiance, ambient, inlet

// ---- measurements -------------------------------------------------------------

// One reading of the loop, as the PLC gives it.
struct Measurement {
    double clock, flow, outlet, irradiance, ambient, inlet;
};

// Which readings are usable: finite and within what a loop can show.
struct Plausible {
    bool flow, outlet, irradiance, ambient, inlet;
};
Plausible plausible(const Measurement& m);

// ---- the logs ---------------------------------------------------------------------

// Appends whole lines to a file, flushed at once. A line that did not go out
// whole (a full file system) is cut back off before the next, so that no
// line ever follows a fragment; a file removed while running (its folder
// removed) is created again where it can be. A fault is told once on
// standard error, and that it cleared.
class LineFile {
  public:
    explicit LineFile(std::string path);
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    // Throws report::FatalError naming the file when it cannot be opened.
    void open();
    // The line end is added. False when the line was not written.
    bool append(const std::string& line);

  private:
    bool cut_fragment();
    void tell(const std::string& fault);

    std::string path_;
    int fd_ = -1;
    std::size_t fragment_ = 0;  // bytes of a line that went out only in part
    std::string told_;          // the fault last told, until a line goes out
};

// The controller's folder, held for the run: a second controller on it would
// write a second flow every period and a second log. The lock is an flock
// on `vantra-control.lock` there, which holds the PID of its holder.
class FolderLock {
  public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Throws report::FatalError "<folder>: in use by another vantra-control
    // (PID N)" when another holds it, or naming the lock file when it cannot
    // be made.
    void acquire(const std::string& folder);

  private:
    int fd_ = -1;
};

// plant.log: the rows measured, in vantra-estimate's format, appended one
// whole line at a time. Keeps in memory only the rows of the last
// `keep_seconds`.
class PlantLog {
  public:
    PlantLog(std::string path, double keep_seconds);
    ~PlantLog();
    PlantLog(const PlantLog&) = delete;
    PlantLog& operator=(const PlantLog&) = delete;

    // Opens the file for appending, then reads the rows of its end back. A
    // half-written last line (a crash while writing), however long, is cut
    // off. Notes for standard error go to `notes`. Throws
    // report::FatalError when the file cannot be opened or created.
    void open(std::vector<std::string>& notes);

    // The row of a sample at `time`: missing inputs held from the last good
    // ones, a missing outlet NaN. False (nothing logged) when an input has
    // never been measured or the time is not after the last row's; a time
    // before it (the clock restarted) starts the rows in memory afresh.
    bool add(double time, const Measurement& m, std::string& note);

    const std::deque<estimator::LogRow>& rows() const { return rows_; }
    // The last inputs measured, when there are any.
    bool has_inputs() const { return has_inputs_; }
    const Inputs& last_inputs() const { return inputs_; }

  private:
    void read_back(std::vector<std::string>& notes);
    void append(const estimator::LogRow& row);
    void trim();

    std::string path_;
    double keep_;
    LineFile file_;
    std::deque<estimator::LogRow> rows_;
    bool has_inputs_ = false;
    bool has_flow_ = false;
    Inputs inputs_{};
    double flow_ = 0.0;
};

// The rows of a log text: complete lines only, and only those after the
// last time that is not after the one before (a restarted clock). Throws
// report::FatalError "<name>: line N: ..." as estimator::read_log does.
void rows_of_log_text(const std::string& text, const std::string& name,
                      std::vector<estimator::LogRow>& rows);

// ---- the forecast ---------------------------------------------------------------

struct ForecastRow {
    double time, irradiance, ambient, inlet;
};

// extinp.txt as a forecast service writes it. False with the reason in
// `error` for a file that cannot be used: missing, empty, a last line
// without its line end (half-written), a row of fewer than 4 numbers, a
// value that is not a finite number, times not increasing.
bool read_forecast(const std::string& path, std::vector<ForecastRow>& rows, std::string& error);

enum class InputSource { forecast, persistence };

// The external input table of a plan starting at `now`: a row at `now`
// (interpolated), then the forecast's rows after it up to the first at or
// past the horizon's end, at most 1030. Where the forecast does not reach
// `now`, the `measured` inputs held. Rows are added past the last, holding
// it, to make the 3 that a plan needs.
InputSource horizon_table(std::span<const ForecastRow> forecast, double now, const Inputs& measured,
                          engine::Field& field);

// How fast the correction of the forecast by the measurement fades, s: the
// 1/e time of the difference (README, "The forecast corrected by the
// measurement").
inline constexpr double kForecastFade = 300.0;

// Corrects the table of horizon_table by the inputs `measured` at
// `measured_at`: the irradiance by the ratio of measured to forecast (by
// their difference where the forecast is under 50 W/m2), ambient and inlet
// by the difference, each fading as exp(-(t - measured_at) / fade). Rows are
// added where the fade would otherwise fall between two forecast rows.
void correct_by_measurement(engine::Field& field, const Inputs& measured, double measured_at,
                            double fade);

// ---- estimate and plan ----------------------------------------------------------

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

// ---- the setpoint ---------------------------------------------------------------

// The last check before a setpoint goes out: a finite flow clipped to the
// schedule's bounds [0.002, 0.012]; nothing for anything else. The register
// then carries the raw value nearest it that the PLC decodes within the
// bounds (fieldbus::encode_within, refused at start for a map with none near
// either bound), so what the PLC reads is within them too.
std::optional<double> safe_setpoint(double flow);

// ---- control.log ----------------------------------------------------------------

struct PeriodLine {
    double time = 0.0;
    std::optional<double> setpoint;
    double outlet = std::numeric_limits<double>::quiet_NaN();  // estimated
    estimator::Bias bias{std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::quiet_NaN()};
    double rms = std::numeric_limits<double>::quiet_NaN();
    double estimate_seconds = std::numeric_limits<double>::quiet_NaN();
    double plan_seconds = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> status;  // empty: ok
};

// One line, without its line end:
// time setpoint outlet bias_irradiance bias_ambient bias_inlet rms
// estimate_s plan_s status
std::string format_line(const PeriodLine& line);

// Appends `text` in one write; false with errno set on failure, `done`
// the bytes that went out all the same.
bool write_whole(int fd, const std::string& text, std::size_t& done);

}  // namespace control
