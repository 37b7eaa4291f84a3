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

// What the alarms watch for: the outlet outside kTarget ± kBand for
// kOutletSeconds, no setpoint written for kSilentPeriods periods in a row.
inline constexpr double kTarget = 220.0;
inline constexpr double kBand = 15.0;
inline constexpr double kOutletSeconds = 300.0;
inline constexpr unsigned kSilentPeriods = 5;

// A copy of everything the board holds, for one answer.
struct View {
    std::string version;
    std::uint64_t generation = 0;                           // changes whenever anything else does
    Sample sample;                                          // the last
    double sample_received = kMissing;                      // Unix time the last sample came
    double sample_interval = 10.0, period_interval = 60.0;  // the loop's cadence, s
    Period period;                                          // the last
    Period estimated;                    // the last with an estimate, however long ago
    double setpoint = kMissing;          // the last written, whichever period wrote it
    double setpoint_time = kMissing;     // the period that wrote it
    unsigned periods_silent = 0;         // periods in a row since that wrote none
    double outlet_off_since = kMissing;  // the outlet outside the band since then
    Plan plan;
    bool plc_connected = false;
    bool plc_ever = false;            // connected at least once
    double plc_since = kMissing;      // the connection last changed then
    double forecast_read = kMissing;  // when extinp.txt was last read whole
    std::deque<Sample> samples;       // oldest first
    std::deque<Period> periods;
    std::deque<Message> messages;
    Counters counters;
};

// How much history a board keeps: 12 h of 10 s samples and of 1 min
// periods, the last 50 messages. A row up to `reorder` s before the last of
// its kind is put in its place. One further back is a clock that went back
// (stepped back, midnight, a restarted plant): the history from that time
// on is dropped, so that the series stays one of increasing times (at
// midnight, all of it); a clock that stepped forward leaves a gap.
struct Limits {
    std::size_t samples = 4320;
    std::size_t periods = 720;
    std::size_t messages = 50;
    double reorder = 30.0;
    // The loop's cadence, s: a value older than two samples (or periods) is
    // shown with its age.
    double sample = 10.0;
    double period = 60.0;
};

class Board {
  public:
    explicit Board(std::string version, Limits limits = {});

    void sample(const Sample& s);
    void period(const Period& p);
    // Rows from before this run (the logs read back), oldest first: into the
    // history only, as the live rows would have gone; the last values, the
    // alarms and the counters are this run's.
    void restore(const std::vector<Sample>& samples, const std::vector<Period>& periods);
    void plan(Plan p);
    void connection(bool up);
    void forecast_read(double time);
    // A computation that ended after its period was logged late: its wall
    // time joins the compute-time histogram.
    void computed(double seconds);
    // A message at `time`, or at the latest time the board knows when NaN;
    // said before the board knows any, at the first time it comes to know.
    void message(double time, std::string text);

    std::uint64_t generation() const;
    const Limits& limits() const { return limits_; }

    // Everything but the history older than `history_minutes` before the
    // latest sample or period (none with 0): a copy for one answer.
    View copy(double history_minutes = 0.0) const;

  private:
    // The clock went back to `time`: the history from then on is dropped.
    void went_back(double time);
    // Messages said before any time was known take the first.
    void time_known();
    void count_compute(double seconds);
    double latest() const;

    Limits limits_;
    mutable std::mutex mutex_;
    View view_;
    bool untimed_ = false;  // messages said before any time was known
};

// "forecast-disagrees", "stale-forecast", "persistence" or "ok": what a
// period's status says of the forecast it planned with.
std::string forecast_state(const std::string& status);
// The same for the board: "unread" while extinp.txt was never read whole.
std::string forecast_state(const View& v);

// Whether comma-separated status words hold `word`.
bool has_word(const std::string& words, const std::string& word);
// A period that ended without its own computation in time.
bool late_or_partial(const std::string& status);

struct Alarm {
    const char* name;
    bool on;
    std::string text;  // a sentence when on
};
// outlet, setpoint, plc, forecast, periods: always all five, in that order.
std::vector<Alarm> alarms(const View& v);

// The states as sentences for the page: the PLC, the forecast, the last period.
struct Sayings {
    std::string plc, forecast, period;
};
Sayings sayings(const View& v);

// HH:MM:SS of a time of day in s.
std::string clock_text(double t);

}  // namespace monitor
