// Console lines and result files of vantra.
#pragma once

#include <span>
#include <stdexcept>
#include <string>

#include "engine/engine.hpp"

namespace report {

// A fatal input/output error: one line on standard error, exit status 2.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A free record on the console: a leading text item gets one blank before it.
void console_text(const std::string& text);
// A line written as is (fixed records).
void console_line(const std::string& line);

// Replaces `name` in the working directory with `content` so that the file
// is always either the old or the new one, never a torn mixture. The new
// content goes to "<name>.tmp" first, which is gone again when this returns
// or throws. A symbolic link at `name` is replaced, not written through,
// unless written_into(name): then `content` is written into what is there,
// which stays. A block device or a socket there is refused (FatalError).
void replace_file(const std::string& name, const std::string& content);

// Whether replace_file writes into what stands at `name` instead of
// replacing it: a character device or a FIFO, itself or at the end of a
// symbolic link (/dev/null, /dev/stdout on a terminal or a pipe). Such a
// target is never replaced by a file, and it keeps nothing to read back.
bool written_into(const std::string& name);

// The rule for outputs named on a command line (vantra-estimate --output,
// a summary, a log), called before anything is read or written: an output
// that is the same file as one of `inputs` (same device and inode, whatever
// the names: a link, "./x" for "x"), or whose temporary file "<output>.tmp"
// is, would destroy what the program reads, and is refused with
// FatalError "<output>: the output is the input <input>; nothing written".
// Names that do not exist match nothing.
void check_outputs(std::span<const std::string> outputs, std::span<const std::string> inputs);

// Lets SIGINT, SIGTERM and SIGHUP remove a temporary file that replace_file
// is writing before the process ends by the signal. Signals that are
// ignored stay ignored.
void remove_temporary_on_interrupt();

// Writes sizes.dat: the problem sizes, step, perturbation vector and bounds.
void write_sizes(double integration_step, const engine::Perturbation& perturbation, double lower,
                 double upper);

// Writes the control profile file: 181 blocks of time, control and 32 temperatures.
void SAVSOL(const engine::Profile& profile, const engine::Trajectory& traj,
            const engine::TimeGrid& grid, const char* name20);

// Adds the line of `iteration` to time.dat behind the lines of the earlier
// iterations, which are read back from the file.
void update_progress_log(int iteration, double elapsed, double cost);
// One line of time.dat, CR LF included.
std::string progress_log_line(int iteration, double elapsed, double cost);

// The progress table on the console, for both modes: its start with the
// iteration-0 line, one iteration's line (with the header before iterations
// 1, 21, 41, ...), and the closing computation time.
void progress_table_start(double cost);
void progress_report(int iteration, double cost, double gradient, double step);
void computation_time(double seconds);

std::string progress_line(int iteration, double cost);
std::string progress_line(int iteration, double cost, double gradient, double step);

}  // namespace report
