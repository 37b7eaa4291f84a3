#include "monitor/board.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace monitor {

namespace {

// A row in its place by time, the oldest dropped beyond `limit`. A row up to
// `reorder` s before the last goes where it belongs; the caller has dropped
// the rows from the time of one further back.
template <typename T>
void keep(std::deque<T>& rows, T row, std::size_t limit) {
    auto at = rows.end();
    while (at != rows.begin() && std::prev(at)->time > row.time) --at;
    rows.insert(at, std::move(row));
    while (rows.size() > limit) rows.pop_front();
}

// A row further back than `reorder` from the last of its kind: the clock
// went back (stepped back, midnight, a restarted plant). One only out of
// order (a period computed between minutes, logged after the next
// minute's) is not. A period's line comes after the samples taken while it
// was computed: only like is compared with like.
template <typename Row>
bool stepped_back(const std::deque<Row>& rows, double time, double reorder) {
    return !rows.empty() && time < rows.back().time - reorder;
}

// The rows from `time` on: of the stretch before a clock went back there.
template <typename Row>
void drop_from(std::deque<Row>& rows, double time) {
    while (!rows.empty() && rows.back().time >= time) rows.pop_back();
}

// Rows read back placed as the live ones would have been, their kind alone;
// the oldest dropped beyond `limit` only once a step back has dropped its
// rows.
template <typename Row>
void restore_rows(std::deque<Row>& rows, const std::vector<Row>& back, double reorder,
                  std::size_t limit) {
    for (const Row& row : back) {
        if (!std::isfinite(row.time)) continue;
        if (stepped_back(rows, row.time, reorder)) drop_from(rows, row.time);
        keep(rows, row, std::numeric_limits<std::size_t>::max());
    }
    while (rows.size() > limit) rows.pop_front();
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string minutes_text(double seconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%.0f min", std::floor(seconds / 60.0));
    return text;
}

std::string one_decimal(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.1f", x);
    return text;
}

// The latest time of a view: its last sample's or period's.
double view_time(const View& v) {
    if (std::isnan(v.period.time) || v.sample.time > v.period.time) return v.sample.time;
    return v.period.time;
}

}  // namespace

bool has_word(const std::string& words, const std::string& word) {
    std::size_t at = 0;
    while (at <= words.size()) {
        const std::size_t end = std::min(words.find(',', at), words.size());
        if (words.compare(at, end - at, word) == 0) return true;
        at = end + 1;
    }
    return false;
}

bool late_or_partial(const std::string& status) {
    return has_word(status, "late") || has_word(status, "partial");
}

std::string clock_text(double t) {
    if (!std::isfinite(t)) return "--:--:--";
    char text[40];
    const int s = static_cast<int>(std::fmod(std::fmod(t, 86400.0) + 86400.0, 86400.0));
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return text;
}

Board::Board(std::string version, Limits limits) : limits_(limits) {
    view_.version = std::move(version);
    view_.sample_interval = limits.sample;
    view_.period_interval = limits.period;
}

void Board::went_back(double time) {
    drop_from(view_.samples, time);
    drop_from(view_.periods, time);
    // Values and times from after it are no measure of ages now.
    if (view_.sample.time >= time) view_.sample = Sample{};
    if (view_.period.time >= time) view_.period = Period{};
    if (view_.estimated.time >= time) view_.estimated = Period{};
    if (!(view_.setpoint_time < time)) view_.setpoint_time = kMissing;
    if (!(view_.outlet_off_since < time)) view_.outlet_off_since = kMissing;
    if (view_.plc_since > time) view_.plc_since = time;
    if (view_.forecast_read > time) view_.forecast_read = time;
    if (!view_.plan.times.empty() && view_.plan.times.front() >= time) view_.plan = Plan{};
}

double Board::latest() const {
    return view_time(view_);
}

void Board::time_known() {
    if (!untimed_) return;
    const double t = latest();
    if (std::isnan(t)) return;
    for (auto& m : view_.messages)
        if (std::isnan(m.time)) m.time = t;
    untimed_ = false;
}

void Board::sample(const Sample& s) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    if (stepped_back(view_.samples, s.time, limits_.reorder)) went_back(s.time);
    if (view_.samples.empty() || s.time >= view_.samples.back().time) {
        view_.sample = s;
        view_.sample_received = unix_now();
        if (std::isfinite(s.outlet)) {
            const bool off = std::fabs(s.outlet - kTarget) > kBand;
            if (!off) {
                view_.outlet_off_since = kMissing;
            } else if (std::isnan(view_.outlet_off_since)) {
                view_.outlet_off_since = s.time;
            }
        }
    }
    keep(view_.samples, s, limits_.samples);
    time_known();
}

