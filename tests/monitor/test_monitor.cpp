// The view's board and its texts: what the loop publishes is what the API
// and the metrics say, within the bounds the board keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/board.hpp"
#include "monitor/render.hpp"
#include "monitor/said.hpp"

namespace {

using monitor::kMissing;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

monitor::Period period(double time, const char* status, double setpoint = kMissing,
                       double seconds = kMissing) {
    monitor::Period p;
    p.time = time;
    p.status = status;
    p.setpoint = setpoint;
    p.compute_seconds = seconds;
    return p;
}

TEST(MonitorStatus, BeforeAnythingIsKnownEveryValueIsNull) {
    const monitor::Board board("1.2.3");
    const std::string s = monitor::status_json(board.copy());
    for (const char* field :
         {"\"time\":null", "\"outlet\":null", "\"outlet_estimated\":null", "\"setpoint\":null",
          "\"flow_applied\":null", "\"irradiance_bias\":null", "\"fit_rms\":null",
          "\"status\":null", "\"plc_connected\":false", "\"forecast\":\"unread\"",
          "\"version\":\"1.2.3\""}) {
        EXPECT_TRUE(contains(s, field)) << field << " in " << s;
    }
}

TEST(MonitorStatus, TheLastSampleAndPeriodAndTheLastSetpointWritten) {
    monitor::Board board("v");
    board.connection(true);
    board.sample({100.0, 0.005, 219.5, 800.0});
    board.period(period(120.0, "ok", 0.0061));
    // A late period writes nothing: the setpoint in force is still 0.0061.
    board.period(period(180.0, "late"));
    board.sample({190.0, 0.0061, kMissing, 810.25});
    const std::string s = monitor::status_json(board.copy());
    for (const char* field :
         {"\"time\":190", "\"outlet\":null", "\"flow_applied\":0.0061", "\"setpoint\":0.0061",
          "\"status\":\"late\"", "\"plc_connected\":true", "\"irradiance\":810.25"}) {
        EXPECT_TRUE(contains(s, field)) << field << " in " << s;
    }
}

TEST(MonitorStatus, TheForecastFromTheLastPeriodsStatusWords) {
    const struct {
        const char* status;
        const char* forecast;
    } cases[] = {
        {"ok", "ok"},
        {"stale-forecast", "stale-forecast"},
        {"stale-forecast,persistence,late", "stale-forecast"},
        {"carried-forward,persistence", "persistence"},
        {"not-persistence", "ok"},
        {"forecast-disagrees,persistence", "forecast-disagrees"},
        {"stale-forecast,forecast-disagrees,persistence,late", "forecast-disagrees"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor::forecast_state(c.status), c.forecast) << c.status;
}

TEST(MonitorStatus, MessagesAreEscapedAndBounded) {
    monitor::Limits limits;
    limits.messages = 2;
    monitor::Board board("v", limits);
    board.message(1.0, "first");
    board.message(2.0, "a \"quoted\" path\\name\nand a line end");
    board.message(3.0, "third");
    const std::string s = monitor::status_json(board.copy());
    EXPECT_FALSE(contains(s, "first"));
    EXPECT_TRUE(contains(s, R"("a \"quoted\" path\\name\u000aand a line end")")) << s;
    EXPECT_TRUE(contains(s, "third"));
}

TEST(MonitorNumbers, ReadBackExactlyAndNeverAsNanText) {
    monitor::Board board("v");
    const double values[] = {0.1, 1.0 / 3.0, 219.99999999999997, 1e-300, -0.0};
    for (double x : values) {
        board.sample({1.0, x, kMissing, HUGE_VAL});
        const std::string s = monitor::status_json(board.copy());
        const auto at = s.find("\"flow_applied\":") + 15;
        EXPECT_EQ(std::strtod(s.c_str() + at, nullptr), x) << s;
        EXPECT_TRUE(contains(s, "\"irradiance\":null")) << s;
        EXPECT_FALSE(contains(s, "nan") || contains(s, "inf")) << s;
    }
}

TEST(MonitorHistory, KeepsTheLastRowsAndTheMinutesAskedFor) {
    monitor::Limits limits;
    limits.samples = 5;
    limits.periods = 3;
    monitor::Board board("v", limits);
    for (int k = 0; k < 10; ++k) board.sample({600.0 * k, 0.004, 200.0 + k, 900.0});
    for (int k = 0; k < 10; ++k) board.period(period(600.0 * k, k % 2 ? "late" : "ok"));
    // Kept: samples at 5..9 × 10 min, periods at 7..9 × 10 min.
    const std::string all = monitor::history_json(board.copy(monitor::kHistoryMinutes));
    EXPECT_TRUE(contains(all, "\"time\":[3000,3600,4200,4800,5400]")) << all;
    EXPECT_TRUE(contains(all, "\"outlet\":[205,206,207,208,209]")) << all;
    EXPECT_TRUE(contains(all, "\"status\":[\"late\",\"ok\",\"late\"]")) << all;
    const std::string recent = monitor::history_json(board.copy(20.0));
    EXPECT_TRUE(contains(recent, "\"samples\":{\"time\":[4200,4800,5400]")) << recent;
    EXPECT_TRUE(contains(recent, "\"periods\":{\"time\":[4200,4800,5400]")) << recent;
    // The status and the metrics carry no history.
    EXPECT_TRUE(board.copy().samples.empty());
    // A clock gone back (midnight, a restarted plant) starts it afresh.
    board.sample({30.0, 0.004, 210.0, 900.0});
    const std::string fresh = monitor::history_json(board.copy(monitor::kHistoryMinutes));
    EXPECT_TRUE(contains(fresh, "\"samples\":{\"time\":[30]")) << fresh;
    EXPECT_TRUE(contains(fresh, "\"periods\":{\"time\":[]")) << fresh;
}

// A period computed between minutes may be logged after the next minute's
// line: it joins the history in its place, and only a clock gone back far
// (midnight, a restarted plant) starts the history afresh.
TEST(MonitorHistory, ARowOutOfOrderKeepsTheHistoryARestartDoesNot) {
    const struct {
        const char* what;
        double period, sample;  // after periods 42780..42900 and samples 42780..42900
        const char* periods;    // the history's period times after
        const char* samples;
        double last;  // the last period's time
    } cases[] = {
        {"a period 3.5 s out of order", 42896.5, 42910.0,
         "\"periods\":{\"time\":[42780,42840,42896.5,42900]", "[42780,42840,42900,42910]", 42900},
        {"a sample out of order", 42960.0, 42895.0, "[42780,42840,42900,42960]",
         "[42780,42840,42895,42900]", 42960},
        {"midnight", 30.0, 40.0, "\"periods\":{\"time\":[30]", "\"samples\":{\"time\":[40]", 30},
    };
    for (const auto& c : cases) {
        monitor::Board board("v");
        for (double t = 42780.0; t <= 42900.0; t += 60.0) {
            board.sample({t, 0.004, 220.0, 900.0});
            board.period(period(t, "ok", 0.004));
        }
        board.period(period(c.period, "ok", 0.005));
        board.sample({c.sample, 0.004, 220.0, 900.0});
        const std::string h = monitor::history_json(board.copy(monitor::kHistoryMinutes));
        EXPECT_TRUE(contains(h, c.periods)) << c.what << ": " << h;
        EXPECT_TRUE(contains(h, c.samples)) << c.what << ": " << h;
        EXPECT_EQ(board.copy().period.time, c.last) << c.what;
    }
}

TEST(MonitorHistory, MinutesAsked) {
    const struct {
        std::optional<std::string> text;
        bool ok;
        double minutes;
    } cases[] = {
        {std::nullopt, true, monitor::kDefaultMinutes},
        {"30", true, 30.0},
        {"0.5", true, 0.5},
        {"720", true, 720.0},
        {"721", false, 0},
        {"0", false, 0},
        {"-5", false, 0},
        {"", false, 0},
        {"10x", false, 0},
        {"nan", false, 0},
        // Decimal only: what strtod would read is not enough.
        {"0x10", false, 0},
        {std::string("5\0", 2), false, 0},
        {"1e2", false, 0},
        {" 5", false, 0},
        {"+5", false, 0},
        {"5.", false, 0},
        {".5", false, 0},
        {"1.5.0", false, 0},
        {"infinity", false, 0},
        {"007.50", true, 7.5},
    };
    for (const auto& c : cases) {
        double m = -1.0;
        EXPECT_EQ(monitor::parse_minutes(c.text, m), c.ok) << (c.text ? *c.text : "(none)");
        if (c.ok) {
            EXPECT_EQ(m, c.minutes);
        }
    }
}

TEST(MonitorPlan, TimesFlowsAndPredictedOutlet) {
    monitor::Board board("v");
    EXPECT_EQ(monitor::plan_json(board.copy()), R"({"times":[],"flows":[],"outlet":[]})");
    board.plan({{0, 60, 120}, {0.004, 0.005}, {219.5, kMissing, 220.25}});
    EXPECT_EQ(monitor::plan_json(board.copy()),
              R"({"times":[0,60,120],"flows":[0.004,0.005],"outlet":[219.5,null,220.25]})");
}

TEST(MonitorMetrics, GaugesCountersAndACumulativeHistogram) {
    monitor::Board board("v");
    board.connection(true);
    board.sample({10.0, 0.005, 219.5, 800.0});
    board.period(period(60.0, "ok", 0.005, 0.07));
    board.period(period(120.0, "ok", 0.006, 0.3));
    board.period(period(180.0, "late"));
    board.period(period(240.0, "stale-forecast,disconnected", kMissing, 99.0));
    const std::string m = monitor::metrics_text(board.copy());
    const char* lines[] = {
        "# TYPE vantra_control_outlet_celsius gauge\nvantra_control_outlet_celsius 219.5\n",
        "\nvantra_control_setpoint_cubic_meters_per_second 0.006\n",
        "\nvantra_control_irradiance_bias_watts_per_square_meter NaN\n",
        "\nvantra_control_plc_up 1\n",
        "# TYPE vantra_control_periods_total counter\n",
        "\nvantra_control_periods_total{status=\"late\"} 1\n",
        "\nvantra_control_periods_total{status=\"ok\"} 2\n",
        "\nvantra_control_periods_total{status=\"stale-forecast,disconnected\"} 1\n",
        "\nvantra_control_setpoint_writes_total 2\n",
        "# TYPE vantra_control_period_compute_seconds histogram\n",
        "\nvantra_control_period_compute_seconds_bucket{le=\"0.05\"} 0\n"
        "vantra_control_period_compute_seconds_bucket{le=\"0.1\"} 1\n"
        "vantra_control_period_compute_seconds_bucket{le=\"0.25\"} 1\n"
        "vantra_control_period_compute_seconds_bucket{le=\"0.5\"} 2\n",
        "\nvantra_control_period_compute_seconds_bucket{le=\"60\"} 2\n"
        "vantra_control_period_compute_seconds_bucket{le=\"+Inf\"} 3\n"
        "vantra_control_period_compute_seconds_sum 99.37\n"
        "vantra_control_period_compute_seconds_count 3\n",
    };
    for (const char* l : lines) EXPECT_TRUE(contains(m, l)) << l << "\nin\n" << m;
    EXPECT_EQ(m.back(), '\n');
}

// Tiles show the last estimate known and when it was made, though the
// periods since were late; the plan says when it was made.
TEST(MonitorStatus, TheLastEstimateAndPlanWithTheirTimes) {
    monitor::Board board("v");
    monitor::Period p = period(42840.0, "ok", 0.005, 0.4);
    p.outlet_estimated = 221.5;
    p.irradiance_bias = -40.0;
    p.fit_rms = 0.25;
    board.period(p);
    board.plan({{42838.0, 42898.0}, {0.005}, {221.5, 221.0}});
    board.period(period(42900.0, "late"));
    board.period(period(42960.0, "stale-forecast,late"));
    const std::string s = monitor::status_json(board.copy());
    for (const char* field :
         {"\"outlet_estimated\":221.5", "\"irradiance_bias\":-40", "\"fit_rms\":0.25",
          "\"estimate_time\":42840", "\"plan_time\":42838", "\"status\":\"stale-forecast,late\""}) {
        EXPECT_TRUE(contains(s, field)) << field << " in " << s;
    }
    EXPECT_TRUE(contains(monitor::metrics_text(board.copy()),
                         "\nvantra_control_outlet_estimated_celsius 221.5\n"));
}

// Every computation is in the histogram: the late ones with their wall time
// when they end.
TEST(MonitorMetrics, ALateComputationCountsWhenItEnds) {
    monitor::Board board("v");
    board.period(period(60.0, "ok", 0.005, 0.3));
    board.period(period(120.0, "late"));
    board.computed(45.0);
    const std::string m = monitor::metrics_text(board.copy());
    for (const char* l : {"vantra_control_period_compute_seconds_bucket{le=\"30\"} 1\n",
                          "vantra_control_period_compute_seconds_bucket{le=\"60\"} 2\n",
                          "vantra_control_period_compute_seconds_sum 45.3\n",
                          "vantra_control_period_compute_seconds_count 2\n"}) {
        EXPECT_TRUE(contains(m, l)) << l << "\nin\n" << m;
    }
}

// What raises each alarm, on the page and in the metrics; nothing else does.
TEST(MonitorAlarms, EachRaisedByItsFaultAlone) {
    // A sound loop: connected, a forecast read, a setpoint every minute, the
    // outlet at 220 °C; then what a case adds for the ten minutes after.
    const auto sound = [](monitor::Board& b, double t) {
        b.sample({t, 0.005, 220.0, 900.0});
        b.period(period(t, "ok", 0.005));
    };
    const struct {
        const char* name;  // the alarm raised, or "" for none
        const char* text;
        std::function<void(monitor::Board&, double)> minute;
    } cases[] = {
        {"", "", sound},
        {"outlet", "outlet 273.0 °C, outside 220.0 ± 15.0 °C since 11:01:00 (9 min)",
         [](monitor::Board& b, double t) {
             b.sample({t, 0.005, 273.0, 900.0});
             b.period(period(t, "ok", 0.005));
         }},
        {"setpoint", "no setpoint written for 10 periods (the last at 11:00:00)",
         [](monitor::Board& b, double t) {
             b.sample({t, 0.005, 220.0, 900.0});
             b.period(period(t, "no-estimate"));
         }},
        {"plc", "PLC not answering since 11:00:00",
         [](monitor::Board& b, double t) {
             b.connection(false);
             b.period(period(t, "disconnected"));
             b.period(period(t + 1.0, "ok", 0.005));  // the setpoint alarm's is apart
         }},
        {"forecast", "forecast stale: extinp.txt last read whole at 11:00:00",
         [](monitor::Board& b, double t) {
             b.sample({t, 0.005, 220.0, 900.0});
             b.period(period(t, "stale-forecast", 0.005));
         }},
        {"periods", "last period at 11:10:00: late",
         [](monitor::Board& b, double t) {
             b.sample({t, 0.005, 220.0, 900.0});
             b.period(period(t, t < 40200.0 ? "ok" : "late", 0.005));
         }},
        {"periods", "last period at 11:10:00: partial",
         [](monitor::Board& b, double t) {
             b.sample({t, 0.005, 220.0, 900.0});
             b.period(period(t, t < 40200.0 ? "ok" : "partial", 0.005));
         }},
    };
    for (const auto& c : cases) {
        monitor::Board board("v");
        board.connection(true);
        board.forecast_read(39600.0);
        sound(board, 39600.0);
        for (double t = 39660.0; t <= 40200.0; t += 60.0) c.minute(board, t);
        const monitor::View v = board.copy();
        const std::string s = monitor::status_json(v);
        const std::string m = monitor::metrics_text(v);
        for (const auto& a : monitor::alarms(v)) {
            const bool on = a.name == std::string(c.name);
            EXPECT_EQ(a.on, on) << c.name << ": alarm " << a.name << " " << a.text;
            EXPECT_TRUE(contains(m, std::string("\nvantra_control_alarm{name=\"") + a.name +
                                        "\"} " + (on ? "1" : "0") + "\n"))
                << c.name << "\n"
                << m;
            if (on) {
                EXPECT_TRUE(contains(a.text, c.text)) << a.text;
                EXPECT_TRUE(contains(s, std::string("{\"name\":\"") + a.name + "\",\"on\":true"))
                    << s;
            }
        }
    }
}

// The states read as sentences that agree with each other, from a board
// that knows nothing to one whose PLC went away.
TEST(MonitorStatus, TheStatesReadAsSentencesThatAgree) {
    const struct {
        const char* what;
        std::function<void(monitor::Board&)> happened;
        const char *plc, *forecast, *period;
    } cases[] = {
        {"nothing yet", [](monitor::Board&) {}, "PLC not reached yet", "no forecast read yet",
         "no period yet"},
        {"no PLC, a period without a forecast",
         [](monitor::Board& b) {
             b.period(period(39600.0, "stale-forecast,persistence,disconnected"));
         },
         "PLC not reached yet", "no forecast read: the measured inputs are held",
         "last period at 11:00:00: stale-forecast persistence disconnected"},
        {"running",
         [](monitor::Board& b) {
             b.connection(true);
             b.forecast_read(39600.0);
             b.period(period(39600.0, "ok", 0.005));
         },
         "PLC connected", "forecast read at 11:00:00", "last period at 11:00:00: ok"},
        {"the PLC gone",
         [](monitor::Board& b) {
             b.connection(true);
             b.forecast_read(39600.0);
             b.period(period(39600.0, "ok", 0.005));
             b.sample({39610.0, 0.005, 220.0, 900.0});
             b.connection(false);
             b.period(period(39660.0, "disconnected"));
         },
         "PLC not answering since 11:00:10", "forecast read at 11:00:00",
         "last period at 11:01:00: disconnected"},
    };
    for (const auto& c : cases) {
        monitor::Board board("v");
        c.happened(board);
        const monitor::View v = board.copy();
        const monitor::Sayings s = monitor::sayings(v);
        EXPECT_EQ(s.plc, c.plc) << c.what;
        EXPECT_EQ(s.forecast, c.forecast) << c.what;
        EXPECT_EQ(s.period, c.period) << c.what;
        EXPECT_TRUE(contains(monitor::status_json(v), std::string("\"plc\":\"") + c.plc + "\""));
    }
}

// Lines said on standard error as the page lists them: without the
// program's name, at the controller's time when the line names it.
TEST(MonitorSaid, ALineAtTheTimeItNames) {
    const struct {
        const char* line;
        double time;  // NaN: the board's latest
        const char* text;
    } cases[] = {
        {"vantra-control: 11:00:10 (39610.0 s): the PLC refuses the setpoint: Illegal data value",
         39610.0, "the PLC refuses the setpoint: Illegal data value"},
        {"vantra-control: cannot reach the PLC: 127.0.0.1:1502: Connection refused", kMissing,
         "cannot reach the PLC: 127.0.0.1:1502: Connection refused"},
        {"vantra-control: connected again", kMissing, "connected again"},
        {"11:00 (5 s) is no time prefix", kMissing, "11:00 (5 s) is no time prefix"},
    };
    for (const auto& c : cases) {
        const monitor::Message m = monitor::said_line(c.line);
        EXPECT_EQ(m.text, c.text);
        if (std::isnan(c.time)) {
            EXPECT_TRUE(std::isnan(m.time)) << c.line;
        } else {
            EXPECT_EQ(m.time, c.time) << c.line;
        }
    }
    // Without a time of its own, a message takes the latest the board knows.
    monitor::Board board("v");
    board.sample({39620.0, 0.005, 220.0, 900.0});
    board.message(kMissing, "connected again");
    EXPECT_EQ(board.copy().messages.back().time, 39620.0);
}

// A clock that steps (the PLC's set back or forward, midnight) leaves one
// series of increasing times: rows from a stretch before a step back are
// dropped from its time on, a step forward leaves a gap.
TEST(MonitorHistory, AClockThatStepsLeavesOneSeriesOfIncreasingTimes) {
    const struct {
        const char* what;
        double step;  // from 40500 to 40500 + step at the 61st sample
        std::size_t samples, periods;
        double first;  // the history's first sample after
    } cases[] = {
        // 39900..39900 kept before 39907.5, then 61 from it.
        {"back 10 minutes", -592.5, 1 + 61, 1 + 10, 39900.0},
        {"forward 10 minutes", 600.0, 61 + 61, 11 + 10, 39900.0},
        {"midnight", -40500.0 + 7.5, 61, 10, 7.5},
        // A few seconds is jitter: placed, nothing dropped.
        {"back 5 s", -5.0, 61 + 61, 11 + 10, 39900.0},
    };
    for (const auto& c : cases) {
        monitor::Board board("v");
        board.connection(true);
        double t = 39900.0;
        for (int k = 0; k < 61; ++k, t += 10.0) {
            board.sample({t, 0.005, 220.0, 900.0});
            if (k % 6 == 0) {
                monitor::Period p = period(t, "ok", 0.005);
                p.outlet_estimated = 220.0;
                board.period(p);
            }
        }
        t = 40500.0 + c.step;
        for (int k = 0; k < 61; ++k, t += 10.0) {
            board.sample({t, 0.005, 220.0, 900.0});
            if (k % 6 == 5) board.period(period(t, "ok", 0.005));
        }
        const monitor::View v = board.copy(monitor::kHistoryMinutes);
        EXPECT_EQ(v.samples.size(), c.samples) << c.what;
        EXPECT_EQ(v.periods.size(), c.periods) << c.what;
        if (v.samples.empty()) continue;
        EXPECT_EQ(v.samples.front().time, c.first) << c.what;
        for (std::size_t k = 1; k < v.samples.size(); ++k)
            EXPECT_LT(v.samples[k - 1].time, v.samples[k].time) << c.what << " at " << k;
        for (std::size_t k = 1; k < v.periods.size(); ++k)
            EXPECT_LT(v.periods[k - 1].time, v.periods[k].time) << c.what << " at " << k;
        // Nothing shown is from the clock's future.
        EXPECT_EQ(v.sample.time, v.samples.back().time) << c.what;
        EXPECT_FALSE(v.estimated.time > v.sample.time) << c.what;
        EXPECT_FALSE(v.setpoint_time > v.sample.time) << c.what;
    }
}

// The history read back at a start: where the live rows would have gone,
// as much as the board keeps, and a step back in the logs as live; the last
// values, alarms and counters are the run's own.
TEST(MonitorHistory, RowsReadBackBeforeTheFirstLiveOnes) {
    monitor::Limits limits;
    limits.samples = 8;
    monitor::Board board("v", limits);
    std::vector<monitor::Sample> samples;
    std::vector<monitor::Period> periods;
    for (double t = 39000.0; t < 39200.0; t += 10.0) samples.push_back({t, 0.005, 150.0, 900.0});
    // The PLC's clock set back in the log: the rows from 39150 on, of the
    // stretch before, are not history.
    samples.push_back({39150.0, 0.005, 150.0, 900.0});
    for (double t = 38940.0; t < 39200.0; t += 60.0) periods.push_back(period(t, "ok", 0.005));
    board.restore(samples, periods);
    monitor::View v = board.copy(monitor::kHistoryMinutes);
    const std::string h = monitor::history_json(v);
    EXPECT_TRUE(
        contains(h, "\"samples\":{\"time\":[39080,39090,39100,39110,39120,39130,39140,39150]"))
        << h;
    EXPECT_TRUE(contains(h, "\"periods\":{\"time\":[38940,39000,39060,39120,39180]")) << h;
    EXPECT_TRUE(std::isnan(v.sample.time));
    EXPECT_TRUE(v.counters.periods.empty());
    EXPECT_FALSE(monitor::alarms(v)[0].on) << "an outlet of 150 read back is no alarm";
    board.connection(true);
    board.sample({39160.0, 0.005, 219.0, 900.0});
    v = board.copy(monitor::kHistoryMinutes);
    EXPECT_EQ(v.samples.front().time, 39090.0);
    EXPECT_EQ(v.samples.back().time, 39160.0);
    EXPECT_EQ(v.samples.size(), 8u);
    EXPECT_EQ(v.sample.outlet, 219.0);
}

// What the program says before it knows any time (its address, the rows
// read back) is timed at the first it comes to know, not shown without one.
TEST(MonitorSaid, ALineSaidBeforeAnyTimeTakesTheFirstKnown) {
    for (const bool by_sample : {true, false}) {
        monitor::Board board("v");
        board.message(kMissing, "the view on http://127.0.0.1:8080/");
        EXPECT_TRUE(std::isnan(board.copy().messages.back().time));
        if (by_sample) {
            board.sample({39610.0, 0.005, 220.0, 900.0});
        } else {
            board.period(period(39610.0, "disconnected"));
        }
        board.message(39615.0, "later");
        const monitor::View v = board.copy();
        EXPECT_EQ(v.messages.front().time, 39610.0) << by_sample;
        EXPECT_FALSE(contains(monitor::status_json(v), "\"time\":null,\"text\""));
    }
}

// While the PLC is gone its last sample is no measurement of now: the
// sample gauges leave /metrics (Prometheus marks them stale), the Unix time
// of the last sample stays for an age; what was written or estimated stays.
TEST(MonitorMetrics, TheSampleGaugesLeaveWhileThePlcIsGone) {
    monitor::Board board("v");
    EXPECT_TRUE(contains(monitor::metrics_text(board.copy()),
                         "\nvantra_control_last_sample_timestamp_seconds NaN\n"));
    board.connection(true);
    const double before = static_cast<double>(std::time(nullptr));
    board.sample({39600.0, 0.005, 219.96, 850.0});
    const double after = static_cast<double>(std::time(nullptr)) + 1.0;
    board.period(period(39600.0, "ok", 0.005));
    const auto stamp = [](const std::string& m) {
        const std::string name = "\nvantra_control_last_sample_timestamp_seconds ";
        const auto at = m.find(name);
        return at == std::string::npos ? kMissing
                                       : std::strtod(m.c_str() + at + name.size(), nullptr);
    };
    const char* samples[] = {"\nvantra_control_outlet_celsius ",
                             "\nvantra_control_flow_cubic_meters_per_second ",
                             "\nvantra_control_irradiance_watts_per_square_meter "};
    std::string up = monitor::metrics_text(board.copy());
    for (const char* g : samples) EXPECT_TRUE(contains(up, g)) << g;
    const double t = stamp(up);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    board.connection(false);
    board.period(period(39660.0, "disconnected"));
    const std::string gone = monitor::metrics_text(board.copy());
    for (const char* g : samples) EXPECT_FALSE(contains(gone, g)) << g << "\n" << gone;
    EXPECT_EQ(stamp(gone), t);
    EXPECT_TRUE(contains(gone, "\nvantra_control_setpoint_cubic_meters_per_second 0.005\n"));
    EXPECT_TRUE(contains(gone, "\nvantra_control_plc_up 0\n"));
}

}  // namespace
