/*
 * Opens input files with checks and turns their numbers into a run's starting state and first flow
 * schedule. The state and schedule readers both go through read_numbers, which collects a file's
 * values with the lines they stand on; they then check count, finiteness and order.
 * schedule_on_grid afterwards maps a schedule onto the run's time grid and clips it. Failures
 * travel two ways: open_existing and the two readers throw report::FatalError, while open_regular,
 * read_range and the functions built on them return a failure with the reason in a string.
 */
#include "files/warm_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "files/fatal_error.hpp"
#include "files/reader.hpp"
#include "files/start_up.hpp"

namespace opt {

using input::shown;

namespace {

constexpr std::size_t kBlock = 2 + engine::kTemps;  // time, flow, temperatures
// With 32 temperatures a block is 34 numbers, so 181 blocks make 6154.
constexpr std::size_t kProfileFileNumbers = engine::kTimePoints * kBlock;
constexpr double kAbsoluteZero = -273.15;  // degC

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
    throw report::FatalError(name + ": " + what);
}

[[noreturn]] void refuse_errno(const std::string& name, const char* what, int error) {
    refuse(name, std::string(what) + ": " + std::strerror(error));
}

}  // namespace

// Unlike pv.txt and extinp.txt, a file named on the command line must exist:
// nothing is created.
FilePtr open_existing(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse_errno(name, "cannot open", errno);
    struct stat st;
    // Kept apart from errno, which the close below may overwrite before the reason is reported.
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        // A directory opens read-only without complaint, so its error has to be set by hand.
        error = EISDIR;
    }
    std::FILE* file = error == 0 ? ::fdopen(fd, "rb") : nullptr;
    // fdopen takes over the descriptor only when it succeeds; after a failure, or when it was
    // skipped, the descriptor must still be closed here.
    if (file == nullptr) {
        if (error == 0) error = errno;
        ::close(fd);
        refuse_errno(name, "cannot open", error);
    }
    return FilePtr(file, &std::fclose);
}

