#include "vantra-control/loop.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "vantra-control/forecast.hpp"
#include "vantra-control/log_files.hpp"
#include "vantra-control/plant_clock.hpp"
#include "vantra-control/plant_log.hpp"
#include "vantra-control/text.hpp"
#include "vantra-control/view.hpp"

namespace control {

namespace {

using Wall = std::chrono::steady_clock;

double wall_seconds(Wall::time_point a, Wall::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A file of the controller's folder, named as briefly as messages allow.
std::string in_dir(const std::string& dir, const char* name) {
    return dir.empty() || dir == "." ? std::string(name) : dir + "/" + name;
}

// The first multiple of `step` after `t`.
double next_multiple(double t, double step) {
    return (std::floor(t / step) + 1.0) * step;
}

std::string clock_text(double t) {
    char text[40];
    const double day = std::fmod(std::fmod(t, 86400.0) + 86400.0, 86400.0);
    const int s = static_cast<int>(day);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// How many times the requests' recent length a clock read must leave before
// a sample falls due: answers vary (0.2 to 0.45 s at a gateway), and one that
// ends past the sample's time makes it late.
constexpr double kReadAhead = 1.5;

// Sample requests in a row that take a sample or more, or less than half of
// one, before the PLC is said too slow for its samples, or in time again.
constexpr int kSlowReads = 2, kFastReads = 3;

// How long after a setpoint, on the controller's clock, the PLC's flow
// applied may still show the one before: a PLC takes a scan to apply it
// (vantra-plant a step of 0.5 s).
constexpr double kApplyWithin = 2.0;

// A period's line held until the samples after its setpoint tell whether
// the PLC applied it.
struct Unverified {
    PeriodLine line;
    double setpoint, resolution;
    double since;        // when it was written, on the controller's clock
    double again = 0.0;  // the next sample to look
};

// One period's computation on a thread of its own. When it overruns the
// budget, the loop takes the best plan it has reached and cuts it short;
// without one, the first plan it reaches after, when it comes.
struct Job {
    PeriodInput in;
    PeriodOutput out;
    Progress progress;
    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
    bool abandoned = false;  // past the deadline
    bool cut = false;        // a plan it reached went out, the rest is not waited for
    double time = 0.0, deadline = 0.0;
    double seconds = 0.0;             // wall time it took, once done
    std::vector<std::string> status;  // known at the period's start
    // How far the clock stepped since it began: its results are moved by
    // that onto the clock's times.
    double shift = 0.0;
    std::thread thread;
};

// A period's results on a clock `by` s on from the one they were made on.
void move_output(PeriodOutput& out, double by) {
    if (by == 0.0) return;
    if (out.state) shift_times(*out.state, by);
    if (out.plan.timed)
        for (double& t : out.plan.times) t += by;
    for (double& t : out.sun_times) t += by;
}

// How a period's computation ended for the loop: a result in time; the
// best plan reached by the deadline; none by then; a plan after it.
// Or none at all: the inputs are beyond what a plan can be made for.
enum class Outcome { in_time, partial, late, arrived, unplannable };

class Loop {
  public:
    Loop(const Settings& s, const Parameters& P, Bus& bus)
        : s_(s),
          P_(P),
          bus_(bus),
          log_(in_dir(s.directory, "plant.log"), s.window + 2.0 * s.period + s.sample),
          control_log_(in_dir(s.directory, "control.log")),
          clock_(s.sample) {}

    int run(const std::atomic<bool>& stop);

  private:
    void note(double t, const std::string& text);
    // A memory note, said once: one that cannot be set aside is met again.
    void say_memory(double t, const std::string& text);
    // What a computation says of the memory file: its note, and a write
    // that failed (a full disk) once, and once when one succeeds again.
    void say_memory_of(double t, const PeriodOutput& out);
    // A plan that came late, at `t`: in force unless the samples since
    // contradict the state it started from. Whether it was taken.
    bool arrived(double t, const PeriodOutput& out);
    bool time_now(double& t);
    // A reading of the clock taken at the wall time `wall` give or take `spread` s.
    bool clock_reads(double c, double wall, double spread);
    // Every remembered time `by` s on: the clock stepped.
    void shift_times(double by);
    void lost(const std::string& error);
    void answered();
    bool sample_due(double t) const;
    void take_sample(double t);
    // A sample read at `time` whose request took `took` s of the clock.
    void judge_pace(double time, double took);
    // The wall time of a request that took from `since` to now, kept.
    double requested(Wall::time_point since, double& spread);
    void verify(double flow, double t);
    void log_line(const PeriodLine& line);
    void flush_unverified();
    void write_line(const PeriodLine& line);
    void begin_period(double t);
    void check_job(double t);
    void expire();
    void conclude(double time, const std::vector<std::string>& status, const PeriodOutput* out,
                  Outcome outcome);
    void tell_behind(double time, Outcome outcome);
    // Without a plan of its own a period says nothing of the sun: no period
    // at once for it until a plan does.
    void forget_sun() {
        sun_times_.clear();
        sun_.clear();
        depart_side_ = 0;
    }
    void watch_sun(double time, double irradiance);
    void doubt_forecast(double time, double irradiance);
    bool sun_left_job() const;
    double fallback(double t, std::vector<std::string>& status) const;
    void finish_job();

    const Settings& s_;
    const Parameters& P_;
    Bus& bus_;
    FolderLock lock_;
    PlantLog log_;
    LineFile control_log_;

    bool connected_ = false;
    bool answering_ = false;  // a request has succeeded since connecting
    bool outage_told_ = false;
    double backoff_ = 0.5;
    Wall::time_point next_attempt_{};

    // The plant's clock as read, carried on at its pace while the PLC cannot
    // be reached or its clock cannot be believed.
    PlantClock clock_;
    const Wall::time_point start_ = Wall::now();
    bool glitched_ = false;              // glitches left out since the last period
    std::optional<double> glitch_told_;  // wall s
    // The wall time the last requests took, decaying slowly (by 5 % a
    // request): a clock read is not begun when a sample falls due before it
    // would be answered.
    double request_ = 0.0;
    // The PLC answers too slowly for a sample at each sample's time; the
    // samples in a row that say the other.
    bool slow_ = false;
    int slow_reads_ = 0;

    bool missed_ = false;  // a period fell in an outage
    std::optional<Unverified> unverified_;
    bool refusal_told_ = false, not_applied_told_ = false;

    bool clock_read_ = false;  // the clock has been read once
    std::optional<double> next_sample_, next_period_;
    bool sample_now_ = false;
    double now_ = 0.0;   // the clock at this turn of the loop
    double lead_ = 0.0;  // from a period's start to its setpoint, the last time
    std::vector<ForecastRow> forecast_;
    bool forecast_good_ = false;
    std::string forecast_error_;
    std::string memory_note_;   // the last said
    std::string memory_fault_;  // the memory file's write fault last said, until one succeeds
    bool stale_told_ = false;   // a late plan dropped since one was taken
    std::optional<Estimate> estimate_;
    std::optional<opt::ScheduleFile> plan_;
    std::vector<double> sun_times_, sun_;  // what the plan in force was made for
    bool sun_departed_ = false;            // a period at once: a cloud came or went
    // The side the sensor's sun is off the plan's, since when: one noisy
    // sample is no cloud.
    int depart_side_ = 0;
    int departed_side_ = 0;  // the side sun_departed_ was set on
    double depart_since_ = 0.0;
    // The side of the sun periods since the last period at its time (0: none).
    int sun_side_ran_ = 0;
    ForecastDoubt doubt_;
    SunFilter sun_filter_;
    SunRecord sun_record_;
    std::optional<double> setpoint_;
    std::uint16_t heartbeat_ = 0;
    std::unique_ptr<Job> job_;
    std::vector<std::unique_ptr<Job>> retired_;  // cut, ending on their own
    bool behind_ = false;                        // periods partial or late since it was told
    bool unplannable_ = false;                   // an inlet beyond plans since it was told
};

void Loop::note(double t, const std::string& text) {
    std::fprintf(stderr, "vantra-control: %s (%.1f s): %s\n", clock_text(t).c_str(), t,
                 text.c_str());
}

bool Loop::time_now(double& t) {
    if (!s_.plant_clock) {
        t = system_time_of_day(s_.utc_offset);
        return true;
    }
    // A sample due, or due before a clock read would be answered, goes
    // first: it reads the clock too. A PLC slower than the samples would
    // otherwise answer only clock reads.
    const std::optional<double> carried = clock_.at(wall_seconds(start_, Wall::now()));
    if (connected_ && !(carried && sample_due(*carried + kReadAhead * clock_.pace() * request_))) {
        std::string error;
        double c = 0.0;
        const auto since = Wall::now();
        if (!bus_.read_clock(c, error)) {
            lost(error);
        } else {
            double spread = 0.0;
            const double wall = requested(since, spread);
            if (clock_reads(c, wall, spread)) {
                t = c;
                return true;
            }
        }
    }
    const std::optional<double> at = clock_.at(wall_seconds(start_, Wall::now()));
    if (!at) return false;
    t = *at;
    return true;
}

double Loop::requested(Wall::time_point since, double& spread) {
    const auto now = Wall::now();
    const double took = wall_seconds(since, now);
    request_ = std::max(took, 0.95 * request_);
    spread = 0.5 * took;
    return wall_seconds(start_, now) - spread;
}

bool Loop::sample_due(double t) const {
    return sample_now_ || !next_sample_ || t >= *next_sample_ ||
           (unverified_ && t >= unverified_->again);
}

void Loop::shift_times(double by) {
    log_.shift_times(by);
    if (estimate_) control::shift_times(*estimate_, by);
    if (plan_ && plan_->timed)
        for (double& t : plan_->times) t += by;
    for (double& t : sun_times_) t += by;
    depart_since_ += by;
    if (unverified_) {
        // Its line is yet to be logged: in order with those after it.
        unverified_->line.time += by;
        unverified_->since += by;
        unverified_->again += by;
    }
    if (job_) {
        job_->shift += by;
        job_->time += by;
        job_->deadline += by;
    }
    // A sample and a period at once: the forecast's rows now fall at other
    // times of the plan; then on the grid of the new times.
    next_sample_.reset();
    next_period_.reset();
    now_ += by;
}

bool Loop::clock_reads(double c, double wall, double spread) {
    const PlantClock::Fault before = clock_.fault();
    const bool good = clock_.read(c, wall, spread);
    const std::optional<double> at = clock_.at(wall);
    const auto say = [&](const std::string& text) {
        if (at) {
            note(*at, text);
        } else {
            std::fprintf(stderr, "vantra-control: %s\n", text.c_str());
        }
    };
    const std::string carried =
        "time carried on at its last pace (" + number(clock_.pace()) + " s a second)";
    if (clock_.fault() != before) {
        switch (clock_.fault()) {
            case PlantClock::Fault::stands:
                say("the PLC's clock stands still at " + number(c) + " s: " + carried);
                break;
            case PlantClock::Fault::implausible:
                say("the PLC's clock reads " + number(c) +
                    ", no time in seconds: " + (at ? carried : "no time until it reads one"));
                break;
            case PlantClock::Fault::none:
                say(before == PlantClock::Fault::stands ? "the PLC's clock moves again"
                                                        : "the PLC's clock reads a time again");
                break;
        }
    }
    double step = 0.0;
    if (clock_.take_step(step) && std::isfinite(step)) {
        // The loop's oil is where it was whatever its clock says: what is
        // remembered goes on, on the clock's new times.
        std::fprintf(stderr,
                     "vantra-control: the clock went %s from %.1f to %.1f s: the rows, the "
                     "estimate and the plan go on at its new times\n",
                     step < 0.0 ? "back" : "forward", c - step, c);
        shift_times(step);
    }
    double first = 0.0;
    if (clock_.take_glitches(first) > 0) {
        glitched_ = true;
        // A PLC that glitches often is told about once an hour; control.log
        // has each period's.
        if (!glitch_told_ || wall - *glitch_told_ >= 3600.0) {
            say("the PLC's clock read " + number(first) +
                " s, far from where it should be: left out (clock-glitch)");
            glitch_told_ = wall;
        }
    }
    return good;
}

void Loop::lost(const std::string& error) {
    flush_unverified();
    bus_.disconnect();
    connected_ = false;
    if (!outage_told_) {
        std::fprintf(stderr, "vantra-control: lost the PLC: %s\n", error.c_str());
        outage_told_ = true;
    }
    if (s_.board) s_.board->connection(false);
    // Again in 0.5 s, then 1, 2, 4 and every 5 s; the back-off goes on
    // growing until a whole exchange succeeds (a PLC that accepts
    // connections, or answers the clock, but not the sample).
    next_attempt_ = Wall::now() + std::chrono::milliseconds(static_cast<long>(backoff_ * 1000));
    backoff_ = std::min(backoff_ * 2.0, s_.max_backoff);
}

void Loop::answered() {
    if (answering_) return;
    answering_ = true;
    backoff_ = 0.5;
    if (s_.board) s_.board->connection(!slow_);
    if (outage_told_) std::fprintf(stderr, "vantra-control: connected again\n");
    outage_told_ = false;
}

void Loop::take_sample(double t) {
    Measurement m{};
    std::string error;
    const auto since = Wall::now();
    if (!bus_.read_sample(m, error)) {
        lost(error);
        return;
    }
    double spread = 0.0;
    const double wall = requested(since, spread);
    answered();
    if (unverified_) verify(m.flow, t);
    // The row's time is the clock read with the sample, when it can be
    // believed; else no row.
    // Until the clock's pace is measured a request's length on it is a guess.
    const bool paced = !s_.plant_clock || clock_.pace_measured();
    const bool timed = !s_.plant_clock || clock_reads(m.clock, wall, spread);
    const double time = s_.plant_clock && timed ? m.clock : t;
    std::string why;
    if (timed) {
        if (paced) judge_pace(time, (s_.plant_clock ? clock_.pace() : 1.0) * 2.0 * spread);
        const bool logged = log_.add(time, m, why);
        if (!logged && !why.empty()) note(t, why);
        if (logged && s_.board) s_.board->sample(view_sample(time, m));
        if (logged && plausible(m).irradiance) {
            const double sun = sun_filter_.add(time, m.irradiance);
            sun_record_.add(time, sun);
            watch_sun(time, sun);
            doubt_forecast(time, sun);
        }
    }
    next_sample_ = next_multiple(time, s_.sample);
}

// A PLC whose sample requests take longer than a sample, on its clock,
// cannot be sampled at each sample's time: said when two in a row do (one
// can be a hiccup), and that it answers in time again when three in a row
// take less than half a sample. The view shows the PLC as not answering
// meanwhile.
void Loop::judge_pace(double time, double took) {
    const bool says_slow = took >= s_.sample;
    const bool says_fast = took < 0.5 * s_.sample;
    if (slow_ ? !says_fast : !says_slow) {
        slow_reads_ = 0;
        return;
    }
    if (++slow_reads_ < (slow_ ? kFastReads : kSlowReads)) return;
    slow_reads_ = 0;
    slow_ = !slow_;
    if (slow_) {
        note(time, printed("the PLC answers too slowly for a sample every %.10g s: a sample's "
                           "request took %.1f s of its clock (plc-slow)",
                           s_.sample, took));
    } else {
        note(time, "the PLC answers in time for its samples again");
    }
    if (s_.board) s_.board->connection(!slow_);
}

// A plan made for a sun the sensor no longer shows is not waited on for the
// rest of the period, once two samples apart show it on the same side.
void Loop::watch_sun(double time, double irradiance) {
    const int side = sun_departure(sun_times_, sun_, time, irradiance);
    if (side == 0 || side != depart_side_) {
        depart_side_ = side;
        depart_since_ = time;
    } else if (time - depart_since_ >= 0.5 * s_.sample) {
        sun_departed_ = true;
        departed_side_ = side;
    }
}

void Loop::doubt_forecast(double time, double irradiance) {
    const double forecast = forecast_irradiance(forecast_, time);
    if (!doubt_.compare(time, forecast, irradiance)) return;
    if (doubt_.disagrees()) {
        note(time, "the forecast's irradiance has been more than " + number(kForecastBeyondReason) +
                       " W/m2 from the sensor's for " + number(doubt_.lasted()) + " s (" +
                       number(forecast) + " against " + number(irradiance) +
                       " W/m2): plans hold the inputs measured (forecast-disagrees)");
    } else {
        note(time, "the forecast's irradiance agrees with the sensor's again (" + number(forecast) +
                       " against " + number(irradiance) + " W/m2): plans use the forecast again");
    }
}

void Loop::verify(double flow, double t) {
    Unverified& u = *unverified_;
    if (std::isfinite(flow) && std::fabs(flow - u.setpoint) <= u.resolution) {
        if (not_applied_told_) note(t, "the PLC applies the setpoint again");
        not_applied_told_ = false;
        flush_unverified();
        return;
    }
    if (t - u.since < kApplyWithin) {
        u.again = t + kApplyWithin / 4.0;
        return;
    }
    u.line.status.push_back("not-applied");
    if (!not_applied_told_) {
        note(t, "the PLC did not apply the setpoint " + number(u.setpoint) +
                    ": its flow applied reads " + number(flow) + " (not-applied)");
        not_applied_told_ = true;
    }
    flush_unverified();
}

void Loop::flush_unverified() {
    if (!unverified_) return;
    write_line(unverified_->line);
    unverified_.reset();
}

void Loop::log_line(const PeriodLine& line) {
    flush_unverified();
    write_line(line);
}

// control.log and the view are told the same line at the same time.
void Loop::write_line(const PeriodLine& line) {
    control_log_.append(format_line(line));
    if (s_.board) s_.board->period(view_period(line));
}

double Loop::fallback(double t, std::vector<std::string>& status) const {
    if (plan_) return plan_value(*plan_, t);
    // Before any plan, the flow that would hold the outlet in steady state
    // at the inputs measured last (as the last estimate sees them).
    if (log_.has_inputs()) {
        const double flow =
            steady_flow(P_, t, log_.last_inputs(), estimate_ ? &*estimate_ : nullptr);
        if (std::isfinite(flow)) {
            status.push_back("steady-flow");
            return flow;
        }
    }
    if (setpoint_) return *setpoint_;
    return std::nan("");
}

void Loop::begin_period(double t) {
    next_period_ = next_multiple(t, s_.period);
    sun_departed_ = false;
    // Missed in an outage: run again as soon as the PLC answers.
    missed_ = !connected_;
    std::vector<std::string> status;
    if (clock_.fault() == PlantClock::Fault::stands) status.push_back("clock-stopped");
    if (clock_.fault() == PlantClock::Fault::implausible) status.push_back("clock-implausible");
    if (glitched_) status.push_back("clock-glitch");
    if (slow_) status.push_back("plc-slow");
    glitched_ = false;
    if (doubt_.disagrees()) status.push_back("forecast-disagrees");
    std::string error;
    std::vector<ForecastRow> fresh;
    if (read_forecast(in_dir(s_.directory, "extinp.txt"), fresh, error)) {
        forecast_.swap(fresh);
        forecast_good_ = true;
        forecast_error_.clear();
        if (s_.board) s_.board->forecast_read(t);
    } else {
        if (error != forecast_error_)
            note(t, error + (forecast_good_ ? ": the last good forecast is used" : ""));
        forecast_error_ = error;
        status.push_back("stale-forecast");
    }
    if (job_) check_job(t);
    if (job_ && !job_->abandoned) {
        // A computation never runs into the next period (one started when
        // the sun departed): its deadline is this period's start at the
        // latest, so that control.log's lines keep their order.
        expire();
    }
    // A computation cut ends at its next iterate: not waited for.
    if (job_ && job_->cut) retired_.push_back(std::move(job_));
    if (job_) {
        // The last computation still runs: this period goes without one.
        conclude(t, status, nullptr, Outcome::late);
        return;
    }
    if (!connected_) {
        PeriodLine line;
        line.time = t;
        line.status = status;
        line.status.push_back("disconnected");
        log_line(line);
        return;
    }
    const double inlet = log_.last_inputs()[2];
    if (log_.has_inputs() && !(inlet <= kMostPlannableInlet)) {
        if (!unplannable_) {
            note(t, "the inlet reads " + number(inlet) + " degC, above the " +
                        number(kMostPlannableInlet) +
                        " degC a plan can be made for: the safe flow goes out (unplannable)");
        }
        unplannable_ = true;
        conclude(t, status, nullptr, Outcome::unplannable);
        return;
    }
    if (unplannable_) note(t, "the inlet reads " + number(inlet) + " degC: plans are made again");
    unplannable_ = false;
    auto job = std::make_unique<Job>();
    job->time = t;
    job->deadline = t + s_.budget;
    job->status = status;
    PeriodInput& in = job->in;
    in.P = P_;
    in.now = t;
    in.window = s_.window;
    in.lead = lead_;
    in.rows.assign(log_.rows().begin(), log_.rows().end());
    smooth_sun(in.rows);
    const auto window =
        estimator::window_of(std::span<const estimator::LogRow>(in.rows), s_.window);
    // A minute of log cannot tell a bias from the start temperatures: the
    // irradiance bias only once the log holds the window.
    in.bias_irradiance = window.size() >= 2 &&
                         window.back().time - window.front().time >= s_.window - 1.5 * s_.sample;
    in.previous = estimate_;
    in.memory_file = in_dir(s_.directory, "estimate.txt");
    // A forecast far from the sensors for minutes is no forecast: the
    // inputs measured hold.
    if (forecast_good_ && !doubt_.disagrees()) in.forecast = forecast_;
    // Beyond the fade, the forecast's error the samples keep showing.
    in.forecast_share = learn_forecast_error(in.forecast, sun_record_.samples(), t).carried();
    in.measured = log_.last_inputs();
    // A noisy sensor's one reading would move the whole plan.
    if (const std::optional<double> sun = sun_filter_.smoothed()) in.measured[0] = *sun;
    in.plan = plan_;
    in.progress = &job->progress;
    in.slow_plan = s_.slow_plan;
    Job* raw = job.get();
    auto compute = s_.compute ? s_.compute : compute_period;
    const bool predict = s_.board != nullptr;
    job->thread = std::thread([raw, compute, predict] {
        const auto began = Wall::now();
        compute(raw->in, raw->out, raw->cancel);
        if (predict) raw->out.predicted_outlet = predict_outlet(raw->in, raw->out);
        raw->seconds = wall_seconds(began, Wall::now());
        raw->done.store(true);
    });
    job_ = std::move(job);
}

// A computation started on a sun the sensor no longer shows is not waited
// on: the period for the sun begins at once. The two samples since it
// began must show it, on the same side: one noisy sample is no cloud.
bool Loop::sun_left_job() const {
    const auto& rows = log_.rows();
    if (rows.size() < 2) return false;
    const auto& a = rows[rows.size() - 2];
    const auto& b = rows.back();
    const double from = job_->in.measured[0];
    const double da = a.irradiance - from, db = b.irradiance - from;
    return a.time > job_->time && b.time - a.time >= 0.5 * s_.sample &&
           std::fabs(da) > kSunDeparts && std::fabs(db) > kSunDeparts && (da > 0) == (db > 0);
}

void Loop::expire() {
    job_->abandoned = true;
    auto reached = std::make_unique<PeriodOutput>();
    if (job_->progress.reached(*reached) && reached->planned) {
        move_output(*reached, job_->shift);
        job_->cut = true;
        job_->cancel.store(true);
        conclude(job_->time, job_->status, reached.get(), Outcome::partial);
    } else {
        conclude(job_->time, job_->status, nullptr, Outcome::late);
    }
}

void Loop::say_memory(double t, const std::string& text) {
    if (text.empty() || text == memory_note_) return;
    note(t, text);
    memory_note_ = text;
}

void Loop::say_memory_of(double t, const PeriodOutput& out) {
    say_memory(t, out.memory_note);
    if (!out.memory_written) return;
    if (!out.memory_written->empty()) {
        if (*out.memory_written != memory_fault_) {
            std::fprintf(stderr, "vantra-control: %s\n", out.memory_written->c_str());
        }
        memory_fault_ = *out.memory_written;
    } else if (!memory_fault_.empty()) {
        std::fprintf(stderr, "vantra-control: %s: written again\n",
                     in_dir(s_.directory, "estimate.txt").c_str());
        memory_fault_.clear();
    }
}

bool Loop::arrived(double t, const PeriodOutput& out) {
    // By now the samples show the outlet at the time the plan starts from:
    // a state further from it than a fit may miss by is no start (a plan
    // from 247 degC came while the outlet read 213).
    const auto& rows = log_.rows();
    const auto after = std::find_if(rows.begin(), rows.end(), [&](const estimator::LogRow& r) {
        return out.state && r.time >= out.state->time;
    });
    if (after != rows.end()) {
        double measured = after->outlet;
        if (after != rows.begin() && after->time > out.state->time) {
            const auto& before = *(after - 1);
            const double w = (out.state->time - before.time) / (after->time - before.time);
            measured = before.outlet + w * (after->outlet - before.outlet);
        }
        const double estimated = out.state->temps[engine::kTemps - 1];
        if (std::fabs(estimated - measured) > kMostFitRms) {
            if (!stale_told_) {
                note(t, "a plan that came late started from an outlet of " +
                            printed("%.1f", estimated) + " degC at " +
                            printed("%.1f", out.state->time) + " s, the samples show " +
                            printed("%.1f", measured) + ": not used, the plan in force stays");
            }
            stale_told_ = true;
            return false;
        }
    }
    stale_told_ = false;
    conclude(t, {}, &out, Outcome::arrived);
    return true;
}

void Loop::check_job(double t) {
    std::erase_if(retired_, [](const std::unique_ptr<Job>& job) {
        if (!job->done.load()) return false;
        job->thread.join();
        return true;
    });
    if (!job_) return;
    // Past the deadline a result that has just come counts as late: when it
    // came on the controller's clock is not known.
    if (!job_->abandoned && t >= job_->deadline) expire();
    // Past it without a plan, the first the plan reaches is in force from
    // then on, and the rest is not waited for.
    if (job_->abandoned && !job_->cut && job_->progress.planned()) {
        auto reached = std::make_unique<PeriodOutput>();
        if (job_->progress.reached(*reached) && reached->planned) {
            move_output(*reached, job_->shift);
            say_memory_of(job_->time, *reached);
            job_->cut = true;
            job_->cancel.store(true);
            if (!arrived(t, *reached) && s_.board) s_.board->computed(reached->plan_seconds);
        }
    }
    if (job_->done.load()) {
        job_->thread.join();
        move_output(job_->out, job_->shift);
        // Said even when the result came too late: the file is aside already.
        say_memory_of(job_->time, job_->out);
        if (!job_->abandoned) {
            conclude(job_->time, job_->status, &job_->out, Outcome::in_time);
        } else if (!job_->cut && job_->out.planned) {
            if (!arrived(t, job_->out) && s_.board) s_.board->computed(job_->seconds);
        } else if (!job_->cut && s_.board) {
            // Its period was logged late and no line of its own follows:
            // its time counts in the view now.
            s_.board->computed(job_->seconds);
        }
        job_.reset();
    }
}

void Loop::tell_behind(double time, Outcome outcome) {
    const bool behind = outcome == Outcome::partial || outcome == Outcome::late;
    if (behind && !behind_) {
        note(time, "the estimate and plan overran their budget of " + number(s_.budget) + " s: " +
                       (outcome == Outcome::partial
                            ? "the best plan reached by then goes out (partial)"
                            : "the plan in force goes out (late), and theirs when it comes"));
        behind_ = true;
    } else if (outcome == Outcome::in_time && behind_) {
        note(time, "the estimate and plan finish within their budget again");
        behind_ = false;
    }
}

void Loop::conclude(double time, const std::vector<std::string>& status, const PeriodOutput* out,
                    Outcome outcome) {
    const bool late = outcome == Outcome::late;
    tell_behind(time, outcome);
    PeriodLine line;
    line.time = time;
    line.status = status;
    double value = std::nan("");
    if (out) {
        line.estimate_seconds = out->estimate_seconds;
        line.plan_seconds = out->plan_seconds;
        if (out->state) {
            line.outlet = out->state->temps[engine::kTemps - 1];
            line.bias = out->state->bias;
        }
        line.rms = out->rms;
        if (out->no_new_rows) line.status.push_back("no-new-rows");
        if (out->carried) line.status.push_back("carried-forward");
        if (out->state && out->inputs == InputSource::persistence) {
            line.status.push_back("persistence");
        }
    }
    if (outcome == Outcome::unplannable) {
        forget_sun();
        line.status.push_back("unplannable");
        value = safe_flow(log_.rows().empty() ? std::nan("") : log_.rows().back().outlet);
    } else if (late) {
        line.status.push_back("late");
        value = fallback(time, line.status);
    } else if (out && out->planned) {
        if (outcome == Outcome::partial) line.status.push_back("partial");
        // A plan that comes late is in force from its arrival.
        if (outcome == Outcome::arrived) line.status.push_back("late-plan");
        value = outcome == Outcome::arrived ? plan_value(out->plan, time) : out->plan.flows[0];
        plan_ = out->plan;
        sun_times_ = out->sun_times;
        sun_ = out->sun;
        // A departure is from the plan in force: one from the last is no cause.
        depart_side_ = 0;
        sun_departed_ = false;
        estimate_ = out->state;
        if (s_.board) s_.board->plan(view_plan(*out));
    } else if (out && out->state) {
        forget_sun();
        if (!out->plan_note.empty()) note(time, out->plan_note);
        line.status.push_back("failed");
        value = fallback(time, line.status);
    } else {
        forget_sun();
        if (out && !out->fit_note.empty()) note(time, out->fit_note);
        line.status.push_back("no-estimate");
        value = fallback(time, line.status);
    }
    // A window with nothing new (the PLC's clock stood still, said so) is
    // in the status only: it would be said every period.
    if (out && !out->fitted && out->state && !out->no_new_rows && !out->fit_note.empty()) {
        note(time, out->fit_note);
    }
    const std::optional<double> safe = safe_setpoint(value);
    if (safe && connected_) {
        std::string error;
        // A new heartbeat for every write that may reach the PLC: it never
        // sees one heartbeat with two setpoints.
        ++heartbeat_;
        line.setpoint = safe;
        const auto since = Wall::now();
        const Written written = bus_.write_setpoint(*safe, heartbeat_, error);
        double spread = 0.0;
        requested(since, spread);
        switch (written) {
            case Written::taken:
                if (refusal_told_) note(time, "the PLC takes the setpoint again");
                refusal_told_ = false;
                if (outcome == Outcome::in_time || outcome == Outcome::partial) {
                    lead_ = std::clamp(now_ - time, 0.0, s_.budget);
                }
                // A sample right after: the log holds the new flow from
                // (about) when it took effect, not up to a sample later, and
                // the line waits for the flow applied to tell it was.
                sample_now_ = true;
                setpoint_ = safe;
                flush_unverified();
                unverified_ = Unverified{line, *safe, bus_.resolution(*safe), now_};
                return;
            case Written::refused:
                line.status.push_back("write-refused");
                if (!refusal_told_) note(time, "the PLC refuses the setpoint: " + error);
                refusal_told_ = true;
                break;
            case Written::unknown:
                // Sent without an answer: it may be in force.
                line.status.push_back("unconfirmed");
                setpoint_ = safe;
                lost(error);
                break;
        }
    } else if (!connected_) {
        line.status.push_back("disconnected");
    }
    log_line(line);
}

void Loop::finish_job() {
    if (job_) retired_.push_back(std::move(job_));
    for (auto& job : retired_) {
        job->cancel.store(true);
        job->thread.join();
    }
    retired_.clear();
}

int Loop::run(const std::atomic<bool>& stop) {
    lock_.acquire(s_.directory);
    // Both logs open before plant.log's unfinished line is cut: a start that
    // fails leaves them as they were.
    control_log_.open();
    std::vector<std::string> notes;
    log_.open(notes);
    if (s_.board) view_read_back(s_.directory, *s_.board, notes);
    for (const auto& n : notes) std::fprintf(stderr, "vantra-control: %s\n", n.c_str());
    while (!stop.load()) {
        const auto wall = Wall::now();
        if (!connected_ && wall >= next_attempt_) {
            std::string error;
            if (bus_.connect(error)) {
                connected_ = true;
                answering_ = false;
            } else {
                if (!outage_told_) {
                    std::fprintf(stderr, "vantra-control: cannot reach the PLC: %s\n",
                                 error.c_str());
                    outage_told_ = true;
                }
                next_attempt_ =
                    wall + std::chrono::milliseconds(static_cast<long>(backoff_ * 1000));
                backoff_ = std::min(backoff_ * 2.0, s_.max_backoff);
            }
        }
        double t = 0.0;
        if (time_now(t)) {
            if (const std::string passed = until_passed(s_, t); !clock_read_ && !passed.empty()) {
                // A run that would end before it begins is a wrong command line.
                std::fprintf(stderr, "vantra-control: %s\n", passed.c_str());
                if (connected_) bus_.disconnect();
                return 2;
            }
            clock_read_ = true;
            if (now_ != 0.0 && t < now_ - s_.period) {
                // The clock went back (midnight, a plant restarted): a new
                // schedule of samples and periods, nothing of the old plan.
                std::fprintf(stderr, "vantra-control: the clock went back from %.1f to %.1f s\n",
                             now_, t);
                next_sample_.reset();
                next_period_.reset();
                plan_.reset();
                estimate_.reset();
            }
            // A clock that went back less than that still must not leave the
            // next sample or period waiting for the time it had reached.
            if (next_sample_ && *next_sample_ > next_multiple(t, s_.sample) + 0.5 * s_.sample) {
                next_sample_.reset();
            }
            if (next_period_ && *next_period_ > next_multiple(t, s_.period) + 0.5 * s_.period) {
                next_period_.reset();
            }
            now_ = t;
            if (s_.until && t >= *s_.until) break;
            if (connected_ && sample_due(t)) {
                sample_now_ = false;
                take_sample(t);
                // The sample's clock may have stepped.
                t = now_;
            }
            check_job(t);
            // Between two periods at their time, periods for the sun only on
            // one side: a cloud's edge that goes on falling (or rising) is
            // planned for again, a sensor that flickers back is not (a noisy
            // one would otherwise ask for a period at every sample). With one
            // period for the sun between, its flow held under the whole
            // shadow: broken clouds 1.10-1.14 degC off, 0.85-0.89 with this.
            if (!next_period_ || t >= *next_period_ || (missed_ && connected_ && answering_)) {
                sun_side_ran_ = 0;
                begin_period(t);
            } else if (sun_departed_ && (sun_side_ran_ == 0 || sun_side_ran_ == departed_side_) &&
                       connected_ && (!job_ || sun_left_job())) {
                sun_side_ran_ = departed_side_;
                begin_period(t);
            }
        }
        double pause = s_.plant_clock ? s_.poll : 0.1;
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
    finish_job();
    flush_unverified();
    if (connected_) bus_.disconnect();
    return 0;
}

}  // namespace

double system_time_of_day(double utc_offset) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double t = static_cast<double>(now.tv_sec % 86400) +
                     static_cast<double>(now.tv_nsec) * 1e-9 + utc_offset * 3600.0;
    return std::fmod(std::fmod(t, 86400.0) + 86400.0, 86400.0);
}

std::string until_passed(const Settings& settings, double t) {
    if (!settings.until || t < *settings.until) return "";
    char text[160];
    std::snprintf(text, sizeof text,
                  "--until %.1f s (%s) has already passed: the clock reads %.1f s (%s)",
                  *settings.until, clock_text(*settings.until).c_str(), t, clock_text(t).c_str());
    return text;
}

int run_controller(const Settings& settings, const Parameters& P, Bus& bus,
                   const std::atomic<bool>& stop) {
    auto loop = std::make_unique<Loop>(settings, P, bus);
    return loop->run(stop);
}

}  // namespace control
