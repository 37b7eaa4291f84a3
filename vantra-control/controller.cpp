#include "vantra-control/controller.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/adjoint.hpp"
#include "files/fatal_error.hpp"
#include "files/reader.hpp"
#include "files/replace_file.hpp"
#include "files/settings.hpp"
#include "files/start_up.hpp"
#include "methods/exact.hpp"

namespace control {

namespace {

constexpr double kHorizon = engine::kIntervals * settings::kIntervalLength;  // s
// A day of a forecast at one row a second is far more than any service
// writes; bounds what a wrong file can take.
constexpr long kMostForecastBytes = 16L << 20;
// Read back from plant.log's end: hours of rows at 10 s, more than any
// window keeps.
constexpr long kTailBytes = 1L << 20;
// The weak prior of the heat-transfer factor about pv.txt's: in steady
// closed-loop operation a window of minutes cannot tell the factor from the
// irradiance bias, so it moves only as far as windows with a change in them
// (clouds, flow steps) show.
constexpr double kFactorSpread = 0.05;

bool inside(double v, double lo, double hi) {
    return std::isfinite(v) && v >= lo && v <= hi;
}

// What a loop can show, measured or forecast; beyond it a reading is a fault
// of the sensor, the map or the service. The flow: a tenth of the
// schedule's lower bound to ten times its upper.
struct Range {
    double lo, hi;
    const char* name;
    const char* unit;
};
constexpr Range kFlow{settings::kLowerFlow / 10.0, settings::kUpperFlow * 10.0, "flow", "m3/s"};
constexpr Range kOutlet{-50.0, 450.0, "outlet", "degC"};
constexpr Range kInputs[model::kInputs] = {{-50.0, 1600.0, "irradiance", "W/m2"},
                                           {-60.0, 450.0, "ambient", "degC"},
                                           {-60.0, 450.0, "inlet", "degC"}};

bool inside(double v, const Range& r) {
    return inside(v, r.lo, r.hi);
}

// A fit that misses the outlet by more than this (RMS) does not describe the
// loop: a stuck sensor, a wrong scale. Noise is tenths of a degree, the
// model's error under passing clouds a degree or two.
constexpr double kMostFitRms = 10.0;  // degC

std::string shown(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// printf into a string as long as it takes: a row or line is never cut.
__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A FILE over a piece of memory, for the readers that take one.
struct MemoryFile {
    std::FILE* f;
    explicit MemoryFile(std::string& text)
        : f(text.empty() ? std::fopen("/dev/null", "r")
                         : ::fmemopen(text.data(), text.size(), "r")) {}
    ~MemoryFile() {
        if (f) std::fclose(f);
    }
};

int open_append(const std::string& path) {
    // Non-blocking: a FIFO in a log's place is refused, not waited on.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
}

}  // namespace

// ---- measurements ---------------------------------------------------------------

Plausible plausible(const Measurement& m) {
    return {inside(m.flow, kFlow), inside(m.outlet, kOutlet), inside(m.irradiance, kInputs[0]),
            inside(m.ambient, kInputs[1]), inside(m.inlet, kInputs[2])};
}

// ---- the plant log ----------------------------------------------------------------

bool write_whole(int fd, const std::string& text, std::size_t& done) {
    // One write on an O_APPEND descriptor: a reader never sees half a line
    // from us, a crash at worst leaves the end of one.
    done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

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

}  // namespace

void PlantLog::read_back(std::vector<std::string>& notes) {
    struct stat st;
    std::string text, error;
    const int fd = opt::open_regular(path_, 0, 0, st, error);
    if (fd < 0) throw report::FatalError(path_ + ": cannot read: " + error);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const long long size = st.st_size;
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
    const long long from = std::max(0LL, whole - kTailBytes);
    if (!opt::read_range(fd, from, whole, text, error)) {
        throw report::FatalError(path_ + ": cannot read: " + error);
    }
    if (from > 0) {
        // The first line read may be the end of one: start at the next.
        const std::size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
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

void PlantLog::append(const estimator::LogRow& r) {
    file_.append(printed("%.3f %.9g %.4f %.3f %.4f %.4f", r.time, r.flow, r.outlet, r.irradiance,
                         r.ambient, r.inlet));
}

void PlantLog::trim() {
    while (!rows_.empty() && rows_.back().time - rows_.front().time > keep_) rows_.pop_front();
}

// ---- the forecast -----------------------------------------------------------------

bool read_forecast(const std::string& path, std::vector<ForecastRow>& rows, std::string& error) {
    rows.clear();
    std::string text;
    if (!opt::read_file_text(path, 0, kMostForecastBytes, text, error)) {
        error = path + ": " + error;
        return false;
    }
    if (text.empty()) {
        error = path + ": empty";
        return false;
    }
    if (text.back() != '\n') {
        error = path + ": the last line has no line end (half-written)";
        return false;
    }
    MemoryFile file(text);
    input::FreeFormatReader reader(file.f);
    while (true) {
        double v[4];
        int got = 0;
        std::array<long, 4> lines{};
        const auto result = reader.read_record(v, got, lines);
        if (result == input::FreeFormatReader::Result::kEndOfFile) {
            if (got > 0) {
                error = path + ": the last row holds " + std::to_string(got) +
                        " of 4 numbers (half-written)";
                return false;
            }
            break;
        }
        if (result != input::FreeFormatReader::Result::kOk) {
            error = result == input::FreeFormatReader::Result::kBadValue
                        ? input::not_a_number(path, reader)
                        : path + ": cannot read";
            return false;
        }
        for (int c = 0; c < 4; ++c) {
            if (!std::isfinite(v[c])) {
                error = path + ": line " + std::to_string(lines[c]) + ": " + shown(v[c]) +
                        " is not a finite number";
                return false;
            }
            const Range& r = kInputs[c > 0 ? c - 1 : 0];
            if (c > 0 && !inside(v[c], r)) {
                error = path + ": line " + std::to_string(lines[c]) + ": " + r.name + " " +
                        shown(v[c]) + " is outside " + shown(r.lo) + " to " + shown(r.hi) + " " +
                        r.unit;
                return false;
            }
        }
        if (!rows.empty() && !(v[0] > rows.back().time)) {
            error = path + ": line " + std::to_string(lines[0]) + ": the time " + shown(v[0]) +
                    " is not after the one before it";
            return false;
        }
        rows.push_back({v[0], v[1], v[2], v[3]});
    }
    if (rows.empty()) {
        error = path + ": no rows";
        return false;
    }
    return true;
}

InputSource horizon_table(std::span<const ForecastRow> forecast, double now, const Inputs& measured,
                          engine::Field& field) {
    std::vector<ForecastRow> table;
    InputSource source = InputSource::forecast;
    const double end = now + kHorizon;
    if (forecast.empty() || forecast.back().time < now || forecast.front().time > now) {
        // Where the forecast does not reach now, the inputs measured last hold.
        source = InputSource::persistence;
        table.push_back({now, measured[0], measured[1], measured[2]});
    } else {
        std::size_t k = 0;
        while (forecast[k].time < now) ++k;
        if (forecast[k].time == now) {
            table.push_back(forecast[k]);
        } else {
            const ForecastRow& a = forecast[k - 1];
            const ForecastRow& b = forecast[k];
            const double w = (now - a.time) / (b.time - a.time);
            table.push_back({now, a.irradiance + w * (b.irradiance - a.irradiance),
                             a.ambient + w * (b.ambient - a.ambient),
                             a.inlet + w * (b.inlet - a.inlet)});
        }
    }
    for (const ForecastRow& r : forecast) {
        if (table.size() >= static_cast<std::size_t>(engine::kTableRows)) break;
        if (r.time <= table.back().time) continue;
        if (source == InputSource::persistence && r.time < now) continue;
        table.push_back(r);
        if (r.time >= end) break;
    }
    while (table.size() < 3) {
        ForecastRow r = table.back();
        r.time += kHorizon / 2.0;
        table.push_back(r);
    }
    const std::size_t n = table.size();
    for (std::size_t r = 0; r < n; ++r) {
        field.EXT[r] = table[r].time;
        field.EXT[engine::kTableRows + r] = table[r].irradiance;
        field.EXT[2 * engine::kTableRows + r] = table[r].ambient;
        field.EXT[3 * engine::kTableRows + r] = table[r].inlet;
    }
    field.NEXT = static_cast<int>(n);
    return source;
}

void correct_by_measurement(engine::Field& field, const Inputs& measured, double measured_at,
                            double fade) {
    constexpr int kR = engine::kTableRows;
    const int n = field.NEXT;
    if (n < 1 || !(fade > 0.0)) return;
    const auto value = [&](int c, int r) { return field.EXT[c * kR + r]; };
    const double now = value(0, 0);
    // The fade drawn by rows of its own where the forecast's are sparser:
    // linear interpolation between them must not cut its curve short.
    std::vector<double> times;
    const double offsets[] = {0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
    for (int r = 0; r < n; ++r) times.push_back(value(0, r));
    for (double k : offsets) {
        const double t = now + k * fade;
        if (t < value(0, n - 1) && times.size() < static_cast<std::size_t>(kR)) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<std::array<double, model::kInputs>> rows(times.size());
    int j = 0;
    for (std::size_t r = 0; r < times.size(); ++r) {
        while (j + 1 < n && value(0, j + 1) <= times[r]) ++j;
        for (int c = 0; c < model::kInputs; ++c) {
            const double a = value(c + 1, j);
            rows[r][c] = j + 1 < n
                             ? a + (times[r] - value(0, j)) / (value(0, j + 1) - value(0, j)) *
                                       (value(c + 1, j + 1) - a)
                             : a;
        }
    }
    // The irradiance a cloud cuts by a share; temperatures are off by degrees.
    const std::array<double, model::kInputs> first = rows.front();
    const bool ratio = first[0] > 50.0;
    const double share = ratio ? std::clamp(measured[0] / first[0], 0.0, 2.0) : 0.0;
    for (std::size_t r = 0; r < times.size(); ++r) {
        const double w = std::exp(-std::max(0.0, times[r] - measured_at) / fade);
        if (ratio) {
            rows[r][0] *= 1.0 + (share - 1.0) * w;
        } else {
            rows[r][0] += (measured[0] - first[0]) * w;
        }
        for (int c = 1; c < model::kInputs; ++c) rows[r][c] += (measured[c] - first[c]) * w;
        field.EXT[r] = times[r];
        for (int c = 0; c < model::kInputs; ++c) field.EXT[(c + 1) * kR + r] = rows[r][c];
    }
    field.NEXT = static_cast<int>(times.size());
}

// ---- estimate and plan --------------------------------------------------------------

Estimate carry_forward(const Parameters& P, const Estimate& from,
                       std::span<const estimator::LogRow> rows, double to) {
    // Further than a plan looks ahead the model alone would be guessing, and
    // a clock that jumped far would have it step for hours and gigabytes.
    if (!(to - from.time <= kHorizon)) {
        Estimate none = from;
        none.temps.fill(std::nan(""));
        none.time = to;
        return none;
    }
    Estimate out = from;
    out.temps = estimator::carry(estimator::scaled_parameters(P, from.heat_transfer), from.temps,
                                 from.bias, from.time, rows, to);
    if (!rows.empty()) out.time = std::max(from.time, to);
    return out;
}

namespace {

// Start-up's messages of a plan: an input error ends it, warnings are of no
// interest (a table short of the horizon holds its last row, as wanted).
class PlanMessages final : public opt::StartUpMessages {
  public:
    void input_error(const std::string& text, const std::string& detail) override {
        throw std::runtime_error(detail.empty() ? text : detail);
    }
    void warning(const std::string&) override {}
};

struct Cancelled {};

// A memory older than this is not read back: the loop may have changed.
constexpr double kOldestMemory = 2.0 * 3600.0;

bool read_memory(const std::string& path, double now, estimator::Prior& prior) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) return false;
    try {
        estimator::read_prior(path, prior);
    } catch (const report::FatalError& e) {
        std::fprintf(stderr, "vantra-control: %s: not used\n", e.what());
        return false;
    }
    // One from after now is from before the clock went back.
    return prior.time <= now && now - prior.time <= kOldestMemory;
}

void write_memory(const std::string& path, const estimator::Prior& prior) {
    if (path.empty()) return;
    try {
        report::replace_file(path, estimator::prior_text(prior));
    } catch (const report::FatalError& e) {
        std::fprintf(stderr, "vantra-control: %s\n", e.what());
    }
}

bool finite_state(const Estimate& e) {
    for (double v : e.temps)
        if (!std::isfinite(v)) return false;
    for (double v : e.bias)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

void compute_period(const PeriodInput& in, PeriodOutput& out, const std::atomic<bool>& cancel) {
    out = PeriodOutput{};
    const auto started = std::chrono::steady_clock::now();

    // The estimate: the fit of the window, else the last estimate carried
    // forward to the window's end.
    const std::span<const estimator::LogRow> all(in.rows);
    const std::span<const estimator::LogRow> window = estimator::window_of(all, in.window);
    try {
        if (window.size() < 2) {
            throw std::invalid_argument("the window holds " + std::to_string(window.size()) +
                                        (window.size() == 1 ? " row" : " rows"));
        }
        // Moving-horizon: the last estimate's memory is the prior of this
        // one, so that a short window, a gap or a window without outlets
        // moves the biases and the factor only as far as its rows show.
        estimator::EstimateSettings s;
        s.window = in.window;
        s.biases = {in.bias_irradiance, false, false};
        const estimator::Prior* prior =
            in.previous && in.previous->memory ? &*in.previous->memory : nullptr;
        estimator::Prior kept;
        if (!prior && read_memory(in.memory_file, in.now, kept)) prior = &kept;
        s.prior = prior;
        // The factor only beside the irradiance bias, which it would
        // otherwise stand in for.
        s.heat_transfer =
            in.fit_factors && (in.bias_irradiance || (prior && estimator::knows(*prior, 0)));
        s.keep_unidentified_factor = false;
        s.factor_spread = kFactorSpread;
        auto result = std::make_unique<estimator::EstimateResult>();
        // All rows: the prior is carried over those before the window.
        if (estimator::estimate(in.P, all, s, *result)) {
            Estimate e{window.back().time, result->temps, result->bias, result->heat_transfer,
                       result->memory};
            if (finite_state(e) && !(result->rms <= kMostFitRms)) {
                out.rms = result->rms;
                char text[120];
                std::snprintf(
                    text, sizeof text,
                    "the fit misses the outlet by %.1f degC RMS (more than %.0f): not used",
                    result->rms, kMostFitRms);
                out.fit_note = text;
            } else if (finite_state(e)) {
                out.fitted = true;
                out.rms = result->rms;
                out.state = e;
                write_memory(in.memory_file, result->memory);
            } else {
                out.fit_note = "the fit gave a temperature that is not finite";
            }
        } else {
            out.fit_note = "the fit failed: " + result->stop;
        }
    } catch (const std::exception& e) {
        out.fit_note = std::string("no fit: ") + e.what();
    }
    // An estimate from before the rows in memory (a long outage) is too old
    // to carry: the model alone would be guessing for that long.
    if (!out.fitted && in.previous && !all.empty() && in.previous->time >= all.front().time) {
        const Estimate e =
            carry_forward(in.P, *in.previous, all, all.empty() ? in.now : all.back().time);
        if (finite_state(e)) {
            out.state = e;
            out.carried = true;
        }
    }
    if (out.state && in.now + in.lead > out.state->time) {
        const Estimate e = carry_forward(in.P, *out.state, all, in.now + in.lead);
        if (finite_state(e)) {
            out.state = e;
        } else {
            out.fit_note = "the state at " + shown(out.state->time) + " s cannot be carried to " +
                           shown(in.now + in.lead) + " s";
            out.state.reset();
        }
    }
    out.estimate_seconds = seconds_since(started);
    if (!out.state) {
        out.plan_note = "no estimate";
        return;
    }

    // The plan from the estimate's time, warm-started from the last plan.
    const auto plan_started = std::chrono::steady_clock::now();
    try {
        auto problem = std::make_unique<opt::Problem>();
        problem->field.P = estimator::scaled_parameters(in.P, out.state->heat_transfer);
        out.inputs = horizon_table(in.forecast, out.state->time, in.measured, problem->field);
        if (!in.rows.empty()) {
            correct_by_measurement(problem->field, in.measured, in.rows.back().time, kForecastFade);
        }
        keep_sun(problem->field, out);
        PlanMessages messages;
        opt::set_up(*problem, messages);
        std::array<double, engine::kTemps + model::kInputs> values{};
        std::copy(out.state->temps.begin(), out.state->temps.end(), values.begin());
        std::copy(out.state->bias.begin(), out.state->bias.end(), values.begin() + engine::kTemps);
        opt::StateFile state;
        opt::state_from_values(values, state);
        opt::apply_state(state, problem->field, problem->x0);
        problem->from_state = true;
        auto run = std::make_unique<opt::ExactRun>();
        if (in.plan) {
            opt::schedule_on_grid(*in.plan, problem->grid, problem->lower, problem->upper, run->u);
        } else {
            opt::CONINI(run->u);
        }
        opt::minimise_exact(*problem, *run, [&](const opt::ExactRun&) {
            if (cancel.load()) throw Cancelled{};
        });
        bool finite = run->finite && std::isfinite(run->cost);
        for (double u : run->u) finite = finite && std::isfinite(u);
        if (finite) {
            out.planned = true;
            out.plan.timed = true;
            out.plan.times = problem->grid;
            out.plan.flows = run->u;
        } else {
            out.plan_note = "the plan's cost is not a finite number";
        }
    } catch (const Cancelled&) {
        out.plan_note = "cancelled";
    } catch (const std::exception& e) {
        out.plan_note = std::string("the plan failed: ") + e.what();
    }
    out.plan_seconds = seconds_since(plan_started);
}

void keep_sun(const engine::Field& field, PeriodOutput& out) {
    out.sun_times.assign(field.EXT.begin(), field.EXT.begin() + field.NEXT);
    out.sun.assign(field.EXT.begin() + engine::kTableRows,
                   field.EXT.begin() + engine::kTableRows + field.NEXT);
}

bool sun_departs(std::span<const double> times, std::span<const double> sun, double t,
                 double measured) {
    if (times.empty() || times.size() != sun.size() || !std::isfinite(measured)) return false;
    const std::size_t j = std::upper_bound(times.begin(), times.end(), t) - times.begin();
    double expected = sun.front();
    if (j == times.size()) {
        expected = sun.back();
    } else if (j > 0) {
        const double w = (t - times[j - 1]) / (times[j] - times[j - 1]);
        expected = sun[j - 1] + w * (sun[j] - sun[j - 1]);
    }
    return std::fabs(measured - expected) > kSunDeparts;
}

double plan_value(const opt::ScheduleFile& plan, double now) {
    // The plan is in memory, its times exact: the interval that holds now,
    // the first before the plan and the last after it.
    return std::clamp(plan.flows[opt::interval_at(plan, now)], settings::kLowerFlow,
                      settings::kUpperFlow);
}

// ---- the setpoint -----------------------------------------------------------------

std::optional<double> safe_setpoint(double flow) {
    if (!std::isfinite(flow)) return std::nullopt;
    return std::clamp(flow, settings::kLowerFlow, settings::kUpperFlow);
}

// ---- control.log ------------------------------------------------------------------

std::string format_line(const PeriodLine& l) {
    const std::string setpoint = l.setpoint ? printed("%.8f", *l.setpoint) : "none";
    std::string status;
    for (const auto& s : l.status) status += (status.empty() ? "" : ",") + s;
    if (status.empty()) status = "ok";
    return printed("%.3f %s %.3f %.2f %.3f %.3f %.3f %.3f %.3f %s", l.time, setpoint.c_str(),
                   l.outlet, l.bias[0], l.bias[1], l.bias[2], l.rms, l.estimate_seconds,
                   l.plan_seconds, status.c_str());
}

LineFile::LineFile(std::string path) : path_(std::move(path)) {}

LineFile::~LineFile() {
    if (fd_ >= 0) ::close(fd_);
}

void LineFile::open() {
    fd_ = open_append(path_);
    if (fd_ < 0) throw report::FatalError(path_ + ": cannot open: " + std::strerror(errno));
    // Cutting a fragment off and noticing a removal need a file.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw report::FatalError(path_ + ": cannot open: not a regular file");
    }
}

void LineFile::tell(const std::string& fault) {
    if (fault == told_) return;
    std::fprintf(stderr, "vantra-control: %s: %s\n", path_.c_str(), fault.c_str());
    told_ = fault;
}

bool LineFile::cut_fragment() {
    // Only this process appends (the folder is locked): the fragment is the
    // file's end.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 ||
        ::ftruncate(fd_, st.st_size - static_cast<off_t>(fragment_)) != 0) {
        return false;
    }
    fragment_ = 0;
    return true;
}

bool LineFile::append(const std::string& line) {
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        // Removed, alone or with the folder: lines written on would go where
        // no one can read them.
        const int fd = open_append(path_);
        if (fd < 0) {
            tell(std::string("removed while running, and cannot be created again (") +
                 std::strerror(errno) + "): its lines are lost until it can be");
            return false;
        }
        ::close(fd_);
        fd_ = fd;
        fragment_ = 0;
        std::fprintf(stderr, "vantra-control: %s: removed while running: created again\n",
                     path_.c_str());
    }
    if (fragment_ > 0 && !cut_fragment()) {
        tell(std::string("cannot cut off a line written in part (") + std::strerror(errno) +
             "): no line is written after it");
        return false;
    }
    std::size_t done = 0;
    if (!write_whole(fd_, line + "\n", done)) {
        const std::string reason = std::strerror(errno);
        fragment_ = done;
        if (fragment_ > 0) cut_fragment();
        tell("cannot write: " + reason);
        return false;
    }
    if (!told_.empty()) {
        std::fprintf(stderr, "vantra-control: %s: written again\n", path_.c_str());
        told_.clear();
    }
    return true;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

void FolderLock::acquire(const std::string& folder) {
    const std::string path =
        folder.empty() || folder == "." ? "vantra-control.lock" : folder + "/vantra-control.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw report::FatalError(path + ": cannot open: " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        std::size_t done = 0;
        if (::ftruncate(fd_, 0) != 0 || !write_whole(fd_, pid, done)) {
            throw report::FatalError(path + ": cannot write: " + std::strerror(errno));
        }
        return;
    }
    const int error = errno;
    if (error != EWOULDBLOCK) {
        throw report::FatalError(path + ": cannot lock: " + std::strerror(error));
    }
    std::string holder, why;
    opt::read_range(fd_, 0, 32, holder, why);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    std::string name = folder;
    if (folder.empty() || folder == ".") {
        char here[4096];
        name = ::getcwd(here, sizeof here) ? here : ".";
    }
    throw report::FatalError(name + ": in use by another vantra-control (PID " +
                             (holder.empty() ? "unknown" : input::printable(holder)) + ")");
}

}  // namespace control
