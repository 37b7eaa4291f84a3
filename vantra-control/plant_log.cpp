#include "vantra-control/plant_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "files/fatal_error.hpp"
#include "files/reader.hpp"
#include "files/warm_start.hpp"
#include "vantra-control/text.hpp"

namespace control {

namespace {

// Read back from plant.log's end: hours of rows at 10 s, more than any
// window keeps.
constexpr long kTailBytes = 1L << 20;

}  // namespace

void rows_of_log_text(const std::string& text, const std::string& name,
                      std::vector<estimator::LogRow>& rows) {
    // The suffix after the last time that does not increase: a clock that
    // restarted (midnight, a plant restarted) starts the rows afresh.
    std::size_t from = 0, pos = 0;
    double last = -std::numeric_limits<double>::infinity();
    bool any = false;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(pos, stop - pos);
        char* after = nullptr;
        const double t = std::strtod(line.c_str(), &after);
        if (after != line.c_str() && std::isfinite(t)) {
            if (any && !(t > last)) from = pos;
            last = t;
            any = true;
        }
        pos = stop + 1;
    }
    std::string part = text.substr(from);
    rows.clear();
    MemoryFile file(part);
    estimator::read_log(file.f, name, rows);
}

PlantLog::PlantLog(std::string path, double keep_seconds)
    : path_(std::move(path)), keep_(keep_seconds), file_(path_) {}

PlantLog::~PlantLog() = default;

void PlantLog::open(std::vector<std::string>& notes) {
    // Writable first: a log that cannot be appended to is refused as it was.
    file_.open();
    read_back(notes);
}

