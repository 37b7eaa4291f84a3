// The controller's files of lines (plant.log, control.log) and the lock on
// its folder; control.log's line.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"

namespace control {

// Appends whole lines to a file, flushed at once. A line that did not go out
// whole (a full file system) is cut back off before the next, so that no
// line ever follows a fragment; a file removed while running (its folder
// removed) is created again where it can be, and one renamed (rotated) is
// continued at its path, in a new file. A fault is told once on standard
// error, and that it cleared.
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
// A line as format_line writes it; false for any other text.
bool parse_line(const std::string& text, PeriodLine& line);

// Appends `text` in one write; false with errno set on failure, `done`
// the bytes that went out all the same.
bool write_whole(int fd, const std::string& text, std::size_t& done);

}  // namespace control
