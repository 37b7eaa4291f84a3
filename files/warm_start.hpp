// Where a run starts from when it does not start from scratch: the initial
// field state (--state) and the initial schedule (--schedule), read from
// files and checked before anything is written.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "engine/engine.hpp"

namespace opt {

// A schedule file as read: 180 flows, one per interval of the new horizon,
// or the vantra.dat of an earlier run, whose horizon may start elsewhere.
struct ScheduleFile {
    bool timed = false;        // a vantra.dat: `times` is its time grid
    engine::TimeGrid times{};  // strictly increasing when timed
    engine::Profile flows{};
};

// A state file as read: the 32 temperatures and, when the file gives them,
// the irradiance, ambient and inlet biases.
struct StateFile {
    engine::FieldState temps{};
    bool biased = false;
    std::array<double, model::kInputs> bias{};
};

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
// Opens an existing file that is not a directory for reading; throws
// report::FatalError "<name>: cannot open: <reason>" otherwise.
FilePtr open_existing(const std::string& name);

// The most a file of a few numbers or lines (pv.txt, a register map) may
// hold: far more than any such file, far less than a wrong one can give.
inline constexpr long long kMostSmallFileBytes = 1LL << 20;

// Opens `name` read-only as a regular file of at most `most_bytes` (0: any
// size), `flags` added (O_CREAT). What is not a regular file is refused at
// once: a FIFO without a writer would hold the open, a device such as
// /dev/zero never ends. -1 with the reason in `why` ("is a directory", "not
// a regular file", "larger than N bytes" or the system's); `st` describes
// what was opened (st_mode 0 when the open itself failed).
int open_regular(const std::string& name, int flags, long long most_bytes, struct stat& st,
                 std::string& why);

// Bytes [from, to) of the file open as `fd`, fewer when it ends before;
// false with the system's reason in `error`.
bool read_range(int fd, long long from, long long to, std::string& text, std::string& error);

// The bytes of a regular file from `offset` (negative: that many bytes
// before its end, or from its start when it is shorter), at most `limit`
// of them; false with open_regular's reason or "larger than N bytes".
bool read_file_text(const std::string& name, long long offset, long long limit, std::string& text,
                    std::string& error);

// open_regular of at most kMostSmallFileBytes as a FILE; null with the
// reason in `why`.
FilePtr open_small_file(const std::string& name, int flags, struct stat& st, std::string& why);

// Each throws report::FatalError "<name>: ..." for a file that cannot be
// used: missing, unreadable, a wrong count, a bad or non-finite number.
// 32 temperatures, 16 metal then 16 fluid, optionally followed by the three
// biases, in free format. No temperature may lie below absolute zero.
void read_state_file(const std::string& name, StateFile& state);
// A state held in memory: 32 temperatures, or 35 numbers with the biases
// (the caller has checked the count and the values). Inline, like
// apply_state, so that the plug-ins need nothing else of the program.
inline void state_from_values(std::span<const double> values, StateFile& state) {
    std::copy_n(values.begin(), engine::kTemps, state.temps.begin());
    state.biased = values.size() == engine::kTemps + model::kInputs;
    state.bias = {};
    if (state.biased)
        std::copy_n(values.begin() + engine::kTemps, model::kInputs, state.bias.begin());
}

// The state's temperatures and biases as the run's starting point.
inline void apply_state(const StateFile& state, engine::Field& field, engine::FieldState& x0) {
    x0 = state.temps;
    field.biased = state.biased;
    field.bias = state.bias;
}
// 180 flows, or 181 blocks of time, flow and 32 temperatures (vantra.dat).
void read_schedule_file(const std::string& name, ScheduleFile& schedule);

// The interval of a timed schedule that holds `t`: the first for a t
// before it, the last for one after it. Times compared exactly: for a
// schedule kept in memory, or one whose times are the grid's own.
int interval_at(const ScheduleFile& schedule, double t);

// The initial profile on `grid`, clipped like every step of the optimizer.
// A timed schedule gives each new interval the flow of the old interval that
// holds its start; intervals before the old horizon take its first flow,
// those at or past its end its last. Times are compared within the
// rounding of vantra.dat's six significant digits.
void schedule_on_grid(const ScheduleFile& schedule, const engine::TimeGrid& grid, double lower,
                      double upper, engine::Profile& profile);

}  // namespace opt