// The checks run on the open descriptor rather than the name, so they describe the very file the
// caller will read. The 0666 mode counts only when `flags` holds O_CREAT, and the umask narrows
// it. A returned descriptor belongs to the caller, who must close it; a refusal after the open
// closes it here.
int open_regular(const std::string& name, int flags, long long most_bytes, struct stat& st,
                 std::string& why) {
    st = {};
    // Non-blocking, so that a FIFO is seen for what it is, not waited on.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags, 0666);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        st = {};
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (most_bytes > 0 && st.st_size > most_bytes) {
        why = "larger than " + std::to_string(most_bytes) + " bytes";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// pread takes its position as an argument, so the descriptor's own file offset stays where it was.
// A range with `to` at or before `from` gives an empty text and succeeds. On failure `text` still
// has its full length with zero bytes at the end, so go by the return value.
bool read_range(int fd, long long from, long long to, std::string& text, std::string& error) {
    text.assign(static_cast<std::size_t>(std::max(0LL, to - from)), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                                  static_cast<off_t>(from + static_cast<long long>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        // The file ended before `to`, for instance because it shrank after its size was taken; the
        // resize below drops the unfilled tail.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return true;
}

bool read_file_text(const std::string& name, long long offset, long long limit, std::string& text,
                    std::string& error) {
    struct stat st;
    const int fd = open_regular(name, 0, 0, st, error);
    if (fd < 0) return false;
    const long long size = st.st_size;
    // An offset of -100 starts at byte 150 of a 250-byte file and at byte 0 of a 60-byte one.
    const long long start = offset < 0 ? std::max(0LL, size + offset) : offset;
    bool ok = false;
    // The limit applies to the bytes from `start` on, not to the whole file, and a longer range is
    // refused rather than cut.
    if (size - start > limit) {
        error = "larger than " + std::to_string(limit) + " bytes";
    } else {
        ok = read_range(fd, start, size, text, error);
    }
    ::close(fd);
    return ok;
}

FilePtr open_small_file(const std::string& name, int flags, struct stat& st, std::string& why) {
    const int fd = open_regular(name, flags, kMostSmallFileBytes, st, why);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (fd >= 0 && file == nullptr) {
        why = std::strerror(errno);
        ::close(fd);
    }
    // A null FILE is fine here: unique_ptr does not call its deleter on null.
    return FilePtr(file, &std::fclose);
}

namespace {

struct Numbers {
    std::vector<double> values;
    std::vector<long> lines;  // where each value stands
    bool more = false;        // the file holds more than were asked for
};

// Every number of the file, up to `most`.
Numbers read_numbers(const std::string& name, std::size_t most) {
    FilePtr file = open_existing(name);
    input::FreeFormatReader reader(file.get());
    Numbers n;
    // One more slot than allowed, so that a full record means too many numbers. With `most` at 35
    // the reader is asked for 36: a file of 35 ends early with kEndOfFile, the normal outcome, and
    // got is 35.
    n.values.resize(most + 1);
    n.lines.resize(most + 1);
    int got = 0;
    switch (reader.read_record(n.values, got, n.lines)) {
        case input::FreeFormatReader::Result::kOk:
            n.more = true;
            break;
        case input::FreeFormatReader::Result::kEndOfFile:
            break;
        case input::FreeFormatReader::Result::kBadValue:
            throw report::FatalError(input::not_a_number(name, reader));
        case input::FreeFormatReader::Result::kReadError:
            refuse_errno(name, "cannot read", errno);
    }
    n.values.resize(static_cast<std::size_t>(got));
    n.lines.resize(static_cast<std::size_t>(got));
    return n;
}

std::string count_of(const Numbers& n, std::size_t most) {
    if (n.more) return "more than " + std::to_string(most) + " numbers";
    return std::to_string(n.values.size()) + (n.values.size() == 1 ? " number" : " numbers");
}

// The reader's numbers are digits only, so only an overflow gets here.
void check_finite(const std::string& name, const Numbers& n, std::size_t i,
                  const std::string& what) {
    if (std::isfinite(n.values[i])) return;
    refuse(name, "line " + std::to_string(n.lines[i]) + ": " + what + " is not finite (" +
                     shown(n.values[i]) + ")");
}

}  // namespace

void read_state_file(const std::string& name, StateFile& state) {
    constexpr std::size_t kTemps = engine::kTemps;
    constexpr std::size_t kBiased = kTemps + model::kInputs;
    const Numbers n = read_numbers(name, kBiased);
    // Either 32 numbers or 35 are accepted; a file with only some of the biases is refused.
    if ((n.values.size() != kTemps && n.values.size() != kBiased) || n.more) {
        refuse(name, count_of(n, kBiased) +
                         "; expected 32 temperatures, 16 metal then 16 fluid, optionally followed"
                         " by the irradiance, ambient and inlet biases");
    }
    for (std::size_t i = 0; i < kTemps; ++i) {
        const std::string what = "temperature " + std::to_string(i + 1);
        // Finiteness comes first, so an overflow to minus infinity is reported as such and not as
        // a temperature below absolute zero.
        check_finite(name, n, i, what);
        if (n.values[i] < kAbsoluteZero) {
            refuse(name, "line " + std::to_string(n.lines[i]) + ": " + what + " is below " +
                             "absolute zero (" + shown(n.values[i]) + " degC)");
        }
    }
    static const char* const kBiasNames[model::kInputs] = {"irradiance bias", "ambient bias",
                                                           "inlet bias"};
    for (std::size_t j = 0; kTemps + j < n.values.size(); ++j) {
        check_finite(name, n, kTemps + j, kBiasNames[j]);
    }
    // Reached only after every check has passed, so a refused file leaves `state` untouched.
    state_from_values(n.values, state);
}

// The count alone tells the two forms apart. Values are stored as they are checked, so after a
// throw `schedule` may be partly filled.
void read_schedule_file(const std::string& name, ScheduleFile& schedule) {
    const Numbers n = read_numbers(name, kProfileFileNumbers);
    const std::size_t count = n.values.size();
    if (!n.more && count == engine::kIntervals) {
        schedule.timed = false;
        for (std::size_t k = 0; k < engine::kIntervals; ++k) {
            check_finite(name, n, k, "flow " + std::to_string(k + 1));
            schedule.flows[k] = n.values[k];
        }
        return;
    }
    if (n.more || count != kProfileFileNumbers) {
        refuse(name, count_of(n, kProfileFileNumbers) + "; expected 180 flows, or " +
                         std::to_string(kProfileFileNumbers) +
                         " from a vantra.dat (181 blocks of time, flow and 32 temperatures)");
    }
    // A vantra.dat: its temperatures are not used, the run starts from the
    // field state of --state or the default one.
    schedule.timed = true;
    for (std::size_t k = 0; k < engine::kTimePoints; ++k) {
        // Block k = 2 starts at index 68: its time is there, its flow at 69 and its temperatures
        // at 70 to 101.
        const std::size_t at = k * kBlock;
        const std::string block = "block " + std::to_string(k + 1);
        check_finite(name, n, at, "the time of " + block);
        schedule.times[k] = n.values[at];
        // Equal times are refused too, since the interval searches below need rising times.
        if (k > 0 && !(schedule.times[k] > schedule.times[k - 1])) {
            refuse(name, "line " + std::to_string(n.lines[at]) + ": the time of " + block + " (" +
                             shown(schedule.times[k]) + ") is not after the one before it (" +
                             shown(schedule.times[k - 1]) + ")");
        }
        // There are 181 times but 180 flows, so storing this one would write past the end of
        // `flows`.
        if (k == engine::kIntervals) break;  // the last block's flow is a placeholder
        check_finite(name, n, at + 1, "the flow of " + block);
        schedule.flows[k] = n.values[at + 1];
    }
}

// A time equal to a boundary belongs to the interval that starts there. The scan stops at the last
// interval without looking at the final time.
int interval_at(const ScheduleFile& schedule, double t) {
    int j = 0;
    while (j + 1 < engine::kIntervals && schedule.times[j + 1] <= t) ++j;
    return j;
}

namespace {
// Half a unit in the sixth significant digit of t: how far the time that
// vantra.dat prints as t may lie from it.
double six_digit_rounding(double t) {
    if (t == 0.0 || !std::isfinite(t)) return 0.0;
    // For 28805.3 the logarithm's floor is 4, the sixth digit is worth 0.1, and the result is
    // 0.05.
    return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(t))) - 5.0);
}
}  // namespace

void schedule_on_grid(const ScheduleFile& schedule, const engine::TimeGrid& grid, double lower,
                      double upper, engine::Profile& profile) {
    // An untimed schedule is used from this copy as it stands, interval by interval; a timed one
    // has each entry replaced below.
    engine::Profile flows = schedule.flows;
    if (schedule.timed) {
        for (int k = 0; k < engine::kIntervals; ++k) {
            // The old interval j with times[j] <= start < times[j + 1]; a start
            // before the old horizon takes the first flow, one at or past its
            // end the last. vantra.dat holds times to six significant digits
            // (0.1 s at a time of day): a start within that rounding of an old
            // time counts as that time.
            const auto after = std::upper_bound(
                schedule.times.begin(), schedule.times.end(), grid[k],
                [](double start, double t) { return start < t - six_digit_rounding(t); });
            // `after` is the first old time still ahead of the start, so the interval is the one
            // before it. A start of 28805.26 counts as having reached a printed 28805.3, as it is
            // not below 28805.25. The clamp turns -1 into 0 before the old horizon, and 180 into
            // 179 past its end.
            const long j =
                std::clamp<long>(after - schedule.times.begin() - 1, 0, engine::kIntervals - 1);
            flows[k] = schedule.flows[j];
        }
    }
    // Both kinds of schedule are clipped here. clip_flow takes the upper bound first, the reverse
    // of this function's own parameter order.
    for (int k = 0; k < engine::kIntervals; ++k) profile[k] = clip_flow(flows[k], upper, lower);
}

}  // namespace opt
