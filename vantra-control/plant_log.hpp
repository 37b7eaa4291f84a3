// plant.log: the rows measured, written as they come and read back after a
// restart.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"
#include "vantra-control/log_files.hpp"
#include "vantra-control/measurement.hpp"

namespace control {

// plant.log: the rows measured, in vantra-estimate's format, appended one
// whole line at a time. Keeps in memory only the rows of the last
// `keep_seconds`.
class PlantLog {
  public:
    PlantLog(std::string path, double keep_seconds);
    ~PlantLog();
    PlantLog(const PlantLog&) = delete;
    PlantLog& operator=(const PlantLog&) = delete;

    // Opens the file for appending, then reads the rows of its end back,
    // those at the end of `<path>.1` before them when the file is short (a
    // rotation lately). A half-written last line (a crash while writing),
    // however long, is cut off. Notes for standard error go to `notes`. Throws
    // report::FatalError when the file cannot be opened or created.
    void open(std::vector<std::string>& notes);

    // The row of a sample at `time`: missing inputs held from the last good
    // ones, a missing outlet NaN. False (nothing logged) when an input has
    // never been measured or the time is not after the last row's; a time
    // before it (the clock restarted) starts the rows in memory afresh.
    bool add(double time, const Measurement& m, std::string& note);

    // The rows in memory `by` s on: the clock stepped. The file keeps the
    // times the PLC gave.
    void shift_times(double by);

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

// The whole lines among the last `want` bytes of the log `path`, those at
// the end of `<path>.1` (its rotated file) before them when it is shorter.
// Notes for standard error go to `notes`; throws report::FatalError when
// `path` cannot be read.
std::string log_tail(const std::string& path, long long want, std::vector<std::string>& notes);

// The rows of a log text: complete lines only, and only those after the
// last time that is not after the one before (a restarted clock). Throws
// report::FatalError "<name>: line N: ..." as estimator::read_log does.
void rows_of_log_text(const std::string& text, const std::string& name,
                      std::vector<estimator::LogRow>& rows);

}  // namespace control
