// What vantra-control knows, as the operator's view shows it: the control
// loop publishes into a Board at the points where it logs; the HTTP side
// takes a copy under the lock and never calls into the loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace monitor {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// One sample as the PLC gave it; NaN where a reading was missing.
struct Sample {
    double time = kMissing;  // s on the controller's clock
    double flow = kMissing;  // applied, m³/s
    double outlet = kMissing;
    double irradiance = kMissing;
};

// One period's line of control.log.
struct Period {
    double time = kMissing;
    double setpoint = kMissing;  // written this period, m³/s
    double outlet_estimated = kMissing;
    double irradiance_bias = kMissing;
    double fit_rms = kMissing;
    double compute_seconds = kMissing;  // estimate and plan, wall; NaN when none ran
    std::string status = "ok";          // the words of control.log, comma-separated
};

// The plan in force: flows per interval between `times`, and the outlet the
// model expects at each time under them (empty when not simulated).
struct Plan {
    std::vector<double> times, flows, outlet;
};

struct Message {
    double time = kMissing;
    std::string text;
};

// Upper bounds of the compute-time histogram's buckets, s (+Inf is implied).
inline constexpr std::array<double, 10> kComputeBuckets = {0.05, 0.1, 0.25, 0.5,  1.0,
                                                           2.5,  5.0, 10.0, 30.0, 60.0};

struct Counters {
    std::map<std::string, std::uint64_t> periods;  // by status text
    std::uint64_t setpoint_writes = 0;
    std::array<std::uint64_t, kComputeBuckets.size()> compute_buckets{};  // not cumulative
    std::uint64_t compute_count = 0;
    double compute_sum = 0.0;
};

// A copy of everything the board holds, for one answer.
struct View {
    std::string version;
    Sample sample;               // the last
    Period period;               // the last
    double setpoint = kMissing;  // the last written, whichever period wrote it
    Plan plan;
    bool plc_connected = false;
    double forecast_read = kMissing;  // when extinp.txt was last read whole
    std::deque<Sample> samples;       // oldest first
    std::deque<Period> periods;
    std::deque<Message> messages;
    Counters counters;
};

// How much history a board keeps: 12 h of 10 s samples and of 1 min
// periods, the last 50 messages. A clock that goes back starts it afresh.
struct Limits {
    std::size_t samples = 4320;
    std::size_t periods = 720;
    std::size_t messages = 50;
};

class Board {
  public:
    explicit Board(std::string version, Limits limits = {});

    void sample(const Sample& s);
    void period(const Period& p);
    void plan(Plan p);
    void connection(bool up);
    void forecast_read(double time);
    void message(double time, std::string text);

    // Everything but the history older than `history_minutes` before the
    // latest sample or period (none with 0): a copy for one answer.
    View copy(double history_minutes = 0.0) const;

  private:
    void restart();

    Limits limits_;
    mutable std::mutex mutex_;
    View view_;
};

// "stale-forecast", "persistence" or "ok": what a period's status says of
// the forecast it planned with.
std::string forecast_state(const std::string& status);

}  // namespace monitor