namespace {

// Just after the file's last line end (0: none), looked for backwards a
// block at a time: an unfinished line may be longer than any tail read.
long long after_last_line_end(int fd, long long size, const std::string& path) {
    constexpr long long kBlock = 1 << 16;
    std::string block, error;
    for (long long end = size; end > 0;) {
        const long long from = std::max(0LL, end - kBlock);
        if (!opt::read_range(fd, from, end, block, error)) {
            throw report::FatalError(path + ": cannot read: " + error);
        }
        const std::size_t nl = block.rfind('\n');
        if (nl != std::string::npos) return from + static_cast<long long>(nl) + 1;
        end = from;
    }
    return 0;
}

// The whole lines among the last `want` bytes before `whole`, just after a
// line end of the file open as `fd`.
std::string lines_before(int fd, long long whole, long long want, const std::string& path) {
    std::string text, error;
    const long long from = std::max(0LL, whole - want);
    if (!opt::read_range(fd, from, whole, text, error)) {
        throw report::FatalError(path + ": cannot read: " + error);
    }
    if (from > 0) {
        // The first line read may be the end of one: start at the next.
        const std::size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    return text;
}

// The whole lines of the last `want` bytes of `path`, the newest rotated
// plant log (logrotate's delaycompress leaves it uncompressed); nothing when
// there is none.
std::string rotated_tail(const std::string& path, long long want, std::vector<std::string>& notes) {
    struct stat st;
    std::string error;
    const int fd = opt::open_regular(path, 0, 0, st, error);
    if (fd < 0) return "";
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    try {
        return lines_before(fd, after_last_line_end(fd, st.st_size, path), want, path);
    } catch (const report::FatalError& e) {
        notes.push_back(std::string(e.what()) + "; its rows are not used");
        return "";
    }
}

// A log opened to read, closed when it goes out of scope; a log that cannot
// be opened is fatal.
struct ReadOnly {
    explicit ReadOnly(const std::string& path) {
        struct stat st;
        std::string error;
        fd = opt::open_regular(path, 0, 0, st, error);
        if (fd < 0) throw report::FatalError(path + ": cannot read: " + error);
        size = st.st_size;
    }
    ~ReadOnly() { ::close(fd); }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
    int fd = -1;
    long long size = 0;
};

// The whole lines among the last `want` bytes before `whole` of `path`,
// open as `fd`, with the end of its rotated file before them when short.
std::string tail_before(int fd, long long whole, const std::string& path, long long want,
                        std::vector<std::string>& notes) {
    std::string text = lines_before(fd, whole, want, path);
    if (whole < want) {
        // Rotated lately: the rows before the rotation are the end of the
        // renamed file, as if it had not been.
        text = rotated_tail(path + ".1", want - whole, notes) + text;
    }
    return text;
}

}  // namespace

std::string log_tail(const std::string& path, long long want, std::vector<std::string>& notes) {
    const ReadOnly file(path);
    return tail_before(file.fd, after_last_line_end(file.fd, file.size, path), path, want, notes);
}

void PlantLog::read_back(std::vector<std::string>& notes) {
    const ReadOnly file(path_);
    const int fd = file.fd;
    const long long size = file.size;
    std::string error;
    const long long whole = after_last_line_end(fd, size, path_);
    if (whole < size) {
        std::string start;
        if (!opt::read_range(fd, whole, std::min(size, whole + 64), start, error)) {
            throw report::FatalError(path_ + ": cannot read: " + error);
        }
        notes.push_back(path_ + ": the last line is incomplete (" + std::to_string(size - whole) +
                        " bytes, '" + input::printable(start) +
                        "'): left out, and cut from the file");
        if (::truncate(path_.c_str(), static_cast<off_t>(whole)) != 0) {
            throw report::FatalError(
                path_ + ": cannot cut its incomplete last line: " + std::strerror(errno));
        }
    }
    std::string text = tail_before(fd, whole, path_, kTailBytes, notes);
    std::vector<estimator::LogRow> back;
    try {
        if (!text.empty()) rows_of_log_text(text, path_, back);
    } catch (const report::FatalError& e) {
        notes.push_back(std::string(e.what()) + "; its rows are not used");
        back.clear();
    }
    for (const auto& r : back) rows_.push_back(r);
    if (!rows_.empty()) {
        const auto& r = rows_.back();
        inputs_ = {r.irradiance, r.ambient, r.inlet};
        has_inputs_ = true;
        flow_ = r.flow;
        has_flow_ = true;
        notes.push_back(path_ + ": " + std::to_string(rows_.size()) +
                        " rows read back, the last at " + shown(r.time) + " s");
    }
    trim();
}

bool PlantLog::add(double time, const Measurement& m, std::string& note) {
    note.clear();
    if (!std::isfinite(time)) {
        note = "the clock reads " + shown(time) + ": sample not logged";
        return false;
    }
    const Plausible ok = plausible(m);
    if (ok.flow) {
        flow_ = m.flow;
        has_flow_ = true;
    }
    if (ok.irradiance) inputs_[0] = m.irradiance;
    if (ok.ambient) inputs_[1] = m.ambient;
    if (ok.inlet) inputs_[2] = m.inlet;
    if (ok.irradiance && ok.ambient && ok.inlet) has_inputs_ = true;
    if (!has_inputs_ || !has_flow_) {
        note = "no good reading of every input yet: sample not logged";
        return false;
    }
    if (!rows_.empty() && !(time > rows_.back().time)) {
        if (time == rows_.back().time) return false;
        note = "the clock went back from " + shown(rows_.back().time) + " to " + shown(time) +
               " s: the rows in memory start afresh";
        rows_.clear();
    }
    const estimator::LogRow row{time,       flow_,      ok.outlet ? m.outlet : std::nan(""),
                                inputs_[0], inputs_[1], inputs_[2]};
    rows_.push_back(row);
    append(row);
    trim();
    return true;
}

void PlantLog::shift_times(double by) {
    for (auto& r : rows_) r.time += by;
}

void PlantLog::append(const estimator::LogRow& r) {
    file_.append(printed("%.3f %.9g %.4f %.3f %.4f %.4f", r.time, r.flow, r.outlet, r.irradiance,
                         r.ambient, r.inlet));
}

void PlantLog::trim() {
    while (!rows_.empty() && rows_.back().time - rows_.front().time > keep_) rows_.pop_front();
}

}  // namespace control