void Board::restore(const std::vector<Sample>& samples, const std::vector<Period>& periods) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    restore_rows(view_.samples, samples, limits_.reorder, limits_.samples);
    restore_rows(view_.periods, periods, limits_.reorder, limits_.periods);
}

void Board::count_compute(double seconds) {
    Counters& c = view_.counters;
    std::size_t b = 0;
    while (b < kComputeBuckets.size() && seconds > kComputeBuckets[b]) ++b;
    if (b < kComputeBuckets.size()) ++c.compute_buckets[b];
    ++c.compute_count;
    c.compute_sum += seconds;
}

void Board::period(const Period& p) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    if (stepped_back(view_.periods, p.time, limits_.reorder)) went_back(p.time);
    // The last is the latest by time; one out of order only joins the history.
    const bool last = view_.periods.empty() || p.time >= view_.periods.back().time;
    if (last) view_.period = p;
    if (std::isfinite(p.outlet_estimated) &&
        (std::isnan(view_.estimated.time) || p.time >= view_.estimated.time)) {
        view_.estimated = p;
    }
    Counters& c = view_.counters;
    ++c.periods[p.status];
    if (std::isfinite(p.setpoint)) {
        if (std::isnan(view_.setpoint_time) || p.time >= view_.setpoint_time) {
            view_.setpoint = p.setpoint;
            view_.setpoint_time = p.time;
        }
        view_.periods_silent = 0;
        ++c.setpoint_writes;
    } else {
        ++view_.periods_silent;
    }
    if (std::isfinite(p.compute_seconds)) count_compute(p.compute_seconds);
    keep(view_.periods, p, limits_.periods);
    time_known();
}

void Board::computed(double seconds) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    if (std::isfinite(seconds)) count_compute(seconds);
}

void Board::plan(Plan p) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    view_.plan = std::move(p);
}

void Board::connection(bool up) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    if (up != view_.plc_connected || std::isnan(view_.plc_since)) view_.plc_since = latest();
    view_.plc_connected = up;
    view_.plc_ever = view_.plc_ever || up;
}

void Board::forecast_read(double time) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    view_.forecast_read = time;
}

void Board::message(double time, std::string text) {
    std::lock_guard lock(mutex_);
    ++view_.generation;
    if (std::isnan(time)) time = latest();
    if (std::isnan(time)) untimed_ = true;
    auto& rows = view_.messages;
    rows.push_back(Message{time, std::move(text)});
    while (rows.size() > limits_.messages) rows.pop_front();
}

std::uint64_t Board::generation() const {
    std::lock_guard lock(mutex_);
    return view_.generation;
}

View Board::copy(double history_minutes) const {
    View v;
    std::lock_guard lock(mutex_);
    v.version = view_.version;
    v.generation = view_.generation;
    v.sample = view_.sample;
    v.sample_received = view_.sample_received;
    v.sample_interval = view_.sample_interval;
    v.period_interval = view_.period_interval;
    v.period = view_.period;
    v.estimated = view_.estimated;
    v.setpoint = view_.setpoint;
    v.setpoint_time = view_.setpoint_time;
    v.periods_silent = view_.periods_silent;
    v.outlet_off_since = view_.outlet_off_since;
    v.plan = view_.plan;
    v.plc_connected = view_.plc_connected;
    v.plc_ever = view_.plc_ever;
    v.plc_since = view_.plc_since;
    v.forecast_read = view_.forecast_read;
    v.messages = view_.messages;
    v.counters = view_.counters;
    if (history_minutes > 0.0) {
        double latest = -std::numeric_limits<double>::infinity();
        if (!view_.samples.empty()) latest = view_.samples.back().time;
        if (!view_.periods.empty()) latest = std::max(latest, view_.periods.back().time);
        const double since = latest - history_minutes * 60.0;
        for (const auto& s : view_.samples)
            if (s.time >= since) v.samples.push_back(s);
        for (const auto& p : view_.periods)
            if (p.time >= since) v.periods.push_back(p);
    }
    return v;
}

