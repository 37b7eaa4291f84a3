#include "monitor/board.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace monitor {

namespace {

template <typename T>
void keep(std::deque<T>& rows, T row, std::size_t limit) {
    rows.push_back(std::move(row));
    while (rows.size() > limit) rows.pop_front();
}

bool has_word(const std::string& words, const std::string& word) {
    std::size_t at = 0;
    while (at <= words.size()) {
        const std::size_t end = std::min(words.find(',', at), words.size());
        if (words.compare(at, end - at, word) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

Board::Board(std::string version, Limits limits) : limits_(limits) {
    view_.version = std::move(version);
}

// A sample or period before the last of its kind (midnight, a restarted
// plant clock) starts the history afresh, as the plant log does. A period's
// line comes after the samples taken while it was computed: only like is
// compared with like.
namespace {

template <typename Row>
bool went_back(const std::deque<Row>& rows, double time) {
    return !rows.empty() && time < rows.back().time;
}

}  // namespace

void Board::restart() {
    view_.samples.clear();
    view_.periods.clear();
}

void Board::sample(const Sample& s) {
    std::lock_guard lock(mutex_);
    if (went_back(view_.samples, s.time)) restart();
    view_.sample = s;
    keep(view_.samples, s, limits_.samples);
}

void Board::period(const Period& p) {
    std::lock_guard lock(mutex_);
    if (went_back(view_.periods, p.time)) restart();
    view_.period = p;
    Counters& c = view_.counters;
    ++c.periods[p.status];
    if (std::isfinite(p.setpoint)) {
        view_.setpoint = p.setpoint;
        ++c.setpoint_writes;
    }
    if (std::isfinite(p.compute_seconds)) {
        std::size_t b = 0;
        while (b < kComputeBuckets.size() && p.compute_seconds > kComputeBuckets[b]) ++b;
        if (b < kComputeBuckets.size()) ++c.compute_buckets[b];
        ++c.compute_count;
        c.compute_sum += p.compute_seconds;
    }
    keep(view_.periods, p, limits_.periods);
}

void Board::plan(Plan p) {
    std::lock_guard lock(mutex_);
    view_.plan = std::move(p);
}

void Board::connection(bool up) {
    std::lock_guard lock(mutex_);
    view_.plc_connected = up;
}

void Board::forecast_read(double time) {
    std::lock_guard lock(mutex_);
    view_.forecast_read = time;
}

void Board::message(double time, std::string text) {
    std::lock_guard lock(mutex_);
    keep(view_.messages, Message{time, std::move(text)}, limits_.messages);
}

View Board::copy(double history_minutes) const {
    View v;
    std::lock_guard lock(mutex_);
    v.version = view_.version;
    v.sample = view_.sample;
    v.period = view_.period;
    v.setpoint = view_.setpoint;
    v.plan = view_.plan;
    v.plc_connected = view_.plc_connected;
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
    if (has_word(status, "stale-forecast")) return "stale-forecast";
    if (has_word(status, "persistence")) return "persistence";
    return "ok";
}

}  // namespace monitor
