// What vantra-control tells its view: --http on the command line, the
// period lines as the board holds them, and the outlet a plan predicts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "files/start_up.hpp"
#include "files/warm_start.hpp"
#include "monitor/render.hpp"
#include "support/files.hpp"
#include "vantra-control/options.hpp"
#include "vantra-control/view.hpp"

namespace {

TEST(ControlViewOptions, HttpAddressAndPort) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        // Address and port are compared only for accepted rows, so the refused ones carry fillers.
        const char* address;
        int port;
    } cases[] = {
        {{"--plant", "h"}, true, "127.0.0.1", 0},
        {{"--plant", "h", "--http", "8080"}, true, "127.0.0.1", 8080},
        {{"--plant", "h", "--http", "0"}, true, "127.0.0.1", 0},
        {{"--plant", "h", "--http=0.0.0.0:80"}, true, "0.0.0.0", 80},
        {{"--plant", "h", "--http", "[::1]:9100"}, true, "::1", 9100},
        {{"--plant", "h", "--http", "65536"}, false, "", 0},
        {{"--plant", "h", "--http", "-1"}, false, "", 0},
        {{"--plant", "h", "--http", "web"}, false, "", 0},
        {{"--plant", "h", "--http", ":80"}, false, "", 0},
        {{"--plant", "h", "--http", "[::1]"}, false, "", 0},
        {{"--plant", "h", "--http", "127.0.0.1:"}, false, "", 0},
        {{"--plant", "h", "--http"}, false, "", 0},
    };
    for (const auto& c : cases) {
        control::Options o;
        std::string error;
        const bool ok = control::parse_options(c.args, o, error);
        EXPECT_EQ(ok, c.ok) << c.args.back() << ": " << error;
        if (!ok) {
            // The message must name the option at fault, whichever way its value was wrong.
            EXPECT_NE(error.find("--http"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(o.http, c.args.size() > 2) << c.args.back();
        EXPECT_EQ(o.http_address, c.address);
        EXPECT_EQ(o.http_port, c.port);
    }
}

// The list is split at commas and keeps its order. An empty list, an empty item as in a,,b, or a
// name with a space refuses the whole command line, as does --http-host without --http.
TEST(ControlViewOptions, HostNamesTheViewAnswersTo) {
    const struct {
        std::vector<std::string> args;
        const char* error;  // none when accepted
        std::vector<std::string> names;
    } cases[] = {
        {{"--http", "8080", "--http-host", "scada"}, nullptr, {"scada"}},
        {{"--http", "8080", "--http-host=scada.plant,view-7"}, nullptr, {"scada.plant", "view-7"}},
        {{"--http-host", "scada"}, "--http-host names the view of --http", {}},
        {{"--http", "8080", "--http-host", "a,,b"}, "host names separated by commas", {}},
        {{"--http", "8080", "--http-host", "evil example"}, "host names separated by commas", {}},
        {{"--http", "8080", "--http-host", ""}, "host names separated by commas", {}},
    };
    for (const auto& c : cases) {
        // The plant comes first in every case, so a refusal can't come from its absence.
        std::vector<std::string> args = {"--plant", "h"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        control::Options o;
        std::string error;
        EXPECT_EQ(control::parse_options(args, o, error), c.error == nullptr) << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(o.http_hosts, c.names);
        }
    }
}

// The bias shown is the first of the three entries, the compute time is the sum of estimate and
// plan, 0.25 + 0.5 = 0.75, and the status words are joined by commas. In a default line the unset
// numbers come out as NaN and the empty status as ok.
TEST(ControlView, APeriodLineAsTheBoardHoldsIt) {
    control::PeriodLine line;
    line.time = 39660.0;
    line.setpoint = 0.0055;
    line.outlet = 219.0;
    line.bias = {-80.0, 0.0, 0.0};
    line.rms = 0.3;
    line.estimate_seconds = 0.25;
    line.plan_seconds = 0.5;
    line.status = {"stale-forecast", "persistence"};
    const monitor::Period p = control::view_period(line);
    EXPECT_EQ(p.time, 39660.0);
    EXPECT_EQ(p.setpoint, 0.0055);
    EXPECT_EQ(p.irradiance_bias, -80.0);
    EXPECT_EQ(p.compute_seconds, 0.75);
    EXPECT_EQ(p.status, "stale-forecast,persistence");
    // The line of a period that wrote nothing and computed nothing.
    const monitor::Period none = control::view_period(control::PeriodLine{});
    EXPECT_TRUE(std::isnan(none.setpoint));
    EXPECT_TRUE(std::isnan(none.compute_seconds));
    EXPECT_EQ(none.status, "ok");
    // A reading the controller does not believe is missing in the view.
    const monitor::Sample s =
        control::view_sample(39670.0, {39670.0, 0.005, 900.0, 850.0, 25, 150});
    EXPECT_TRUE(std::isnan(s.outlet));
    EXPECT_EQ(s.irradiance, 850.0);
}

// The prediction against the estimator's own carrying of a state under the
// same flow and inputs: it starts at the estimate, with its bias, on the
// plan's times.
TEST(ControlView, ThePredictedOutletFollowsTheModelFromTheEstimate) {
    const std::string dir = VANTRA_EXAMPLE_DIR;
    opt::FilePtr pv = opt::open_existing(dir + "/pv.txt");
    control::PeriodInput in;
    std::string bad;
    ASSERT_TRUE(opt::read_parameter_values(pv.get(), "pv.txt", in.P, bad)) << bad;
    std::string error;
    ASSERT_TRUE(control::read_forecast(dir + "/extinp.txt", in.forecast, error)) << error;
    // Starting 600 s into the forecast leaves earlier rows in it, so the prediction has to find
    // its place by time and not begin at the first row.
    const double now = in.forecast.front().time + 600.0;
    auto out = std::make_unique<control::PeriodOutput>();
    EXPECT_TRUE(control::predict_outlet(in, *out).empty());  // no plan
    control::Estimate e;
    e.time = now;
    e.temps.fill(200.0);
    e.bias = {-200.0, 0.0, 0.0};
    out->state = e;
    out->planned = true;
    out->plan.timed = true;
    // Plan times are one minute apart, so index k of the prediction is also k minutes after the
    // estimate.
    for (int k = 0; k < engine::kTimePoints; ++k) out->plan.times[k] = now + 60.0 * k;
    out->plan.flows.fill(0.005);

    const std::vector<double> outlet = control::predict_outlet(in, *out);
    // A wrong size ends the test here, before the indexing below could run past the end.
    ASSERT_EQ(outlet.size(), static_cast<std::size_t>(engine::kTimePoints));
    EXPECT_EQ(outlet[0], 200.0);
    std::vector<estimator::LogRow> rows;
    for (const auto& f : in.forecast) {
        // Rows before the estimate are dropped. The flow equals the plan's 0.005, so both
        // calculations see the same input; the third value, the outlet, is only a filler.
        if (f.time >= now) rows.push_back({f.time, 0.005, 0.0, f.irradiance, f.ambient, f.inlet});
    }
    for (int k : {5, 10, 20}) {
        const control::Estimate x = control::carry_forward(in.P, e, rows, now + 60.0 * k);
        // The last temperature of the carried state is the outlet. The two calculations need to
        // agree only within 0.5, not exactly.
        EXPECT_NEAR(outlet[k], x.temps[engine::kTemps - 1], 0.5) << k << " min";
    }
}

}  // namespace

namespace {

// Rows are 10 s apart and the end is excluded, so 39000 to 39300 gives 30 rows and adjoining
// ranges share none. The outlet climbs from 200 by 0.1 a row.
std::string plant_rows(double from, double to) {
    std::string text;
    char line[96];
    for (double t = from; t < to; t += 10.0) {
        std::snprintf(line, sizeof line, "%.3f 0.005 %.4f 850.000 25.0000 150.0000\n", t,
                      200.0 + (t - from) / 100.0);
        text += line;
    }
    return text;
}

// One line a minute with the end excluded, then an empty period at the fixed time 39900. From
// 39300 to 39900 that makes 10 + 1 = 11 lines; another end would put the last line out of step.
std::string control_rows(double from, double to) {
    std::string text;
    for (double t = from; t < to; t += 60.0) {
        control::PeriodLine line;
        line.time = t;
        line.setpoint = 0.0055;
        line.outlet = 219.0;
        line.bias = {-80.0, 0.0, 0.0};
        line.status = {"stale-forecast", "persistence"};
        text += control::format_line(line) + "\n";
    }
    control::PeriodLine none;  // a period that wrote nothing
    none.time = 39900.0;
    return text + control::format_line(none) + "\n";
}

}  // namespace

// A restart keeps the trends: the view starts from the ends of plant.log
// (after its rotated plant.log.1) and control.log, a half-written last line
// left out; logs of another day are not its history.
TEST(ControlView, TheHistoryStartsFromTheLogs) {
    const struct {
        const char* what;
        double hours_ago;  // when the logs were last written
        // The samples are 30 from the rotated log, 60 from the current one and its whole row at
        // 39900; the cut row at 39910 isn't counted.
        std::size_t samples, periods;
    } cases[] = {
        {"written a minute ago", 1.0 / 60.0, 30 + 60 + 1, 11},
        {"written yesterday", 13.0, 0, 0},
    };
    for (const auto& c : cases) {
        const testing_support::ScratchDir dir;
        testing_support::spit(dir / "plant.log.1", plant_rows(39000.0, 39300.0));
        testing_support::spit(dir / "plant.log",
                              plant_rows(39300.0, 39900.0) +
                                  "39900.000 0.005 219.0 850.000 25.0000 150.0000\n"
                                  "39910.000 0.00");
        testing_support::spit(dir / "control.log", control_rows(39300.0, 39900.0));
        const auto then = std::filesystem::file_time_type::clock::now() -
                          std::chrono::seconds(static_cast<long>(c.hours_ago * 3600.0));
        // The times are set after all the writing, since a write would renew them. Both cases have
        // the same contents, so only the file age can make the difference.
        for (const char* f : {"plant.log.1", "plant.log", "control.log"})
            std::filesystem::last_write_time(dir / f, then);
        monitor::Board board("v");
        std::vector<std::string> notes;
        control::view_read_back(dir.path().string(), board, notes);
        const monitor::View v = board.copy(monitor::kHistoryMinutes);
        EXPECT_EQ(v.samples.size(), c.samples) << c.what;
        EXPECT_EQ(v.periods.size(), c.periods) << c.what;
        // Even when the logs are passed over, a note must say something; this also guards
        // notes.back() below.
        ASSERT_FALSE(notes.empty()) << c.what;
        // With no samples, front() and back() would be undefined.
        if (c.samples == 0) continue;
        EXPECT_EQ(v.samples.front().time, 39000.0);
        EXPECT_EQ(v.samples.back().time, 39900.0);
        // The ramp ends at 205.9, so 219.0 can only come from the last whole row.
        EXPECT_EQ(v.samples.back().outlet, 219.0);
        EXPECT_EQ(v.periods.front().setpoint, 0.0055);
        EXPECT_EQ(v.periods.front().irradiance_bias, -80.0);
        EXPECT_EQ(v.periods.front().status, "stale-forecast,persistence");
        EXPECT_TRUE(std::isnan(v.periods.back().setpoint));
        EXPECT_NE(notes.back().find("91 samples of plant.log and 11 periods"), std::string::npos)
            << notes.back();
    }
}
