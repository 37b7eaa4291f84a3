// The view's board and its texts: what the loop publishes is what the API
// and the metrics say, within the bounds the board keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "monitor/board.hpp"
#include "monitor/render.hpp"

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
          "\"status\":null", "\"plc_connected\":false", "\"forecast\":\"ok\"",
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

TEST(MonitorHistory, MinutesAsked) {
    const struct {
        const char* text;
        bool ok;
        double minutes;
    } cases[] = {
        {nullptr, true, monitor::kDefaultMinutes},
        {"30", true, 30.0},
        {"0.5", true, 0.5},
        {"720", true, 720.0},
        {"721", false, 0},
        {"0", false, 0},
        {"-5", false, 0},
        {"", false, 0},
        {"10x", false, 0},
        {"nan", false, 0},
    };
    for (const auto& c : cases) {
        double m = -1.0;
        EXPECT_EQ(monitor::parse_minutes(c.text, m), c.ok) << (c.text ? c.text : "(none)");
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

}  // namespace