std::string forecast_state(const std::string& status) {
    // Set aside, the forecast is not used, however fresh.
    if (has_word(status, "forecast-disagrees")) return "forecast-disagrees";
    if (has_word(status, "stale-forecast")) return "stale-forecast";
    if (has_word(status, "persistence")) return "persistence";
    return "ok";
}

std::string forecast_state(const View& v) {
    if (std::isnan(v.forecast_read)) return "unread";
    return forecast_state(v.period.status);
}

std::vector<Alarm> alarms(const View& v) {
    const double now = view_time(v);
    std::vector<Alarm> out;
    const bool outlet =
        std::isfinite(v.outlet_off_since) && now - v.outlet_off_since >= kOutletSeconds;
    out.push_back({"outlet", outlet,
                   outlet ? "outlet " + one_decimal(v.sample.outlet) + " °C, outside " +
                                one_decimal(kTarget) + " ± " + one_decimal(kBand) + " °C since " +
                                clock_text(v.outlet_off_since) + " (" +
                                minutes_text(now - v.outlet_off_since) + ")"
                          : ""});
    const bool silent = v.periods_silent >= kSilentPeriods;
    out.push_back({"setpoint", silent,
                   silent ? "no setpoint written for " + std::to_string(v.periods_silent) +
                                " periods" +
                                (std::isnan(v.setpoint_time)
                                     ? std::string(" (none since the start)")
                                     : " (the last at " + clock_text(v.setpoint_time) + ")")
                          : ""});
    const bool plc = !v.plc_connected;
    out.push_back({"plc", plc, plc ? sayings(v).plc : ""});
    const std::string forecast = forecast_state(v);
    const bool stale = !std::isnan(v.period.time) && forecast != "ok";
    out.push_back({"forecast", stale, stale ? sayings(v).forecast : ""});
    const bool late = !std::isnan(v.period.time) && late_or_partial(v.period.status);
    out.push_back({"periods", late, late ? sayings(v).period : ""});
    return out;
}

Sayings sayings(const View& v) {
    Sayings s;
    if (v.plc_connected) {
        s.plc = "PLC connected";
    } else if (!v.plc_ever) {
        s.plc = "PLC not reached yet";
    } else {
        s.plc = "PLC not answering since " + clock_text(v.plc_since);
    }
    const std::string forecast = forecast_state(v);
    const std::string read = std::isnan(v.forecast_read)
                                 ? ""
                                 : "extinp.txt last read whole at " + clock_text(v.forecast_read);
    if (forecast == "unread") {
        s.forecast = std::isnan(v.period.time) ? "no forecast read yet"
                                               : "no forecast read: the measured inputs are held";
    } else if (forecast == "forecast-disagrees") {
        s.forecast =
            "the forecast's sun is far from the sensor's for minutes: the measured "
            "inputs are held";
    } else if (forecast == "stale-forecast") {
        s.forecast = "forecast stale: " + read + ", the last good one is used";
    } else if (forecast == "persistence") {
        s.forecast = "the forecast does not reach now: the measured inputs are held";
    } else {
        s.forecast = "forecast read at " + clock_text(v.forecast_read);
    }
    if (std::isnan(v.period.time)) {
        s.period = "no period yet";
    } else {
        std::string words = v.period.status;
        std::replace(words.begin(), words.end(), ',', ' ');
        s.period = "last period at " + clock_text(v.period.time) + ": " + words;
    }
    return s;
}

}  // namespace monitor
