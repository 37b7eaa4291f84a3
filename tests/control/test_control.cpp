// The controller's pieces, and its loop against a made-up PLC.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "estimator/estimator.hpp"
#include "fieldbus/register_map.hpp"
#include "files/fatal_error.hpp"
#include "files/warm_start.hpp"
#include "monitor/board.hpp"
#include "monitor/render.hpp"
#include "monitor/said.hpp"
#include "support/fake_plc.hpp"
#include "support/files.hpp"
#include "vantra-control/bus_modbus.hpp"
#include "vantra-control/forecast.hpp"
#include "vantra-control/log_files.hpp"
#include "vantra-control/loop.hpp"
#include "vantra-control/measurement.hpp"
#include "vantra-control/options.hpp"
#include "vantra-control/period.hpp"
#include "vantra-control/plant_clock.hpp"
#include "vantra-control/plant_log.hpp"
#include "vantra-control/text.hpp"

namespace {

using control::Measurement;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::spit;
namespace fs = std::filesystem;

const double kNaN = std::nan("");
const double kInf = HUGE_VAL;

control::Parameters example_parameters() {
    opt::FilePtr f = opt::open_existing(std::string(VANTRA_EXAMPLE_DIR) + "/pv.txt");
    control::Parameters P{};
    double v = 0.0;
    for (double& p : P) {
        EXPECT_EQ(std::fscanf(f.get(), "%lf", &v), 1);
        p = v;
    }
    return P;
}

std::vector<control::ForecastRow> example_forecast() {
    std::vector<control::ForecastRow> rows;
    std::string error;
    EXPECT_TRUE(
        control::read_forecast(std::string(VANTRA_EXAMPLE_DIR) + "/extinp.txt", rows, error))
        << error;
    return rows;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ---- measurements ---------------------------------------------------------------

TEST(ControlPlausible, EachReadingAgainstWhatALoopCanShow) {
    const Measurement good{39600, 0.004, 220, 900, 25, 150};
    const struct {
        const char* what;
        Measurement m;
        control::Plausible expected;
    } cases[] = {
        {"all good", good, {true, true, true, true, true}},
        {"outlet nan", {39600, 0.004, kNaN, 900, 25, 150}, {true, false, true, true, true}},
        {"outlet 451", {39600, 0.004, 451, 900, 25, 150}, {true, false, true, true, true}},
        {"outlet -51", {39600, 0.004, -51, 900, 25, 150}, {true, false, true, true, true}},
        {"outlet 450", {39600, 0.004, 450, 900, 25, 150}, {true, true, true, true, true}},
        {"flow 0", {39600, 0.0, 220, 900, 25, 150}, {false, true, true, true, true}},
        {"flow inf", {39600, kInf, 220, 900, 25, 150}, {false, true, true, true, true}},
        {"flow 1e30", {39600, 1e30, 220, 900, 25, 150}, {false, true, true, true, true}},
        {"flow 1e-40", {39600, 1e-40, 220, 900, 25, 150}, {false, true, true, true, true}},
        {"flow 0.0019998", {39600, 0.0019998, 220, 900, 25, 150}, {true, true, true, true, true}},
        {"flow 0.05", {39600, 0.05, 220, 900, 25, 150}, {true, true, true, true, true}},
        {"irradiance 1601", {39600, 0.004, 220, 1601, 25, 150}, {true, true, false, true, true}},
        {"irradiance -50", {39600, 0.004, 220, -50, 25, 150}, {true, true, true, true, true}},
        {"ambient -61", {39600, 0.004, 220, 900, -61, 150}, {true, true, true, false, true}},
        {"inlet 3276.7", {39600, 0.004, 220, 900, 25, 3276.7}, {true, true, true, true, false}},
        {"inlet -inf", {39600, 0.004, 220, 900, 25, -kInf}, {true, true, true, true, false}},
    };
    for (const auto& c : cases) {
        const control::Plausible p = control::plausible(c.m);
        EXPECT_EQ(p.flow, c.expected.flow) << c.what;
        EXPECT_EQ(p.outlet, c.expected.outlet) << c.what;
        EXPECT_EQ(p.irradiance, c.expected.irradiance) << c.what;
        EXPECT_EQ(p.ambient, c.expected.ambient) << c.what;
        EXPECT_EQ(p.inlet, c.expected.inlet) << c.what;
    }
}

// ---- the plant log ----------------------------------------------------------------

TEST(ControlPlantLog, HoldsMissingInputsAndLogsAMissingOutletAsNan) {
    ScratchDir dir;
    std::vector<std::string> notes;
    {
        control::PlantLog log((dir / "plant.log").string(), 300.0);
        log.open(notes);
        std::string note;
        // Nothing to hold yet: no row.
        EXPECT_FALSE(log.add(10.0, {10, 0.004, 220, kNaN, 25, 150}, note));
        EXPECT_FALSE(note.empty());
        EXPECT_TRUE(log.add(20.0, {20, 0.004, 220, 900, 25, 150}, note));
        EXPECT_TRUE(log.add(30.0, {30, -1.0, kNaN, 2000, kNaN, 151}, note));
        EXPECT_FALSE(log.add(25.0 + 5.0, {30, 0.004, 220, 900, 25, 150}, note)) << "same time";
        ASSERT_EQ(log.rows().size(), 2u);
        const auto& r = log.rows().back();
        EXPECT_EQ(r.flow, 0.004);
        EXPECT_TRUE(std::isnan(r.outlet));
        EXPECT_EQ(r.irradiance, 900.0);
        EXPECT_EQ(r.ambient, 25.0);
        EXPECT_EQ(r.inlet, 151.0);
    }
    std::vector<estimator::LogRow> back;
    estimator::read_log((dir / "plant.log").string(), back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(std::isnan(back[1].outlet));
    EXPECT_EQ(back[1].inlet, 151.0);
}

TEST(ControlPlantLog, ReadsItsEndBackAndCutsAHalfWrittenLine) {
    ScratchDir dir;
    const fs::path path = dir / "plant.log";
    std::string text;
    for (int k = 0; k < 100; ++k) {
        text += std::to_string(39000 + 10 * k) + " 0.004 220.5 900 25 150\n";
    }
    spit(path, text + "39999 0.00");
    std::vector<std::string> notes;
    control::PlantLog log(path.string(), 300.0);
    log.open(notes);
    // Only what the window needs: 300 s of rows at 10 s.
    ASSERT_EQ(log.rows().size(), 31u);
    EXPECT_EQ(log.rows().back().time, 39990.0);
    EXPECT_EQ(slurp(path), text) << "the incomplete line is cut from the file";
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("incomplete"), std::string::npos) << notes[0];
    std::string note;
    EXPECT_TRUE(log.add(40000.0, {0, 0.005, 221, 901, 25, 150}, note));
    std::vector<estimator::LogRow> back;
    estimator::read_log(path.string(), back);
    EXPECT_EQ(back.size(), 101u);
}

TEST(ControlPlantLog, RowsBeforeAClockRestartAreNotReadBack) {
    ScratchDir dir;
    const fs::path path = dir / "plant.log";
    spit(path,
         "86390 0.004 220 900 25 150\n"
         "86400 0.004 220 900 25 150\n"
         "10 0.004 221 900 25 150\n"
         "20 0.005 nan 900 25 150\n");
    std::vector<std::string> notes;
    control::PlantLog log(path.string(), 300.0);
    log.open(notes);
    ASSERT_EQ(log.rows().size(), 2u);
    EXPECT_EQ(log.rows().front().time, 10.0);
}

TEST(ControlPlantLog, AfterARotationTheRenamedFilesLastRowsAreReadBack) {
    ScratchDir dir;
    std::string before;
    for (int t = 39000; t < 39300; t += 10) before += std::to_string(t) + " 0.004 220 900 25 150\n";
    spit(dir / "plant.log.1", before);
    spit(dir / "plant.log", "39300 0.004 221 900 25 150\n39310 0.004 222 900 25 150\n");
    std::vector<std::string> notes;
    control::PlantLog log((dir / "plant.log").string(), 300.0);
    log.open(notes);
    ASSERT_EQ(log.rows().size(), 31u);
    EXPECT_EQ(log.rows().front().time, 39010.0);
    EXPECT_EQ(log.rows().back().time, 39310.0);
    EXPECT_EQ(log.rows().back().outlet, 222.0);
    EXPECT_EQ(slurp(dir / "plant.log.1"), before) << "the renamed file is only read";
}

TEST(ControlPlantLog, AMalformedLogIsReportedAndNotUsed) {
    ScratchDir dir;
    spit(dir / "plant.log", "10 0.004 220 900 25 150\n20 0.004 abc 900 25 150\n");
    std::vector<std::string> notes;
    control::PlantLog log((dir / "plant.log").string(), 300.0);
    log.open(notes);
    EXPECT_TRUE(log.rows().empty());
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("line 2"), std::string::npos) << notes[0];
}

TEST(ControlPlantLog, AnUnfinishedLineLongerThanTheTailReadIsCutToo) {
    ScratchDir dir;
    const fs::path path = dir / "plant.log";
    const std::string rows = "39000 0.004 220.5 900 25 150\n39010 0.004 220.5 900 25 150\n";
    spit(path, rows + "39020 0.00" + std::string(1500000, '4'));
    std::vector<std::string> notes;
    control::PlantLog log(path.string(), 300.0);
    log.open(notes);
    EXPECT_EQ(slurp(path), rows);
    ASSERT_EQ(log.rows().size(), 2u);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("incomplete (1500010 bytes, '39020 0.00444"), std::string::npos)
        << notes[0];
}

TEST(ControlPlantLog, ARowWrittenInPartIsCutBeforeTheNext) {
    ScratchDir dir;
    const fs::path path = dir / "plant.log";
    std::vector<std::string> notes;
    control::PlantLog log(path.string(), 300.0);
    log.open(notes);
    std::string note;
    // Rows enough that the limit leaves room for the captured messages.
    for (int k = 0; k < 50; ++k) {
        ASSERT_TRUE(log.add(39600.0 + k, {0, 0.004, 220, 900, 25, 150}, note));
    }
    const std::string first = slurp(path);
    {
        // Room for 10 more bytes: the next row goes out in part, as on a
        // full file system.
        testing_support::FileSizeLimit full(first.size() + 10);
        testing::internal::CaptureStderr();
        log.add(39710.0, {0, 0.004, 221, 900, 25, 150}, note);
        log.add(39720.0, {0, 0.004, 222, 900, 25, 150}, note);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("plant.log: cannot write"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "told once: " << err;
        EXPECT_EQ(slurp(path), first) << "the part written is cut off";
    }
    ASSERT_TRUE(log.add(39730.0, {0, 0.004, 223, 900, 25, 150}, note));
    std::vector<estimator::LogRow> back;
    estimator::read_log(path.string(), back);
    ASSERT_EQ(back.size(), 51u) << slurp(path);
    EXPECT_EQ(back.back().time, 39730.0);
    EXPECT_EQ(back.back().outlet, 223.0);
}

TEST(ControlLogs, AFileRemovedWhileRunningIsCreatedAgainWhereItCanBe) {
    const struct {
        const char* what;
        bool whole_folder;
    } cases[] = {{"the file alone", false}, {"the folder", true}};
    for (const auto& c : cases) {
        ScratchDir dir;
        const fs::path folder = dir / "loop";
        fs::create_directory(folder);
        const fs::path path = folder / "control.log";
        control::LineFile file(path.string());
        file.open();
        EXPECT_TRUE(file.append("one"));
        if (c.whole_folder) {
            fs::remove_all(folder);
        } else {
            fs::remove(path);
        }
        testing::internal::CaptureStderr();
        const bool two = file.append("two");
        const bool three = file.append("three");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("control.log: removed while running"), std::string::npos) << c.what;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what << ": said once: " << err;
        EXPECT_EQ(two, !c.whole_folder) << c.what;
        EXPECT_EQ(three, !c.whole_folder) << c.what;
        if (c.whole_folder) {
            EXPECT_NE(err.find("cannot be created again"), std::string::npos) << err;
        } else {
            EXPECT_EQ(slurp(path), "two\nthree\n") << c.what;
        }
    }
}

TEST(ControlLogs, ARenamedFileIsContinuedAtItsPathInANewFile) {
    // logrotate renames the log, and with `create` puts an empty file at the
    // path; with `nocreate` the path stays free until the next line.
    for (const bool created : {false, true}) {
        ScratchDir dir;
        const fs::path path = dir / "control.log";
        control::LineFile file(path.string());
        file.open();
        EXPECT_TRUE(file.append("one"));
        fs::rename(path, dir / "control.log.1");
        if (created) spit(path, "");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(file.append("two"));
        EXPECT_TRUE(file.append("three"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a rotation is no fault";
        EXPECT_EQ(slurp(dir / "control.log.1"), "one\n") << created;
        EXPECT_EQ(slurp(path), "two\nthree\n") << created;
    }
}

TEST(ControlLogs, ASecondControllerOnTheFolderIsRefused) {
    ScratchDir dir;
    control::FolderLock first, second;
    first.acquire(dir.path().string());
    try {
        second.acquire(dir.path().string());
        ADD_FAILURE() << "the folder taken twice";
    } catch (const report::FatalError& e) {
        EXPECT_EQ(std::string(e.what()), dir.path().string() +
                                             ": in use by another vantra-control (PID " +
                                             std::to_string(::getpid()) + ")");
    }
}

TEST(ControlPlantLog, RowsAndLinesOfAnyWidthEndWhole) {
    // A clock of 1e300 s is refused before it gets here; the file still never
    // holds a row cut short.
    ScratchDir dir;
    std::vector<std::string> notes;
    control::PlantLog log((dir / "plant.log").string(), 300.0);
    log.open(notes);
    std::string note;
    ASSERT_TRUE(log.add(1e300, {0, 0.004, 220, 900, 25, 150}, note));
    const std::string text = slurp(dir / "plant.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(" 150.0000\n"), std::string::npos) << text.size();
    control::PeriodLine line;
    line.time = -1e300;
    line.setpoint = 1e300;
    line.status = {"clock-implausible"};
    const std::string l = control::format_line(line);
    EXPECT_EQ(l.substr(l.size() - 18), " clock-implausible") << l.size();
}

// ---- the forecast -----------------------------------------------------------------

TEST(ControlForecast, FilesThatCannotBeUsed) {
    ScratchDir dir;
    const struct {
        const char* what;
        const char* text;  // null: no file
        const char* says;
    } cases[] = {
        {"missing", nullptr, "No such file"},
        {"empty", "", "empty"},
        {"half-written line", "39600 880 27 152\n39615 88", "half-written"},
        {"half-written row", "39600 880 27 152\n39615 881\n", "half-written"},
        {"not a number", "39600 880 27 152\n39615 88x1 27 152\n", "line 2"},
        {"nan", "39600 880 27 152\n39615 nan 27 152\n", "line 2"},
        {"time back", "39600 880 27 152\n39500 881 27 152\n", "not after"},
        // Finite, but no sky or loop gives them: never the last good forecast.
        {"irradiance 1e300", "39600 880 27 152\n39615 1e300 27 152\n", "line 2: irradiance"},
        {"ambient -100", "39600 880 -100 152\n39615 881 27 152\n", "line 1: ambient"},
        {"inlet 1e5", "39600 880 27 152\n39615 881 27 1e5\n", "line 2: inlet"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / "extinp.txt";
        fs::remove(path);
        if (c.text) spit(path, c.text);
        std::vector<control::ForecastRow> rows;
        std::string error;
        EXPECT_FALSE(control::read_forecast(path.string(), rows, error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find("extinp.txt"), std::string::npos) << c.what << ": " << error;
    }
    // Not files at all; a FIFO without a writer must not block the loop.
    const fs::path path = dir / "extinp.txt";
    fs::remove(path);
    fs::create_directory(path);
    std::vector<control::ForecastRow> rows;
    std::string error;
    EXPECT_FALSE(control::read_forecast(path.string(), rows, error));
    EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(control::read_forecast(path.string(), rows, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(ControlForecast, HorizonTableStartsAtNowInterpolated) {
    const auto forecast = example_forecast();
    auto field = std::make_unique<engine::Field>();
    const control::Inputs measured{500, 20, 140};
    // 39607.5 lies halfway between the rows at 39600 and 39615.
    EXPECT_EQ(control::horizon_table(forecast, 39607.5, measured, *field),
              control::InputSource::forecast);
    const auto at = [&](int c, int r) { return field->EXT[c * engine::kTableRows + r]; };
    EXPECT_EQ(at(0, 0), 39607.5);
    EXPECT_NEAR(at(1, 0), (880.89 + 881.56) / 2, 1e-9);
    EXPECT_EQ(at(0, 1), 39615.0);
    // Up to the first row at or past three hours on (50407.5).
    EXPECT_EQ(at(0, field->NEXT - 1), 50415.0);
    // Past the day's end the forecast does not reach: persistence.
    EXPECT_EQ(control::horizon_table(forecast, 50500.0, measured, *field),
              control::InputSource::persistence);
    EXPECT_EQ(field->NEXT, 3);
    EXPECT_EQ(at(0, 0), 50500.0);
    EXPECT_EQ(at(1, 2), 500.0);
    EXPECT_EQ(at(3, 1), 140.0);
    // Nothing at all: persistence too.
    EXPECT_EQ(control::horizon_table({}, 100.0, measured, *field),
              control::InputSource::persistence);
}

TEST(ControlForecast, AtMost1030Rows) {
    std::vector<control::ForecastRow> dense;
    for (int k = 0; k < 20000; ++k) dense.push_back({k * 1.0, 900, 25, 150});
    auto field = std::make_unique<engine::Field>();
    control::horizon_table(dense, 100.5, {0, 0, 0}, *field);
    EXPECT_EQ(field->NEXT, engine::kTableRows);
}

TEST(ControlForecast, CorrectedByTheMeasurementFadingBack) {
    // A forecast of one row an hour: the fade needs rows of its own.
    const auto forecast = [](double irradiance) {
        std::vector<control::ForecastRow> f;
        for (int k = 0; k <= 4; ++k) f.push_back({3600.0 * k, irradiance, 20.0, 150.0});
        return f;
    };
    const double fade = control::kForecastFade, e1 = std::exp(-1.0);
    const struct {
        const char* what;
        double forecast, measured, age;  // W/m2, W/m2, s before the plan's start
        double at_start, one_fade_on;    // the irradiance planned on
    } cases[] = {
        {"a cloud: the share", 800, 400, 0, 400, 800 * (1 - 0.5 * e1)},
        {"a clearer sky", 800, 1000, 0, 1000, 800 * (1 + 0.25 * e1)},
        {"a measurement one fade old", 800, 400, fade, 800 * (1 - 0.5 * e1),
         800 * (1 - 0.5 * e1 * e1)},
        {"night: the difference", 10, 30, 0, 30, 10 + 20 * e1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto field = std::make_unique<engine::Field>();
        const double now = 100.0;
        control::horizon_table(forecast(c.forecast), now, {c.measured, 22, 149}, *field);
        ASSERT_EQ(field->NEXT, 5);
        control::correct_by_measurement(*field, {c.measured, 22, 149}, now - c.age, fade);
        const auto at = [&](int col, int r) { return field->EXT[col * engine::kTableRows + r]; };
        ASSERT_EQ(field->NEXT, 13) << "eight rows for the fade";
        EXPECT_EQ(at(0, 0), now);
        EXPECT_NEAR(at(1, 0), c.at_start, 1e-9);
        int one = 0;
        while (at(0, one) < now + fade) ++one;
        EXPECT_EQ(at(0, one), now + fade);
        EXPECT_NEAR(at(1, one), c.one_fade_on, 1e-9);
        const double age = c.age / fade;
        EXPECT_NEAR(at(2, 0), 20 + 2 * std::exp(-age), 1e-9) << "ambient by the difference";
        EXPECT_NEAR(at(3, one), 150 - std::exp(-1 - age), 1e-9) << "inlet by the difference";
        // The hour's rows: back on the forecast.
        EXPECT_EQ(at(0, field->NEXT - 4), 3600.0);
        EXPECT_NEAR(at(1, field->NEXT - 4), c.forecast, 1e-3 * c.forecast);
        for (int r = 1; r < field->NEXT; ++r) EXPECT_GT(at(0, r), at(0, r - 1));
    }
    // A full table stays within its rows; no fade, no correction.
    std::vector<control::ForecastRow> dense;
    for (int k = 0; k < 20000; ++k) dense.push_back({k * 1.0, 900, 25, 150});
    auto field = std::make_unique<engine::Field>();
    control::horizon_table(dense, 100.5, {0, 0, 0}, *field);
    control::correct_by_measurement(*field, {450, 25, 150}, 100.5, fade);
    EXPECT_EQ(field->NEXT, engine::kTableRows);
    EXPECT_EQ(field->EXT[engine::kTableRows], 450.0);
    control::horizon_table(dense, 100.5, {0, 0, 0}, *field);
    control::correct_by_measurement(*field, {450, 25, 150}, 100.5, 0.0);
    EXPECT_EQ(field->EXT[engine::kTableRows], 900.0);
}

// Samples every 10 s; the forecast's irradiance is taken for wrong only
// once every sample for 180 s has been more than 300 W/m2 from the sensor's,
// and for right again the same way.
TEST(ControlForecast, ADisagreementIsBelievedOnlyWhenItLastsMinutes) {
    const double nan = std::nan("");
    struct Span {
        double from, until, forecast, measured;
    };
    const struct {
        const char* what;
        std::vector<Span> spans;
        std::vector<double> changes;  // the samples at which the flag changes
    } cases[] = {
        {"no sun forecast, 900 read", {{0, 400, 0, 900}}, {180}},
        {"300 W/m2 apart is within reason", {{0, 400, 600, 900}}, {}},
        {"one sample that agrees starts the count again",
         {{0, 100, 0, 900}, {110, 110, 900, 900}, {120, 290, 0, 900}},
         {}},
        {"a forecast that does not reach tells nothing",
         {{0, 100, 0, 900}, {110, 110, nan, 900}, {120, 290, 0, 900}},
         {}},
        {"cleared by 180 s of samples that agree",
         {{0, 200, 0, 900}, {210, 300, 0, 100}, {310, 310, 0, 900}, {320, 600, 0, 100}},
         {180, 500}},
        {"a clock gone back counts from there", {{100, 150, 0, 900}, {0, 200, 0, 900}}, {180}},
        // Under the forecast: a cloud's shadow, until it lasts longer than
        // clouds do.
        {"a 7-minute shadow is no wrong forecast", {{0, 420, 900, 300}}, {}},
        {"a shadow of 20 minutes is", {{0, 1300, 900, 300}, {1310, 1600, 900, 900}}, {1200, 1490}},
        {"a shadow that turns into more sun counts the longer time",
         {{0, 100, 900, 300}, {110, 400, 300, 900}},
         {}},
    };
    for (const auto& c : cases) {
        control::ForecastDoubt doubt;
        std::vector<double> changes;
        for (const auto& s : c.spans) {
            for (double t = s.from; t <= s.until; t += 10.0) {
                if (doubt.compare(t, s.forecast, s.measured)) changes.push_back(t);
            }
        }
        EXPECT_EQ(changes, c.changes) << c.what;
        EXPECT_EQ(doubt.disagrees(), c.changes.size() % 2 == 1) << c.what;
    }
    const std::vector<control::ForecastRow> forecast{{100, 0, 20, 150}, {160, 600, 20, 150}};
    EXPECT_EQ(control::forecast_irradiance(forecast, 130), 300.0);
    EXPECT_TRUE(std::isnan(control::forecast_irradiance(forecast, 99))) << "before it";
    EXPECT_TRUE(std::isnan(control::forecast_irradiance(forecast, 161))) << "after it";
}

// The forecast's error as a share of the sun: learned from the samples of
// the last 15 minutes while they keep showing it, carried over the horizon
// beyond the measurement's fade.
TEST(ControlForecast, TheForecastsErrorIsLearnedWhileTheSamplesShowIt) {
    const double now = 50000.0;
    std::vector<control::ForecastRow> forecast;
    for (int k = 0; k <= 16; ++k) forecast.push_back({now - 4 * 3600.0 + 900.0 * k, 900, 25, 150});
    struct Span {
        double minutes, sensor;  // before now: from then on the sensor reads this
    };
    const struct {
        const char* what;
        std::vector<Span> spans;
        double noise;    // W/m2 on each sample
        double carried;  // the share planned on beyond the fade
    } cases[] = {
        {"a forecast 10 % too sunny for 20 minutes", {{20, 818}}, 0, 818.0 / 900},
        {"the same, read by a sensor noisy by 60 W/m2", {{20, 818}}, 60, 818.0 / 900},
        {"a forecast right", {{20, 900}}, 0, 1},
        {"only 4 minutes of samples", {{4, 818}}, 0, 1},
        {"a 7-minute cloud now is no error of the forecast", {{20, 900}, {7, 360}}, 0, 1},
        {"haze that ended 3 minutes ago is let go", {{20, 720}, {3, 900}}, 0, 1},
        {"a cloud passed 10 minutes ago is not learned",
         {{20, 818}, {17, 360}, {10, 818}},
         0,
         818.0 / 900},
        {"an error of half an hour ago is forgotten", {{40, 818}, {20, 900}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 random(3);
        std::normal_distribution<double> noise(0.0, c.noise);
        // Only the last 15 minutes count.
        control::SunRecord record;
        for (double t = now - 3600.0; t <= now; t += 10.0) {
            double sensor = 900.0;
            for (const auto& s : c.spans)
                if (t >= now - s.minutes * 60.0) sensor = s.sensor;
            if (t < now - c.spans.front().minutes * 60.0) sensor = std::nan("");
            if (!std::isnan(sensor)) record.add(t, sensor + (c.noise > 0 ? noise(random) : 0.0));
        }
        const control::ForecastError e =
            control::learn_forecast_error(forecast, record.samples(), now);
        EXPECT_NEAR(e.carried(), c.carried, 0.012) << e.share << " " << e.certainty;
    }
    // Carried: the measurement now, fading to the learned share, not to the forecast.
    auto field = std::make_unique<engine::Field>();
    control::horizon_table(forecast, now, {700, 25, 150}, *field);
    control::correct_by_measurement(*field, {700, 25, 150}, now, control::kForecastFade, 0.9);
    EXPECT_NEAR(field->EXT[engine::kTableRows], 700, 1e-9);
    EXPECT_NEAR(field->EXT[engine::kTableRows + field->NEXT - 1], 0.9 * 900,
                900 * 0.2 * std::exp(-6.0));
}

TEST(ControlForecast, TheSunDepartsFromThePlansByMoreThanACloudsEdge) {
    const std::vector<double> times{100, 160, 400}, sun{800, 860, 860};
    const double d = control::kSunDeparts;
    const struct {
        double t, measured;
        bool departs;
    } cases[] = {
        {130, 830 + d - 1, false},  {130, 830 + d + 1, true},  // between rows, linear
        {130, 830 - d - 1, true},   {50, 800 - d + 1, false},  // before the first: held
        {50, 800 - d - 1, true},    {900, 860 + d + 1, true},  // after the last: held
        {130, std::nan(""), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control::sun_departs(times, sun, c.t, c.measured), c.departs)
            << c.t << " " << c.measured;
    }
    EXPECT_FALSE(control::sun_departs({}, {}, 130, 0)) << "no plan, nothing to depart from";
}

// ---- the setpoint -----------------------------------------------------------------

// A quiet sensor's readings pass as they are; a noisy one's are averaged
// down to a scatter of about 15 W/m2, except across a cloud's edge, which
// comes through at the first reading past it.
TEST(ControlMeasurement, ANoisySunSensorIsSmoothedButACloudsEdgeIsNot) {
    const struct {
        const char* what;
        double noise;    // W/m2, standard deviation
        double at_most;  // the scatter of the values left, W/m2
        bool smoothed;
    } cases[] = {
        {"a clean sensor", 0.0, 0.0, false},
        {"a little noise is left alone", 3.0, 4.0, false},
        {"noisy by 60 W/m2", 60.0, 25.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        control::SunFilter filter;
        std::mt19937_64 random(11);
        std::normal_distribution<double> noise(0.0, 1.0);
        double sum = 0.0, squares = 0.0;
        int n = 0;
        double t = 40000.0;
        for (int k = 0; k < 120; ++k, t += 10.0) {
            const double sun = 850.0 + 0.01 * k;  // the clear sky's slow rise
            const double read = sun + c.noise * noise(random);
            const double value = filter.add(t, read);
            if (!c.smoothed) {
                EXPECT_EQ(value, read) << k;
            }
            if (k < 30) continue;
            sum += value - sun;
            squares += (value - sun) * (value - sun);
            ++n;
        }
        EXPECT_EQ(filter.smoothed().has_value(), c.smoothed);
        EXPECT_LE(std::sqrt(squares / n), c.at_most + 1e-12);
        EXPECT_LE(std::fabs(sum / n), c.at_most / 2 + 1e-12) << "no offset";
        // A 60 % cloud: the first reading under it is under it.
        const double under = filter.add(t, 340.0 + c.noise * noise(random));
        EXPECT_LT(under, 340.0 + 3.0 * c.noise + 1e-9);
    }
}

TEST(ControlSetpoint, FiniteAndWithinTheScheduleBoundsOrNothing) {
    const struct {
        double in;
        std::optional<double> out;
    } cases[] = {{0.005, 0.005},       {0.002, 0.002},        {0.012, 0.012},
                 {0.0, 0.002},         {-1.0, 0.002},         {1.0, 0.012},
                 {kInf, std::nullopt}, {-kInf, std::nullopt}, {kNaN, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(control::safe_setpoint(c.in), c.out) << c.in;
}

TEST(ControlSetpoint, AsThePlcReadsItBackWithinTheBounds) {
    // float32 0.012 is 0.0120000001; a 16-bit integer of 1.0002e-4 m3/s
    // rounds 0.012 up to 0.0120024 (the encoding itself: test_fieldbus).
    fieldbus::RegisterMap scaled = fieldbus::default_map();
    scaled[fieldbus::Quantity::setpoint] = {
        fieldbus::Table::holding,       0,          fieldbus::Type::int16,
        fieldbus::WordOrder::low_first, 0.00010002, 0.0};
    for (const auto& map : {fieldbus::default_map(), scaled}) {
        const fieldbus::Register& r = map[fieldbus::Quantity::setpoint];
        for (const double flow : {0.002, 0.012, 0.0051234, 0.02}) {
            uint16_t words[4];
            ASSERT_TRUE(
                fieldbus::encode_within(r, *control::safe_setpoint(flow), 0.002, 0.012, words));
            const double seen = fieldbus::decode(r, words);
            EXPECT_GE(seen, 0.002) << flow;
            EXPECT_LE(seen, 0.012) << flow;
            EXPECT_NEAR(seen, std::min(flow, 0.012), r.scale) << flow;
        }
    }
}

// ---- estimate and plan --------------------------------------------------------------

// A log of `minutes` from 39600 at 10 s: the example's inputs, the outlet
// the model gives from a settled start with an irradiance bias.
std::vector<estimator::LogRow> made_up_log(const control::Parameters& P, double minutes,
                                           double bias) {
    const auto forecast = example_forecast();
    std::vector<estimator::LogRow> rows;
    for (int k = 0; k <= minutes * 6; ++k) {
        const auto& f = forecast[static_cast<std::size_t>(k * 10 / 15)];
        const double t = 39600.0 + 10.0 * k;
        double irr = f.irradiance;
        if (k * 10 % 15 != 0) {
            const auto& g = forecast[static_cast<std::size_t>(k * 10 / 15 + 1)];
            irr = (f.irradiance + g.irradiance) / 2;  // 10 s lies halfway past a 15 s row
        }
        rows.push_back({t, 0.005, 0.0, irr, f.ambient, f.inlet});
    }
    control::Estimate e;
    e.time = rows.front().time;
    e.temps.fill(200.0);
    e.bias = {bias, 0, 0};
    // Outlets along the way: the model carried row by row.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto x = control::carry_forward(P, e, std::span(rows).first(r + 1), rows[r].time);
        rows[r].outlet = x.temps[engine::kTemps - 1];
    }
    return rows;
}

// A period at the end of six minutes of a loop whose mirrors are 100 W/m2
// dirtier than the sensors say.
control::PeriodInput six_minutes_biased() {
    control::PeriodInput in;
    in.P = example_parameters();
    in.rows = made_up_log(in.P, 6, -100.0);
    in.now = in.rows.back().time;
    in.bias_irradiance = true;
    in.forecast = example_forecast();
    return in;
}

TEST(ControlPeriod, EstimatesAndPlansWithinBounds) {
    control::PeriodInput in = six_minutes_biased();
    std::atomic<bool> cancel{false};
    auto out = std::make_unique<control::PeriodOutput>();
    control::compute_period(in, *out, cancel);
    ASSERT_TRUE(out->fitted) << out->fit_note;
    ASSERT_TRUE(out->planned) << out->plan_note;
    EXPECT_NEAR(out->state->bias[0], -100.0, 5.0);
    EXPECT_EQ(out->state->time, in.now);
    EXPECT_EQ(out->plan.times[0], in.now);
    for (double u : out->plan.flows) {
        EXPECT_GE(u, 0.002);
        EXPECT_LE(u, 0.012);
    }
    // The next period, warm-started from this plan: its flows shifted.
    EXPECT_NEAR(control::plan_value(out->plan, in.now + 60.0), out->plan.flows[1], 0.0);
}

// The anytime plan: the newest iterate is there for the loop to take while
// the plan runs; the plan it ends with is the last of them, and one cut
// short has a schedule within the bounds all the same.
TEST(ControlPeriod, TheBestPlanReachedSoFarIsThereForTheLoop) {
    control::PeriodInput in = six_minutes_biased();
    control::Progress whole;
    in.progress = &whole;
    std::atomic<bool> cancel{false};
    auto out = std::make_unique<control::PeriodOutput>();
    control::compute_period(in, *out, cancel);
    ASSERT_TRUE(out->planned) << out->plan_note;
    auto reached = std::make_unique<control::PeriodOutput>();
    ASSERT_TRUE(whole.reached(*reached));
    ASSERT_TRUE(reached->planned);
    EXPECT_EQ(reached->plan.flows, out->plan.flows);
    EXPECT_EQ(reached->plan.times, out->plan.times);
    ASSERT_TRUE(reached->state);
    EXPECT_EQ(reached->state->temps, out->state->temps);
    EXPECT_EQ(reached->sun, out->sun);

    // Slowed, and cut as soon as an iterate is there.
    control::Progress cut;
    in.progress = &cut;
    in.slow_plan = 50.0;
    std::atomic<bool> stop{false};
    auto cut_out = std::make_unique<control::PeriodOutput>();
    std::thread plan([&] { control::compute_period(in, *cut_out, stop); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < end && !(cut.reached(*reached) && reached->planned)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    plan.join();
    EXPECT_FALSE(cut_out->planned);
    EXPECT_EQ(cut_out->plan_note, "cancelled");
    ASSERT_TRUE(reached->planned);
    EXPECT_EQ(reached->plan.times, out->plan.times);
    for (double u : reached->plan.flows) {
        EXPECT_GE(u, 0.002);
        EXPECT_LE(u, 0.012);
    }
}

// The first flow before any plan: the one whose steady state, by the model
// itself, holds the outlet at 220 degC; the nearest bound where none does.
TEST(ControlPeriod, TheSteadyFlowHoldsTheOutletAt220) {
    const auto P = example_parameters();
    enum Expect { inside, lower, upper };
    const struct {
        const char* what;
        double time;
        control::Inputs inputs;
        Expect expect;
    } cases[] = {
        {"clear noon", 43200.0, {900.0, 25.0, 150.0}, inside},
        {"morning, thinner sun", 37800.0, {600.0, 15.0, 170.0}, inside},
        {"dirty mirrors: the sensor's sun less a bias", 43200.0, {800.0, 25.0, 150.0}, inside},
        {"night", 3600.0, {0.0, 10.0, 150.0}, lower},
        {"an inlet above the target", 43200.0, {900.0, 25.0, 240.0}, upper},
    };
    for (const auto& c : cases) {
        const double q = control::steady_flow(P, c.time, c.inputs);
        ASSERT_TRUE(std::isfinite(q)) << c.what;
        if (c.expect == lower) {
            EXPECT_EQ(q, 0.002) << c.what;
        }
        if (c.expect == upper) {
            EXPECT_EQ(q, 0.012) << c.what;
        }
        if (c.expect != inside) continue;
        EXPECT_GT(q, 0.002) << c.what;
        EXPECT_LT(q, 0.012) << c.what;
        const engine::FieldState x = control::steady_state(P, c.time, c.inputs, q);
        EXPECT_NEAR(x[engine::kTemps - 1], 220.0, 1e-6) << c.what;
        // Steady by the model's own rates, at constant inputs.
        std::array<double, 12> ext{};
        for (int r = 0; r < 3; ++r) {
            ext[r] = c.time - 100.0 + 100.0 * r;
            for (int k = 0; k < 3; ++k) ext[3 * (k + 1) + r] = c.inputs[k];
        }
        std::array<double, model::kStates> X{}, DX{};
        std::copy(x.begin(), x.end(), X.begin());
        const std::array<double, 1> U{q};
        model::DXDT(c.time, X, model::kStates, nullptr, U, P, ext, 3, 3, DX, nullptr, 0);
        for (int i = 0; i < engine::kTemps; ++i)
            EXPECT_NEAR(DX[i], 0.0, 1e-9) << c.what << " " << i;
    }
}

// The estimate's memory: a bias found once is not lost to an outage that
// leaves the window short (the loop then does not ask for the bias), nor to
// a restart, which reads the memory back from its file.
TEST(ControlPeriod, TheMemoryKeepsTheBiasThroughAnOutageAndARestart) {
    const auto P = example_parameters();
    const auto log = made_up_log(P, 16, -100.0);
    ScratchDir dir;
    const std::string memory = (dir / "estimate.txt").string();
    std::atomic<bool> cancel{false};
    // The rows the controller holds at minute m: those of the last 7.5
    // minutes, none from minute 9 to 15 (the PLC gone, its flow held).
    const auto period = [&](double m, const std::optional<control::Estimate>& previous,
                            bool bias_irradiance, const std::string& file) {
        control::PeriodInput in;
        in.P = P;
        in.forecast = example_forecast();
        in.now = log.front().time + 60.0 * m;
        for (const auto& r : log) {
            const double at = (r.time - log.front().time) / 60.0;
            if (at <= m && at > m - 7.5 && !(at > 9.0 && at < 15.0)) in.rows.push_back(r);
        }
        in.previous = previous;
        in.bias_irradiance = bias_irradiance;
        in.memory_file = file;
        auto out = std::make_unique<control::PeriodOutput>();
        control::compute_period(in, *out, cancel);
        EXPECT_TRUE(out->fitted) << out->fit_note;
        EXPECT_TRUE(out->planned) << out->plan_note;
        return out->state;
    };
    std::optional<control::Estimate> e;
    for (double m = 5.0; m <= 9.0; m += 1.0) e = period(m, e, true, memory);
    ASSERT_TRUE(e && e->memory);
    EXPECT_NEAR(e->bias[0], -100.0, 5.0);
    EXPECT_NEAR(e->heat_transfer, 1.0, 0.03) << "the model is right";
    // After the outage the window holds half a minute of rows.
    struct Case {
        const char* name;
        std::optional<control::Estimate> previous;
        std::string file;
        double bias;  // expected
    };
    const Case cases[] = {
        {"after the outage", e, "", -100.0},
        {"after a restart", std::nullopt, memory, -100.0},
        {"without memory, the bias is left out", std::nullopt, "", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto after = period(15.5, c.previous, false, c.file);
        ASSERT_TRUE(after);
        EXPECT_NEAR(after->bias[0], c.bias, 5.0);
    }
    // An outlet sensor out for the whole window: carried, memory and all.
    control::PeriodInput blind;
    blind.P = P;
    blind.forecast = example_forecast();
    blind.now = log.front().time + 60.0 * 12.0;
    for (const auto& r : log) {
        if (r.time >= e->time - 60.0 && r.time <= blind.now) blind.rows.push_back(r);
    }
    for (auto& r : blind.rows) r.outlet = kNaN;
    blind.previous = e;
    auto out = std::make_unique<control::PeriodOutput>();
    control::compute_period(blind, *out, cancel);
    EXPECT_TRUE(out->carried);
    ASSERT_TRUE(out->state && out->state->memory);
    EXPECT_EQ(out->state->bias, e->bias);
    EXPECT_EQ(out->state->heat_transfer, e->heat_transfer);
    EXPECT_EQ(out->state->memory->time, e->memory->time);
}

// A memory file that is no memory, or one the fit fails with, is set aside
// at once as estimate.txt.rejected, said once, and the period fitted without
// it; the next period meets the fit's memory in its place. (A bias of
// 1500 W/m2 held as sure was read every period for two hours, each fit
// missing the outlet by 100 degC; a FIFO held the controller for good.)
TEST(ControlPeriod, AMemoryThatIsNoneIsSetAsideAtOnce) {
    const auto P = example_parameters();
    const auto log = made_up_log(P, 8, -100.0);
    const auto until = [&](double minutes) {
        std::vector<estimator::LogRow> rows;
        for (const auto& r : log) {
            if (r.time <= log.front().time + 60.0 * minutes) rows.push_back(r);
        }
        return rows;
    };
    estimator::EstimateSettings first;
    estimator::EstimateResult good;
    ASSERT_TRUE(estimator::estimate(P, until(5.0), first, good)) << good.stop;
    const struct {
        const char* name;
        void (*change)(estimator::Prior&);  // null: `make` puts what stands there
        const char* says;
        void (*make)(const fs::path&) = nullptr;
    } cases[] = {
        {"a bias of 1500 W/m2 held as sure",
         [](estimator::Prior& p) {
             p.bias[0] = 1500.0;
             p.arrival[0] = 1e12;
         },
         ": line 6: the irradiance bias (1500 W/m2) is beyond the fit's bounds"},
        {"a bias of 900 W/m2 held as sure, which no fit follows",
         [](estimator::Prior& p) {
             p.bias[0] = 900.0;
             p.arrival[0] = 1e12;
         },
         ": the fit with this memory misses the outlet by "},
        {"negative information", [](estimator::Prior& p) { p.data[0] = -1e12; },
         ": line 11: the data information is not positive semi-definite"},
        {"a FIFO", nullptr, ": cannot open: not a regular file",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", nullptr, ": cannot open: not a regular file",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a folder", nullptr, ": cannot open: is a directory",
         [](const fs::path& p) { fs::create_directory(p); }},
    };
    std::atomic<bool> cancel{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path file = dir / "estimate.txt";
        if (c.change) {
            estimator::Prior memory = good.memory;
            c.change(memory);
            spit(file, estimator::prior_text(memory));
        } else {
            c.make(file);
        }
        for (const double minutes : {7.0, 8.0}) {
            control::PeriodInput in;
            in.P = P;
            in.forecast = example_forecast();
            in.rows = until(minutes);
            in.now = in.rows.back().time;
            in.bias_irradiance = true;
            in.memory_file = file.string();
            auto out = std::make_unique<control::PeriodOutput>();
            control::compute_period(in, *out, cancel);
            EXPECT_TRUE(out->fitted) << out->fit_note;
            EXPECT_NEAR(out->state->bias[0], -100.0, 5.0);
            if (minutes == 7.0) {
                EXPECT_EQ(out->memory_note.rfind(file.string() + c.says, 0), 0u)
                    << out->memory_note;
                EXPECT_TRUE(out->memory_note.ends_with(": not used, set aside as " + file.string() +
                                                       ".rejected"))
                    << out->memory_note;
                EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "estimate.txt.rejected")));
            } else {
                EXPECT_EQ(out->memory_note, "") << "said once";
            }
            estimator::Prior written;
            EXPECT_NO_THROW(estimator::read_prior(file.string(), written));
        }
    }
}

// An hour's fit with the heat-transfer factor, left as estimate.txt, is what
// a restarted controller starts from: the factor kept through the periods
// after, and planned with.
TEST(ControlPeriod, ARestartStartsFromTheFactorOfAnHoursFit) {
    auto plant = example_parameters();
    plant[6] *= 0.92;  // a third less heat transfer than pv.txt says
    const auto P = example_parameters();
    const auto log = made_up_log(plant, 66, -100.0);
    std::vector<estimator::LogRow> hour;
    for (const auto& r : log) {
        if (r.time <= log.front().time + 3600.0) hour.push_back(r);
    }
    estimator::EstimateSettings fit;
    fit.heat_transfer = true;
    estimator::EstimateResult r;
    ASSERT_TRUE(estimator::estimate(P, hour, fit, r)) << r.stop;
    ASSERT_TRUE(r.factor_identified) << r.heat_transfer_spread;
    EXPECT_NEAR(r.heat_transfer, 0.66, 0.02);
    ScratchDir dir;
    testing_support::spit(dir / "estimate.txt", estimator::prior_text(r.memory));
    std::optional<control::Estimate> e;
    std::atomic<bool> cancel{false};
    for (double m = 61.0; m <= 66.0; m += 1.0) {
        control::PeriodInput in;
        in.P = P;
        in.forecast = example_forecast();
        in.now = log.front().time + 60.0 * m;
        for (const auto& row : log) {
            if (row.time <= in.now && row.time > in.now - 450.0) in.rows.push_back(row);
        }
        in.previous = e;
        in.memory_file = (dir / "estimate.txt").string();
        in.bias_irradiance = true;
        auto out = std::make_unique<control::PeriodOutput>();
        control::compute_period(in, *out, cancel);
        ASSERT_TRUE(out->fitted) << out->fit_note;
        e = out->state;
        EXPECT_NEAR(e->heat_transfer, r.heat_transfer, 0.02) << "minute " << m;
        EXPECT_NEAR(e->bias[0], -100.0, 5.0) << "minute " << m;
    }
}

TEST(ControlPeriod, WithoutAFitThePreviousEstimateIsCarriedForward) {
    const auto P = example_parameters();
    auto rows = made_up_log(P, 2, 0.0);
    control::PeriodInput in;
    in.P = P;
    in.forecast = example_forecast();
    // One row in the window (an outage just ended): no fit.
    in.rows = {rows.back()};
    in.now = rows.back().time;
    std::atomic<bool> cancel{false};
    auto out = std::make_unique<control::PeriodOutput>();
    control::compute_period(in, *out, cancel);
    EXPECT_FALSE(out->state) << "no estimate and none before";
    EXPECT_FALSE(out->planned);

    control::Estimate before;
    before.time = rows.front().time;
    before.temps.fill(200.0);
    in.previous = before;
    // A sensor out for the whole window: nothing to fit.
    in.rows = rows;
    for (auto& row : in.rows) row.outlet = kNaN;
    control::compute_period(in, *out, cancel);
    EXPECT_FALSE(out->fitted);
    EXPECT_TRUE(out->carried);
    ASSERT_TRUE(out->planned) << out->plan_note;
    EXPECT_EQ(out->state->time, rows.back().time);
    EXPECT_NEAR(out->state->temps[31], rows.back().outlet, 1e-6)
        << "carried by the same model that made the log";
    EXPECT_NE(out->fit_note.find("no outlet"), std::string::npos) << out->fit_note;
}

TEST(ControlPeriod, AFitFarBeyondTheNoiseIsNotUsed) {
    // An outlet stuck at 449 degC: the model cannot follow it.
    const auto P = example_parameters();
    control::PeriodInput in;
    in.P = P;
    in.rows = made_up_log(P, 5, 0.0);
    for (auto& row : in.rows) row.outlet = 449.0;
    in.now = in.rows.back().time;
    in.forecast = example_forecast();
    control::Estimate before;
    before.time = in.rows.front().time;
    before.temps.fill(200.0);
    in.previous = before;
    std::atomic<bool> cancel{false};
    auto out = std::make_unique<control::PeriodOutput>();
    control::compute_period(in, *out, cancel);
    EXPECT_FALSE(out->fitted);
    EXPECT_TRUE(out->carried) << "the last estimate carried forward instead";
    EXPECT_GT(out->rms, 10.0);
    EXPECT_NE(out->fit_note.find("misses the outlet"), std::string::npos) << out->fit_note;
}

// A window that holds no row after the last estimate's (the PLC's clock
// stood still for 400 s: no rows meanwhile) is no fit: refitted it gave RMS
// 0.000, its rows counted twice in the memory. A row more and it is one.
TEST(ControlPeriod, AWindowWithNoNewRowIsNoFit) {
    control::PeriodInput in = six_minutes_biased();
    std::atomic<bool> cancel{false};
    auto first = std::make_unique<control::PeriodOutput>();
    control::compute_period(in, *first, cancel);
    ASSERT_TRUE(first->fitted) << first->fit_note;
    const auto log = made_up_log(in.P, 7, -100.0);
    const struct {
        const char* name;
        std::size_t rows_more;
        bool fitted;
    } cases[] = {{"no row since", 0, false}, {"one row since", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control::PeriodInput next = in;
        next.rows.assign(log.begin(), log.begin() + in.rows.size() + c.rows_more);
        next.now = in.now + 400.0;
        next.previous = first->state;
        auto out = std::make_unique<control::PeriodOutput>();
        control::compute_period(next, *out, cancel);
        EXPECT_EQ(out->fitted, c.fitted) << out->fit_note;
        EXPECT_EQ(out->no_new_rows, !c.fitted);
        EXPECT_TRUE(out->planned) << out->plan_note;
        if (c.fitted) continue;
        EXPECT_TRUE(out->carried);
        EXPECT_EQ(out->fit_note, "no fit: the window holds no row after " +
                                     control::shown(in.rows.back().time) +
                                     " s, the last estimate's");
        EXPECT_EQ(out->state->time, next.now) << "carried to now under the flow held";
        EXPECT_EQ(out->state->memory->time, first->state->memory->time);
    }
}

// From the fit's last row on, an outlet the model cannot follow (a sensor
// reading 449 and 150 degC by turns): the state is carried forward period
// after period, but not for longer than 10 minutes past that row; then
// there is none. An outlet sensor out contradicts nothing: fitted while the
// window holds outlets, then carried on.
TEST(ControlPeriod, AStateTheOutletContradictsIsCarriedForTenMinutesAtMost) {
    const auto P = example_parameters();
    const auto log = made_up_log(P, 22, 0.0);
    const struct {
        const char* name;
        double (*reads)(double t);
        std::vector<int> fitted, carried, none;  // minutes
    } cases[] = {
        {"449 and 150 by turns",
         [](double t) { return std::fmod(t, 20.0) < 10.0 ? 449.0 : 150.0; },
         {},
         {6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {16, 17, 18, 19, 20, 21, 22}},
        {"out",
         [](double) { return kNaN; },
         {6, 7, 8, 9, 10},
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
         {}},
    };
    std::atomic<bool> cancel{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<control::Estimate> e;
        std::vector<int> fitted, carried, none;
        for (int m = 5; m <= 22; ++m) {
            control::PeriodInput in;
            in.P = P;
            in.forecast = example_forecast();
            in.now = log.front().time + 60.0 * m;
            for (auto r : log) {
                if (r.time > in.now || r.time <= in.now - 450.0) continue;
                if (r.time > log.front().time + 300.0) r.outlet = c.reads(r.time);
                in.rows.push_back(r);
            }
            in.bias_irradiance = true;
            in.previous = e;
            auto out = std::make_unique<control::PeriodOutput>();
            control::compute_period(in, *out, cancel);
            if (m == 5) {
                ASSERT_TRUE(out->fitted) << out->fit_note;
            } else {
                (out->fitted ? fitted : out->carried ? carried : none).push_back(m);
            }
            // The loop keeps the estimate of the last period planned.
            if (out->planned) e = out->state;
            if (m == 22 && !c.none.empty()) {
                EXPECT_NE(out->fit_note.find("is not carried forward further than 600 s"),
                          std::string::npos)
                    << out->fit_note;
            }
        }
        EXPECT_EQ(fitted, c.fitted);
        EXPECT_EQ(carried, c.carried);
        EXPECT_EQ(none, c.none);
    }
}

// A memory file that cannot be written (a full disk) is no fault of the
// period's: said by the loop, which says it once (below), not by every
// period on standard error.
TEST(ControlPeriod, AMemoryThatCannotBeWrittenIsToldToTheLoop) {
    ScratchDir dir;
    control::PeriodInput in = six_minutes_biased();
    in.memory_file = (dir / "estimate.txt").string();
    std::atomic<bool> cancel{false};
    auto out = std::make_unique<control::PeriodOutput>();
    {
        testing_support::FileSizeLimit full(100);
        testing::internal::CaptureStderr();
        control::compute_period(in, *out, cancel);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    ASSERT_TRUE(out->fitted);
    ASSERT_TRUE(out->memory_written);
    EXPECT_TRUE(out->memory_written->starts_with(in.memory_file + ": cannot write: "))
        << *out->memory_written;
    control::compute_period(in, *out, cancel);
    EXPECT_EQ(out->memory_written, std::optional<std::string>(""));
    EXPECT_TRUE(fs::exists(dir / "estimate.txt"));
}

TEST(ControlPeriod, AStateIsNotCarriedAcrossAClockThatJumpedFar) {
    // Once the estimate thread stepped the model over 1e9 s: gigabytes, and a
    // stop that went unanswered.
    const auto P = example_parameters();
    const auto rows = made_up_log(P, 2, 0.0);
    control::Estimate e;
    e.time = rows.front().time;
    e.temps.fill(200.0);
    const auto far = control::carry_forward(P, e, rows, e.time + 1e9);
    EXPECT_TRUE(std::isnan(far.temps[0]));
    const auto near = control::carry_forward(P, e, rows, e.time + 3600.0);
    EXPECT_TRUE(std::isfinite(near.temps[0]));

    control::PeriodInput in;
    in.P = P;
    in.forecast = example_forecast();
    in.rows = rows;
    in.now = rows.back().time + 1e9;
    std::atomic<bool> cancel{false};
    auto out = std::make_unique<control::PeriodOutput>();
    control::compute_period(in, *out, cancel);
    EXPECT_FALSE(out->state);
    EXPECT_FALSE(out->planned);
    EXPECT_NE(out->fit_note.find("cannot be carried"), std::string::npos) << out->fit_note;
}

// The bundled day in process, a period a minute as the controller runs them:
// the model is the plant, its mirrors 100 W/m2 dirtier than the sensor says,
// logged every 10 s and sampled again right after each setpoint.
class InProcessDay {
  public:
    explicit InProcessDay(std::string memory_file)
        : P_(example_parameters()), forecast_(example_forecast()), memory_(std::move(memory_file)) {
        const double t0 = forecast_.front().time;
        plant_.time = t0 - 1800.0;
        plant_.temps.fill(forecast_.front().inlet);
        plant_.bias = {-100.0, 0.0, 0.0};
        // Warmed up for half an hour under the first row at 0.004.
        const std::vector<estimator::LogRow> warm = {row(t0 - 1800.0)};
        plant_ = control::carry_forward(P_, plant_, warm, t0);
        rows_.push_back(row(t0));
    }
    // A start on a new plant.log with the memory in `memory_file`.
    void restart(std::string memory_file) {
        memory_ = std::move(memory_file);
        previous_.reset();
        plan_.reset();
        rows_.erase(rows_.begin(), rows_.end() - 1);
    }
    // The period at the minute's start, then the plant's minute.
    const control::PeriodOutput& minute() {
        control::PeriodInput in;
        in.P = P_;
        in.now = rows_.back().time;
        // What plant.log holds in memory: 7 minutes and a half.
        in.rows.assign(rows_.end() - std::min<std::ptrdiff_t>(rows_.size(), 46), rows_.end());
        in.bias_irradiance = in.now - in.rows.front().time >= 300.0;
        in.previous = previous_;
        in.memory_file = memory_;
        in.forecast = forecast_;
        in.measured = {rows_.back().irradiance, rows_.back().ambient, rows_.back().inlet};
        in.plan = plan_;
        const std::atomic<bool> cancel{false};
        control::compute_period(in, out_, cancel);
        if (out_.planned) {
            plan_ = out_.plan;
            previous_ = out_.state;
            flow_ = *control::safe_setpoint(out_.plan.flows[0]);
        }
        rows_.back().flow = flow_;
        for (int s = 1; s <= 6; ++s) {
            const double t = in.now + 10.0 * s;
            const std::vector<estimator::LogRow> span = {rows_.back(), row(t)};
            plant_ = control::carry_forward(P_, plant_, span, t);
            rows_.push_back(row(t));
        }
        return out_;
    }
    double outlet() const { return plant_.temps[engine::kTemps - 1]; }

  private:
    estimator::LogRow row(double t) const {
        std::size_t k = 1;
        while (k + 1 < forecast_.size() && forecast_[k].time < t) ++k;
        const auto& a = forecast_[k - 1];
        const auto& b = forecast_[k];
        const double w = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
        return {t,
                flow_,
                plant_.temps[engine::kTemps - 1],
                a.irradiance + w * (b.irradiance - a.irradiance),
                a.ambient + w * (b.ambient - a.ambient),
                a.inlet + w * (b.inlet - a.inlet)};
    }

    control::Parameters P_;
    std::vector<control::ForecastRow> forecast_;
    std::string memory_;
    control::Estimate plant_;
    double flow_ = 0.004;
    std::vector<estimator::LogRow> rows_;
    std::optional<control::Estimate> previous_;
    std::optional<opt::ScheduleFile> plan_;
    control::PeriodOutput out_;
};

// The loop's own memory of half an hour with its irradiance bias set wrong,
// though within the fit's bounds, at a start on a new plant.log: the first
// fits pass with it (the window's start temperatures take it up), then
// every fit misses the outlet. (Bias 900 W/m2 held the flow at its maximum
// for 40 minutes, the outlet down to 163.7 degC.) Once two fits in a row
// miss and a fit without the memory describes the loop, that one is the
// estimate and the memory goes aside, said once. A bias of 300 is never
// missed by so much: the fits take it back at the memory's own pace.
TEST(ControlPeriod, AWrongMemoryTheFitsKeepMissingIsSetAside) {
    ScratchDir warm_dir;
    InProcessDay warm((warm_dir / "estimate.txt").string());
    for (int m = 0; m < 30; ++m) warm.minute();
    ASSERT_NEAR(warm.outlet(), 220.0, 1.0);
    estimator::Prior own;
    estimator::read_prior((warm_dir / "estimate.txt").string(), own);
    ASSERT_NEAR(own.bias[0], -100.0, 5.0);
    const struct {
        double bias;
        int said;     // memory notes
        int back_by;  // from this period on the outlet is within 5 degC of 220 (a period to spare)
    } cases[] = {{900.0, 1, 6}, {500.0, 1, 7}, {300.0, 0, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bias);
        ScratchDir dir;
        const fs::path file = dir / "estimate.txt";
        estimator::Prior wrong = own;
        wrong.bias[0] = c.bias;
        spit(file, estimator::prior_text(wrong));
        InProcessDay day = warm;
        day.restart(file.string());
        int said = 0, far = -1;
        for (int m = 0; m < 16; ++m) {
            const auto& out = day.minute();
            if (!out.memory_note.empty()) {
                ++said;
                EXPECT_TRUE(out.memory_note.starts_with(file.string() +
                                                        ": the fit with this memory misses "))
                    << out.memory_note;
                EXPECT_TRUE(out.memory_note.ends_with(", without it not: not used, set aside as " +
                                                      file.string() + ".rejected"))
                    << out.memory_note;
                EXPECT_TRUE(out.fitted);
            }
            if (std::fabs(day.outlet() - 220.0) > 5.0) far = m;
        }
        EXPECT_EQ(said, c.said);
        EXPECT_LT(far, c.back_by);
        if (c.said == 0) continue;
        estimator::Prior aside, after;
        ASSERT_TRUE(fs::exists(file.string() + ".rejected"));
        estimator::read_prior(file.string() + ".rejected", aside);
        EXPECT_GT(aside.bias[0], c.bias - 100.0) << "the memory the fits missed with";
        estimator::read_prior(file.string(), after);
        EXPECT_NEAR(after.bias[0], -100.0, 5.0);
    }
}

// ---- the PLC's clock ------------------------------------------------------------

TEST(ControlClock, WhatItBelievesAndWhatItCarriesOver) {
    // Read every 20 ms for 3 s of wall time; samples every 10 s.
    using Fault = control::PlantClock::Fault;
    const auto good = [](double w) { return 39600.0 + 50.0 * w; };
    const auto at = [](double from, double to) {
        return [=](double w) { return w >= from - 1e-9 && w < to - 1e-9; };
    };
    const double kNever = kNaN;
    const struct {
        const char* what;
        std::function<double(double)> reads;  // the register at a wall time
        std::function<double(double)> truth;  // the time it should give
        double max_error;                     // at every read
        Fault seen, end;
        int glitches;
    } cases[] = {
        {"a good clock", good, good, 1e-6, Fault::none, Fault::none, 0},
        {"whole seconds, 1 s a second", [](double w) { return std::floor(39600.0 + w); },
         [](double w) { return 39600.0 + w; }, 1.0, Fault::none, Fault::none, 0},
        {"one read of 1e9", [&](double w) { return at(1, 1.02)(w) ? 1e9 : good(w); }, good, 1e-6,
         Fault::none, Fault::none, 1},
        {"three reads of 1e30, later one of -inf",
         [&](double w) { return at(1, 1.06)(w)   ? 1e30
                                : at(2, 2.02)(w) ? -kInf
                                                 : good(w); }, good,
         1e-6, Fault::none, Fault::none, 2},
        {"a plant restarted 90 s back", [&](double w) { return good(w) - (w >= 1 ? 90 : 0); },
         [&](double w) { return good(w) - (w >= 1 ? 90 : 0); }, 90.0 + 1e-6, Fault::none,
         Fault::none, 0},
        {"stands still from 1 s to 2 s", [&](double w) { return at(1, 2)(w) ? good(1) : good(w); },
         good, 25.0 + 1e-6, Fault::stands, Fault::none, 0},
        {"stands still from 1 s on", [&](double w) { return w >= 1 ? good(1) : good(w); }, good,
         25.0 + 1e-6, Fault::stands, Fault::stands, 0},
        {"1e30 from 1 s on", [&](double w) { return w >= 1 ? 1e30 : good(w); }, good, 1e-6,
         Fault::implausible, Fault::implausible, 0},
        {"scaled by 1e190", [&](double w) { return 1e190 * good(w); },
         [&](double) { return kNever; }, 0.0, Fault::implausible, Fault::implausible, 0},
        {"not a number", [&](double) { return kNaN; }, [&](double) { return kNever; }, 0.0,
         Fault::implausible, Fault::implausible, 0},
    };
    for (const auto& c : cases) {
        control::PlantClock clock(10.0);
        bool seen = false;
        int glitches = 0;
        double worst = 0.0;
        for (int k = 0; k <= 150; ++k) {
            const double w = 0.02 * k;
            clock.read(c.reads(w), w);
            const auto t = clock.at(w);
            const double truth = c.truth(w);
            if (std::isnan(truth)) {
                EXPECT_FALSE(t) << c.what << " at " << w;
            } else if (t) {
                worst = std::max(worst, std::fabs(*t - truth));
            } else {
                ADD_FAILURE() << c.what << ": no time at " << w;
            }
            seen = seen || clock.fault() == c.seen;
            double first = 0.0;
            glitches += clock.take_glitches(first);
        }
        EXPECT_LE(worst, c.max_error) << c.what;
        if (!std::isnan(c.truth(3.0))) {
            EXPECT_NEAR(*clock.at(3.0), c.truth(3.0), 1.0) << c.what;
        }
        EXPECT_TRUE(seen) << c.what;
        EXPECT_EQ(clock.fault(), c.end) << c.what;
        EXPECT_EQ(glitches, c.glitches) << c.what;
    }
}

TEST(ControlClock, ReadingsOfLateAnswersAreTheTime) {
    // Each request answered late, its reading taken as it came: timed at the
    // request's middle give or take half of it, every reading is the time,
    // whatever the pace, and the pace is measured within a tenth. A plant
    // restarted 90 s back at 1 s, before the pace is measured, is taken
    // after the readings that confirm it.
    const struct {
        double speed, least, most;  // plant s a wall s; the answers' delays, wall s
        double back;                // s the clock goes back at 1 s of wall time
    } cases[] = {{1.0, 0.2, 0.45, 0.0},    {20.0, 0.2, 0.45, 0.0},  {50.0, 0.3, 0.45, 0.0},
                 {100.0, 0.0, 0.005, 0.0}, {20.0, 0.2, 0.45, 90.0}, {1.0, 0.2, 0.45, 90.0}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.speed) + " times, back " + std::to_string(c.back);
        const auto truth = [&](double w) {
            return 39600.0 + c.speed * w - (w >= 1.0 ? c.back : 0.0);
        };
        control::PlantClock clock(10.0);
        double w = 0.0;
        int left_out = 0;
        double worst = 0.0;
        for (int k = 0; w < 20.0; ++k) {
            const double d = c.least + std::fmod(0.618033988749895 * k, 1.0) * (c.most - c.least);
            if (!clock.read(truth(w), w + 0.5 * d, 0.5 * d)) ++left_out;
            w += d;
            // While the step is being confirmed the time is the one before.
            if (w < 1.0 || w > 4.0 || c.back == 0.0) {
                worst = std::max(worst, std::fabs(*clock.at(w) - truth(w)) / c.speed);
            }
            w += 0.02;
        }
        EXPECT_LE(left_out, c.back > 0.0 ? control::PlantClock::kConfirmReads - 1 : 0) << what;
        EXPECT_LE(worst, c.most + 0.05) << what << ": wall s off";
        EXPECT_NEAR(clock.pace(), c.speed, 0.1 * c.speed) << what;
        EXPECT_EQ(clock.fault(), control::PlantClock::Fault::none) << what;
        double step = 0.0;
        EXPECT_EQ(clock.take_step(step), c.back > 0.0) << what;
    }
}

// ---- the loop against a made-up PLC ---------------------------------------------

// A PLC whose clock runs `speed` times faster than the wall: the example's
// inputs, an outlet that follows the flow, the faults a test asks for.
class FakePlc final : public control::Bus {
  public:
    explicit FakePlc(double speed) : speed_(speed), forecast_(example_forecast()) {}

    double clock() const {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double t = 39600.0 + speed_ * wall;
        return t >= back_at ? t - back_by : t;
    }
    bool connect(std::string& error) override {
        std::lock_guard lock(m_);
        ++connects;
        connect_times.push_back(clock());
        if (refusing()) {
            error = "connection refused";
            return false;
        }
        connected_ = true;
        return true;
    }
    void disconnect() override { connected_ = false; }
    bool refusing() const {
        const double t = clock();
        return down_until > t || (t >= drop_from && t < drop_until);
    }
    // Every answer `delay_min`..`delay_max` wall seconds late, in a fixed
    // sequence; what it answers was read as the request came.
    void answer_late() {
        const double t = clock();
        if (delay_max <= 0.0 || t < delay_from || t >= delay_until) return;
        const double share = std::fmod(0.618033988749895 * ++requests_, 1.0);
        const double d = delay_min + share * (delay_max - delay_min);
        std::this_thread::sleep_for(std::chrono::duration<double>(d));
    }
    bool up(std::string& error) {
        if (!connected_ || refusing()) {
            connected_ = false;
            error = "connection reset by peer";
            return false;
        }
        const double t = clock();
        if (t >= mute_from && t < mute_until) {
            error = "Connection timed out";
            return false;
        }
        return true;
    }
    // The clock register as read: the clock, or the fault asked for.
    double reading() {
        const double t = clock();
        if (t >= odd_from && t < odd_until) return odd_clock;
        if (t >= stand_from && t < stand_until) return stand_from;
        if (t >= glitch_at && glitches > 0) {
            --glitches;
            return glitch;
        }
        return t;
    }
    bool read_sample(Measurement& m, std::string& error) override {
        std::lock_guard lock(m_);
        if (!up(error)) return false;
        const double t = clock();
        if (t >= refuse_samples_from && t < refuse_samples_until) {
            error = "Illegal data address";
            return false;
        }
        if (t >= apply_at_) flow_ = applying_;
        const auto& f = forecast_[std::min<std::size_t>(
            forecast_.size() - 1, static_cast<std::size_t>((t - 39600.0) / 15.0))];
        m = {reading(), flow_, 220.0 + (flow_ - 0.005) * 1000.0, f.irradiance, f.ambient, f.inlet};
        if (t >= nan_from && t < nan_until) m.outlet = kNaN;
        if (t >= cloud_from && t < cloud_until &&
            (flicker <= 0.0 || std::fmod(t - cloud_from, 2.0 * flicker) < flicker)) {
            const double deep =
                cloud_ramp > 0.0 ? std::min((t - cloud_from) / cloud_ramp, 1.0) : 1.0;
            m.irradiance *= 1.0 - deep * (1.0 - cloud_share);
        }
        if (sun_noise > 0.0) m.irradiance += sun_noise * sun_normal_(sun_random_);
        if (t >= hot_from && t < hot_until) {
            m.inlet = hot_inlet;
            m.outlet = hot_inlet + 8.0;
        }
        if (t >= bad_inputs_from && t < bad_inputs_until) {
            m.irradiance = 5000.0;
            m.ambient = kNaN;
            m.flow = 0.0;
        }
        answer_late();
        return true;
    }
    bool read_clock(double& c, std::string& error) override {
        std::lock_guard lock(m_);
        if (!up(error)) return false;
        c = reading();
        answer_late();
        return true;
    }
    control::Written write_setpoint(double flow, std::uint16_t heartbeat,
                                    std::string& error) override {
        std::lock_guard lock(m_);
        if (!up(error)) return control::Written::unknown;
        const double t = clock();
        if (t >= refuse_writes_from && t < refuse_writes_until) {
            error = "Illegal data value";
            return control::Written::refused;
        }
        answer_late();
        writes.push_back({t, flow, heartbeat});
        if (flow <= applies_up_to) {
            applying_ = flow;
            apply_at_ = t + apply_delay;
        }
        if (t >= reset_after_write_from && t < reset_after_write_until) {
            connected_ = false;
            error = "Connection reset by peer";
            return control::Written::unknown;
        }
        return control::Written::taken;
    }
    double resolution(double) const override { return 1e-12; }

    struct Write {
        double time, flow;
        std::uint16_t heartbeat;
    };
    std::vector<Write> writes;  // that reached the PLC
    double sun_noise = 0.0;     // W/m2 of Gaussian noise on each irradiance read
    int connects = 0;
    double down_until = 0.0, nan_from = 0.0, nan_until = 0.0;
    double drop_from = 0.0, drop_until = 0.0;  // connections dropped and refused
    double bad_inputs_from = 0.0, bad_inputs_until = 0.0;
    double back_at = 1e9, back_by = 0.0;       // the clock goes back once (a plant restarted)
    double mute_from = 0.0, mute_until = 0.0;  // connections accepted, requests unanswered
    std::vector<double> connect_times;
    // The clock register: `glitches` reads of `glitch` from glitch_at; from
    // stand_from it stands still; odd_clock from odd_from.
    double glitch_at = 1e9, glitch = 0.0;
    int glitches = 0;
    double stand_from = 1e9, stand_until = 1e9;
    double odd_from = 1e9, odd_until = 1e9, odd_clock = 1e30;
    double refuse_samples_from = 0.0, refuse_samples_until = 0.0;  // an exception answer
    double refuse_writes_from = 0.0, refuse_writes_until = 0.0;    // an exception answer
    // The write applied, then the connection reset before the answer.
    double reset_after_write_from = 0.0, reset_after_write_until = 0.0;
    double applies_up_to = 1.0;  // larger setpoints are taken but not applied
    double cloud_from = 1e9, cloud_until = 1e9, cloud_share = 1.0;  // of the irradiance
    double flicker = 0.0;      // s: the cloud there and gone by turns this long, when set
    double cloud_ramp = 0.0;   // s the cloud's edge takes to reach cloud_share
    double apply_delay = 0.0;  // s on the PLC's clock before the flow applied shows it
    double hot_from = 1e9, hot_until = 1e9, hot_inlet = 440.0;  // an inlet beyond the plans
    double delay_min = 0.0, delay_max = 0.0;                    // wall s each answer is late
    double delay_from = 0.0, delay_until = 1e9;

  private:
    std::mt19937_64 sun_random_{5};
    std::normal_distribution<double> sun_normal_{0.0, 1.0};
    std::mutex m_;
    double speed_;
    std::vector<control::ForecastRow> forecast_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool connected_ = false;
    int requests_ = 0;
    double flow_ = 0.005;
    double applying_ = 0.005, apply_at_ = 0.0;
};

// A period's computation in no time: the state of the window's last row, a
// plan whose flow of interval k is 0.003 + 0.00002 k, so that a fallback
// shows which interval it took. Keeps what the loop handed over.
struct QuickPlan {
    std::mutex m;
    std::vector<control::PeriodInput> inputs;
    int instant = 1000;          // computations before they start to take long
    int slow_calls = 1 << 30;    // how many take long after those
    double slow_seconds = 0.0;   // wall time of those
    bool publishes = false;      // a slow one shows a plan of partial_flow reached
    double publish_after = 0.0;  // wall s: when
    bool tells_sun = false;      // the plan says the sun it was made for
    double slow_outlet = 220.0;  // the outlet of a slow one's state, degC
    bool remembers = false;      // a fit keeps a memory of its window's times
    std::function<void(int)> on_call;
    // What the call says of writing the memory file (none: nothing).
    std::function<std::optional<std::string>(int)> memory_written;

    static double flow(int k) { return 0.003 + 0.00002 * k; }
    static double partial_flow(int k) { return 0.004 + 0.00002 * k; }

    static void wait(double seconds, const std::atomic<bool>& cancel) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end && !cancel.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void compute(const control::PeriodInput& in, control::PeriodOutput& out,
                 const std::atomic<bool>& cancel) {
        out = control::PeriodOutput{};
        int call = 0;
        {
            std::lock_guard lock(m);
            inputs.push_back(in);
            call = static_cast<int>(inputs.size());
        }
        if (on_call) on_call(call);
        const bool slow = call > instant && call - instant <= slow_calls;
        if (slow && !publishes) wait(slow_seconds, cancel);
        const auto window = estimator::window_of(std::span(in.rows), in.window);
        bool measured = false;
        for (const auto& r : window) measured = measured || !std::isnan(r.outlet);
        control::Estimate e;
        if (memory_written) out.memory_written = memory_written(call);
        if (window.size() >= 2 && measured) {
            out.fitted = true;
            e.temps.fill(slow ? slow_outlet : 220.0);
            if (remembers) {
                e.memory = estimator::Prior{};
                e.memory->time = in.rows.back().time;
                e.memory->start_time = window.front().time;
            }
        } else if (in.previous) {
            out.carried = true;
            e = *in.previous;
        } else {
            out.plan_note = "no estimate";
            return;
        }
        e.time = in.rows.back().time;
        out.state = e;
        auto field = std::make_unique<engine::Field>();
        out.inputs = control::horizon_table(in.forecast, e.time, in.measured, *field);
        if (tells_sun) {
            control::correct_by_measurement(*field, in.measured, e.time, control::kForecastFade);
            control::keep_sun(*field, out);
        }
        out.plan.timed = true;
        for (int k = 0; k < engine::kTimePoints; ++k) out.plan.times[k] = e.time + 60.0 * k;
        for (int k = 0; k < engine::kIntervals; ++k) out.plan.flows[k] = flow(k);
        if (slow && publishes) {
            wait(publish_after, cancel);
            if (in.progress) {
                in.progress->started(out);
                engine::Profile reached;
                for (int k = 0; k < engine::kIntervals; ++k) reached[k] = partial_flow(k);
                in.progress->iterate(reached);
            }
            wait(slow_seconds, cancel);
            if (cancel.load()) {
                out.plan_note = "cancelled";
                return;
            }
        }
        out.planned = true;
    }
};

struct LoopRun {
    ScratchDir dir;
    control::Settings settings;
    std::shared_ptr<QuickPlan> plan = std::make_shared<QuickPlan>();
    LoopRun() {
        testing_support::copy_example(dir.path());
        settings.directory = dir.path().string();
        settings.plant_clock = true;
        settings.poll = 0.005;
        settings.max_backoff = 0.2;
        // Its wall time as the plan's, as a real computation reports it.
        settings.compute = [p = plan](const control::PeriodInput& in, control::PeriodOutput& out,
                                      const std::atomic<bool>& cancel) {
            const auto began = std::chrono::steady_clock::now();
            p->compute(in, out, cancel);
            out.plan_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        };
    }
    // Until the clock reaches `until`, or after `wall` seconds when given.
    int run(FakePlc& plc, double until, double wall = 0.0) {
        settings.until = until;
        std::atomic<bool> stop{false}, done{false};
        std::thread timer;
        if (wall > 0.0) {
            timer = std::thread([&] {
                const auto end =
                    std::chrono::steady_clock::now() + std::chrono::duration<double>(wall);
                while (!done.load() && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                stop.store(true);
            });
        }
        const int status = control::run_controller(settings, example_parameters(), plc, stop);
        done.store(true);
        if (timer.joinable()) timer.join();
        return status;
    }
    std::vector<std::string> control_lines() const { return lines_of(slurp(dir / "control.log")); }
    std::vector<estimator::LogRow> plant_log() const {
        std::vector<estimator::LogRow> rows;
        estimator::read_log((dir / "plant.log").string(), rows);
        return rows;
    }
};

std::string status_of(const std::string& line) {
    return line.substr(line.rfind(' ') + 1);
}

TEST(ControlLoop, OutageIsLeftOutOfTheLogAndASetpointFollowsTheReconnection) {
    LoopRun r;
    FakePlc plc(50.0);
    // Refused from the start for 90 plant seconds, then up; dropped again
    // from 200 to 260 s.
    plc.down_until = 39600.0 + 90.0;
    plc.drop_from = 39600.0 + 200.0;
    plc.drop_until = 39600.0 + 260.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 420.0), 0);
    EXPECT_GE(plc.connects, 3);
    ASSERT_FALSE(plc.writes.empty());
    for (std::size_t k = 0; k < plc.writes.size(); ++k) {
        EXPECT_EQ(plc.writes[k].heartbeat, k + 1) << "+1 at every write";
    }
    const auto rows = r.plant_log();
    EXPECT_GE(rows.front().time, 39690.0) << "no rows of the outage";
    double back = 0.0;
    for (const auto& row : rows) {
        EXPECT_FALSE(row.time > 39801.0 && row.time < 39860.0) << row.time;
        if (back == 0.0 && row.time >= 39860.0) back = row.time;
    }
    ASSERT_GT(back, 0.0);
    bool disconnected = false, followed = false;
    for (const auto& l : r.control_lines()) {
        const double t = std::stod(l);
        disconnected = disconnected || (t > 39800.0 && t < 39860.0 &&
                                        status_of(l).find("disconnected") != std::string::npos);
        if (t > back && !followed) {
            EXPECT_EQ(l.find(" none "), std::string::npos)
                << "the period after reconnecting: " << l;
            followed = true;
        }
    }
    EXPECT_TRUE(disconnected) << slurp(r.dir / "control.log");
    EXPECT_TRUE(followed);
}

TEST(ControlLoop, APlcThatDoesNotAnswerWhollyIsTriedLessAndLessOften) {
    // A connection that succeeds is not an answer, nor is a clock read
    // without the sample: the back-off goes on growing until a whole
    // exchange succeeds, and the outage is told once.
    const struct {
        const char* what;
        double FakePlc::*from;
        double FakePlc::*until;
    } cases[] = {
        {"accepts, never answers", &FakePlc::mute_from, &FakePlc::mute_until},
        {"answers the clock, refuses the sample", &FakePlc::refuse_samples_from,
         &FakePlc::refuse_samples_until},
    };
    for (const auto& c : cases) {
        LoopRun r;
        r.settings.max_backoff = 1.0;
        FakePlc plc(50.0);
        plc.*c.from = 39600.0 + 30.0;
        plc.*c.until = 39600.0 + 200.0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, 39600.0 + 260.0), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        // Tried again after 0.5 s, then 1 s (the cap): 25, then 50 plant seconds.
        std::vector<double> muted;
        for (const double t : plc.connect_times) {
            if (t >= plc.*c.from && t < plc.*c.until) muted.push_back(t);
        }
        ASSERT_GE(muted.size(), 2u) << c.what;
        double widest = 0.0;
        for (std::size_t k = 1; k < muted.size(); ++k)
            widest = std::max(widest, muted[k] - muted[k - 1]);
        EXPECT_GE(widest, 45.0) << c.what << ": " << muted.size() << " connections while muted";
        EXPECT_FALSE(plc.writes.empty()) << c.what;
        EXPECT_GT(plc.writes.back().time, 39600.0 + 200.0)
            << c.what << ": a setpoint after the PLC answers again";
        EXPECT_EQ(count_of(err, "lost the PLC"), 1) << c.what << ":\n" << err;
        EXPECT_EQ(count_of(err, "connected again"), 1) << c.what << ":\n" << err;
    }
}

TEST(ControlLoop, APlcThatAnswersLateIsSampledFirstAndSaidSlowOnlyWhenItIs) {
    // Each answer 0.2 to 0.45 s late, within the timeout: at 20 times real
    // time 4 to 9 plant seconds of a 10-s sample, the samples and setpoints
    // go on (clock reads wait for them); at 50 times a request takes longer
    // than a sample, which is said when it begins and when it ends.
    const struct {
        const char* what;
        double speed, from, until, end;  // the answers late from..until; the run's end
        std::size_t rows, writes;        // at least
        int slow;                        // times said slow, and in time again
    } cases[] = {
        {"20 times, 0.2-0.45 s late", 20.0, 0.0, 1e9, 39600.0 + 360.0, 24, 4, 0},
        {"50 times, late from 39720 to 40080", 50.0, 39720.0, 40080.0, 39600.0 + 720.0, 40, 8, 1},
    };
    for (const auto& c : cases) {
        LoopRun r;
        monitor::Board board("test");
        r.settings.board = &board;
        r.settings.poll = 0.02;
        FakePlc plc(c.speed);
        plc.delay_min = 0.2;
        plc.delay_max = 0.45;
        plc.delay_from = c.from;
        plc.delay_until = c.until;
        bool shown_down = false;
        r.plan->on_call = [&](int) {
            const monitor::View v = board.copy();
            shown_down = shown_down || (v.plc_ever && !v.plc_connected);
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, c.end, 60.0), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = slurp(r.dir / "plant.log");
        const auto rows = lines_of(log);
        EXPECT_GE(rows.size(), c.rows) << c.what << ":\n" << log << err;
        EXPECT_GE(plc.writes.size(), c.writes) << c.what << ":\n" << slurp(r.dir / "control.log");
        ASSERT_FALSE(rows.empty()) << c.what;
        EXPECT_GT(std::stod(rows.back()), c.end - 30.0) << c.what << ": the clock fell behind";
        EXPECT_EQ(count_of(err, "answers too slowly for a sample"), c.slow) << c.what << ":\n"
                                                                            << err;
        EXPECT_EQ(count_of(err, "answers in time for its samples again"), c.slow) << c.what << ":\n"
                                                                                  << err;
        EXPECT_EQ(shown_down, c.slow > 0) << c.what;
        EXPECT_EQ(slurp(r.dir / "control.log").find("plc-slow") != std::string::npos, c.slow > 0)
            << c.what;
        EXPECT_TRUE(board.copy().plc_connected) << c.what;
    }
}

TEST(ControlLoop, AClockStepCarriesTheEstimateAndTheRowsOntoItsNewTimes) {
    // The PLC's clock set 10 minutes back, or on, once the window is full:
    // the computation after it starts from the last estimate, its memory and
    // the rows before the step, all on the clock's new times.
    for (const double back_by : {600.0, -600.0}) {
        const std::string what = back_by > 0 ? "back" : "forward";
        LoopRun r;
        r.plan->remembers = true;
        FakePlc plc(50.0);
        plc.back_at = 39600.0 + 420.0;
        plc.back_by = back_by;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, 1e9, 14.0), 0) << what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "the clock went " + what + " from"), 1) << err;
        std::vector<control::PeriodInput> inputs;
        {
            std::lock_guard lock(r.plan->m);
            inputs = r.plan->inputs;
        }
        std::size_t after = 0;
        for (std::size_t k = 1; k < inputs.size() && after == 0; ++k) {
            if (std::fabs(inputs[k].now - inputs[k - 1].now) > 300.0) after = k;
        }
        ASSERT_GT(after, 0u) << what << ": no computation after the step\n" << err;
        ASSERT_LT(after + 2, inputs.size()) << what;
        for (std::size_t k = after; k < after + 3; ++k) {
            const control::PeriodInput& in = inputs[k];
            const std::string at = what + ", the computation at " + std::to_string(in.now);
            ASSERT_TRUE(in.previous) << at;
            EXPECT_NEAR(in.previous->time, in.now, 70.0) << at;
            ASSERT_TRUE(in.previous->memory) << at;
            EXPECT_NEAR(in.previous->memory->time, in.previous->time, 1e-6) << at;
            EXPECT_TRUE(in.bias_irradiance) << at << ": the window is full";
            EXPECT_TRUE(in.plan) << at;
            ASSERT_FALSE(in.rows.empty()) << at;
            EXPECT_LT(in.rows.front().time, in.now - 240.0) << at;
            EXPECT_NEAR(in.rows.back().time, in.now, 15.0) << at;
            for (std::size_t j = 1; j < in.rows.size(); ++j) {
                EXPECT_GT(in.rows[j].time, in.rows[j - 1].time) << at;
                EXPECT_LT(in.rows[j].time, in.rows[j - 1].time + 25.0) << at << ": no gap";
            }
        }
        // plant.log holds the times the PLC gave, and goes on after the step.
        const auto rows = lines_of(slurp(r.dir / "plant.log"));
        std::size_t stepped = 0;
        for (std::size_t k = 1; k < rows.size() && stepped == 0; ++k) {
            if (std::fabs(std::stod(rows[k]) - std::stod(rows[k - 1])) > 300.0) stepped = k;
        }
        ASSERT_GT(stepped, 0u) << what;
        EXPECT_GE(rows.size() - stepped, 15u) << what;
        // control.log's lines, the view's with them, go back once and only
        // there: none on the clock from before the step comes after it.
        const auto backs = [](const std::vector<std::string>& lines) {
            int n = 0;
            for (std::size_t k = 1; k < lines.size(); ++k)
                n += std::stod(lines[k]) < std::stod(lines[k - 1]);
            return n;
        };
        EXPECT_EQ(backs(r.control_lines()), back_by > 0 ? 1 : 0) << what << ":\n"
                                                                 << slurp(r.dir / "control.log");
        EXPECT_EQ(backs(rows), back_by > 0 ? 1 : 0) << what;
    }
}

TEST(ControlLoop, AClockThatGoesBackLessThanAPeriodDoesNotStopSampling) {
    // A plant restarted 90 s earlier under a period of 100 s, at 39750: the
    // next sample and the period of 39700 come at once, not when the clock
    // is back where it was.
    LoopRun r;
    r.settings.period = 100.0;
    r.settings.budget = 50.0;
    FakePlc plc(50.0);
    plc.back_at = 39600.0 + 150.0;
    plc.back_by = 90.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 160.0), 0);
    // The first line after the time went back.
    const auto after_restart = [](const std::vector<std::string>& lines) {
        for (std::size_t k = 1; k < lines.size(); ++k) {
            if (std::stod(lines[k]) < std::stod(lines[k - 1])) return std::stod(lines[k]);
        }
        return kInf;
    };
    EXPECT_LT(after_restart(lines_of(slurp(r.dir / "plant.log"))), 39675.0)
        << slurp(r.dir / "plant.log");
    EXPECT_LT(after_restart(r.control_lines()), 39715.0) << slurp(r.dir / "control.log");
}

TEST(ControlLoop, MissingReadingsAreHeldAndNeverReachTheComputation) {
    LoopRun r;
    FakePlc plc(50.0);
    plc.nan_from = 39600.0 + 60.0;
    plc.nan_until = 39600.0 + 250.0;
    plc.bad_inputs_from = 39600.0 + 100.0;
    plc.bad_inputs_until = 39600.0 + 160.0;
    r.settings.window = 120.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 300.0), 0);
    const auto rows = r.plant_log();
    int nans = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        nans += std::isnan(rows[k].outlet);
        if (rows[k].time > plc.bad_inputs_from && rows[k].time < plc.bad_inputs_until) {
            ASSERT_GT(k, 0u);
            EXPECT_EQ(rows[k].irradiance, rows[k - 1].irradiance) << "held";
            EXPECT_EQ(rows[k].ambient, rows[k - 1].ambient) << "held";
            EXPECT_EQ(rows[k].flow, rows[k - 1].flow) << "held";
        }
    }
    EXPECT_GT(nans, 15);
    for (const auto& in : r.plan->inputs) {
        for (const auto& row : in.rows) {
            EXPECT_TRUE(estimator::row_fault(row, nullptr).empty()) << row.time;
        }
    }
    // A window without an outlet: the state carried forward, said so.
    const std::string log = slurp(r.dir / "control.log");
    EXPECT_NE(log.find("carried-forward"), std::string::npos) << log;
}

TEST(ControlLoop, OverrunningTheBudgetSendsThePlanInForceAndALatePlanFromItsArrival) {
    LoopRun r;
    FakePlc plc(50.0);
    // Two plans in time, then computations of 3 s (150 plant seconds)
    // against a budget of 20: each period over its budget sends the plan in
    // force's flow for its interval, and a plan that comes late is in force
    // from its arrival (a line of its own, its flow for that interval).
    r.plan->instant = 2;
    r.plan->slow_seconds = 3.0;
    r.settings.budget = 20.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 500.0), 0);
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 7u);
    // The plan of the second period, from its last sample on.
    ASSERT_GE(r.plan->inputs.size(), 2u);
    double planned = r.plan->inputs[1].rows.back().time;
    std::size_t next = 2;  // the computation whose plan comes next
    EXPECT_EQ(status_of(lines[1]), "ok");
    double last = 0.0;
    for (std::size_t k = 2; k < lines.size(); ++k) {
        std::istringstream f(lines[k]);
        double t = 0.0, setpoint = 0.0;
        f >> t >> setpoint;
        EXPECT_GE(t, last) << "lines in time order: " << lines[k];
        last = t;
        if (status_of(lines[k]) == "late-plan") {
            ASSERT_LT(next, r.plan->inputs.size()) << lines[k];
            planned = r.plan->inputs[next++].rows.back().time;
        } else {
            EXPECT_EQ(status_of(lines[k]), "late") << lines[k];
        }
        const int interval = static_cast<int>(std::floor((t - planned) / 60.0));
        EXPECT_NEAR(setpoint, QuickPlan::flow(interval), 1e-8) << lines[k];
    }
    EXPECT_GE(next, 3u) << "a late plan taken:\n" << slurp(r.dir / "control.log");
    // The next computation starts from the late plan.
    ASSERT_GT(r.plan->inputs.size(), next);
    ASSERT_TRUE(r.plan->inputs[next].plan);
    EXPECT_EQ(r.plan->inputs[next].plan->times[0], r.plan->inputs[next - 1].rows.back().time);
}

TEST(ControlLoop, OverrunningTheBudgetBeforeAnyPlanSendsTheSteadyFlow) {
    LoopRun r;
    FakePlc plc(50.0);
    r.plan->instant = 0;
    r.plan->slow_seconds = 1.0;
    r.settings.budget = 10.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 180.0), 0);
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(" none "), std::string::npos) << "a setpoint every period: " << l;
    }
    EXPECT_EQ(status_of(lines[0]), "late,steady-flow");
    // The flow that holds 220 degC in steady state at the first sample.
    const auto rows = r.plant_log();
    ASSERT_FALSE(rows.empty());
    const double t = std::stod(lines[0]);
    const double steady = control::steady_flow(
        example_parameters(), t, {rows[0].irradiance, rows[0].ambient, rows[0].inlet});
    std::istringstream f(lines[0]);
    double time = 0.0, setpoint = 0.0;
    f >> time >> setpoint;
    EXPECT_NEAR(setpoint, steady, 1e-7);
    EXPECT_GT(steady, 0.002);
    EXPECT_LT(steady, 0.012);
    ASSERT_FALSE(plc.writes.empty());
    EXPECT_LT(plc.writes[0].time, 39600.0 + 60.0) << "the first period writes";
}

// Two computations in time, then `slow` that reach a plan after `after` s of
// wall time and never end on their own, against a budget of 20 plant s.
void reaching_plans(LoopRun& r, int slow, double after) {
    r.plan->instant = 2;
    r.plan->slow_calls = slow;
    r.plan->publishes = true;
    r.plan->publish_after = after;
    r.plan->slow_seconds = 60.0;
    r.settings.budget = 20.0;
}

// The anytime plan: when the budget is spent, the best schedule the plan
// has reached goes out for the period and is the next one's warm start; the
// computation is cut, so the next period computes again. Said once as it
// starts, once as it ends.
TEST(ControlLoop, APlanCutAtItsBudgetGoesOutAndIsTheNextWarmStart) {
    LoopRun r;
    FakePlc plc(50.0);
    reaching_plans(r, 3, 0.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.run(plc, 39600.0 + 420.0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 7u) << err;
    EXPECT_EQ(status_of(lines[1]), "ok");
    for (std::size_t k = 2; k < lines.size(); ++k) {
        const bool cut = k <= 4;
        EXPECT_EQ(status_of(lines[k]), cut ? "partial" : "ok") << lines[k];
        std::istringstream f(lines[k]);
        double t = 0.0, setpoint = 0.0;
        f >> t >> setpoint;
        EXPECT_NEAR(setpoint, cut ? QuickPlan::partial_flow(0) : QuickPlan::flow(0), 1e-8)
            << lines[k];
    }
    // Every period computed: a cut computation ends at once.
    EXPECT_EQ(r.plan->inputs.size(), lines.size());
    for (std::size_t k = 3; k <= 5 && k < r.plan->inputs.size(); ++k) {
        ASSERT_TRUE(r.plan->inputs[k].plan) << k;
        EXPECT_EQ(r.plan->inputs[k].plan->flows[0], QuickPlan::partial_flow(0))
            << "warm-started from the plan cut at " << k;
    }
    EXPECT_EQ(count_of(err, "overran their budget"), 1) << err;
    EXPECT_EQ(count_of(err, "(partial)"), 1) << err;
    EXPECT_EQ(count_of(err, "within their budget again"), 1) << err;
}

// A plan that comes late from a state the samples at its time contradict
// (planned from an outlet of 247 degC while it read 213) is not put in
// force: the plan in force stays, said once.
TEST(ControlLoop, ALatePlanFromAStateTheSamplesContradictIsNotUsed) {
    LoopRun r;
    FakePlc plc(50.0);
    r.plan->instant = 2;
    r.plan->slow_seconds = 3.0;
    r.plan->slow_outlet = 247.0;  // the PLC's outlet reads 218
    r.settings.budget = 20.0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.run(plc, 39600.0 + 420.0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 6u);
    ASSERT_GE(r.plan->inputs.size(), 4u) << "two late computations ended";
    const double planned = r.plan->inputs[1].rows.back().time;
    for (std::size_t k = 2; k < lines.size(); ++k) {
        // The PLC's flow applied may be slow to show under load: not-applied
        // besides is no matter here.
        const std::string status = status_of(lines[k]);
        EXPECT_TRUE(status == "late" || status == "late,not-applied") << lines[k];
        std::istringstream f(lines[k]);
        double t = 0.0, setpoint = 0.0;
        f >> t >> setpoint;
        const int interval = static_cast<int>(std::floor((t - planned) / 60.0));
        EXPECT_NEAR(setpoint, QuickPlan::flow(interval), 1e-8) << "the plan in force: " << lines[k];
    }
    EXPECT_EQ(count_of(err, "a plan that came late started from an outlet of 247.0 degC"), 1)
        << err;
    EXPECT_EQ(count_of(err, ", the samples show 218."), 1) << err;
    EXPECT_EQ(count_of(err, ": not used, the plan in force stays\n"), 1) << err;
}

// A memory file that cannot be written (a full disk) is said once, and once
// when it is written again; not every period.
TEST(ControlLoop, AMemoryThatCannotBeWrittenIsSaidOnceAndWhenItIsAgain) {
    LoopRun r;
    r.settings.period = 20.0;
    r.settings.budget = 10.0;
    const std::string file = (r.dir / "estimate.txt").string();
    const std::string full = file + ": cannot write: No space left on device";
    r.plan->memory_written = [&](int call) -> std::optional<std::string> {
        if (call == 1 || call == 2 || call == 3 || call == 6 || call == 7) return full;
        return "";
    };
    FakePlc plc(50.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.run(plc, 39600.0 + 185.0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(r.plan->inputs.size(), 9u) << err;
    EXPECT_EQ(count_of(err, "vantra-control: " + full + "\n"), 2) << err;
    EXPECT_EQ(count_of(err, "vantra-control: " + file + ": written again\n"), 2) << err;
}

// No plan reached by the deadline: the plan in force goes out, and the first
// the computation reaches after it is in force from its arrival; the rest is
// not waited for.
TEST(ControlLoop, AFirstPlanReachedAfterTheBudgetIsInForceFromItsArrival) {
    LoopRun r;
    FakePlc plc(50.0);
    reaching_plans(r, 1, 1.0);  // 50 plant s
    EXPECT_EQ(r.run(plc, 39600.0 + 360.0), 0);
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 6u);
    std::vector<std::string> statuses;
    for (const auto& l : lines) statuses.push_back(status_of(l));
    ASSERT_EQ(statuses[2], "late") << slurp(r.dir / "control.log");
    ASSERT_EQ(statuses[3], "late-plan") << slurp(r.dir / "control.log");
    for (std::size_t k = 4; k < statuses.size(); ++k) EXPECT_EQ(statuses[k], "ok") << lines[k];
    std::istringstream f(lines[3]);
    double t = 0.0, setpoint = 0.0;
    f >> t >> setpoint;
    const double planned = r.plan->inputs[2].rows.back().time;
    EXPECT_GT(t, planned + 20.0);
    EXPECT_NEAR(setpoint, QuickPlan::partial_flow(static_cast<int>((t - planned) / 60.0)), 1e-8);
    // Every period after it computed.
    EXPECT_EQ(r.plan->inputs.size(), lines.size() - 1);
}

TEST(ControlLoop, AForecastThatCannotBeReadLeavesTheLastGoodOne) {
    LoopRun r;
    FakePlc plc(50.0);
    const std::string good = slurp(r.dir / "extinp.txt");
    const fs::path path = r.dir / "extinp.txt";
    // From the third period on, half-written.
    r.plan->on_call = [&](int call) {
        if (call == 2) spit(path, good.substr(0, good.size() / 3));
    };
    EXPECT_EQ(r.run(plc, 39600.0 + 300.0), 0);
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 5u);
    for (std::size_t k = 2; k < lines.size(); ++k) {
        EXPECT_EQ(status_of(lines[k]), "stale-forecast") << lines[k];
    }
    for (const auto& in : r.plan->inputs) EXPECT_EQ(in.forecast.size(), 725u);
}

TEST(ControlLoop, AnUntilAlreadyPassedEndsWithStatus2AndNothingWritten) {
    const struct {
        const char* what;
        bool plant_clock;
        double until;
    } cases[] = {{"plant clock", true, 39000.0}, {"system clock", false, 0.0}};
    for (const auto& c : cases) {
        LoopRun r;
        r.settings.plant_clock = c.plant_clock;
        FakePlc plc(50.0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, c.until), 2) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("has already passed"), std::string::npos) << c.what << ": " << err;
        EXPECT_TRUE(plc.writes.empty()) << c.what;
    }
}

TEST(ControlLoop, AStartThatFailsOnALogLeavesPlantLogAsItWas) {
    const std::string log = "39000 0.004 220.5 900 25 150\n39010 0.0";
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"control.log a directory",
         [](const fs::path& d) { fs::create_directory(d / "control.log"); }},
        {"control.log a FIFO",
         [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "control.log").c_str(), 0600), 0); }},
        {"plant.log a FIFO",
         [](const fs::path& d) {
             fs::remove(d / "plant.log");
             ASSERT_EQ(::mkfifo((d / "plant.log").c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        LoopRun r;
        spit(r.dir / "plant.log", log);
        c.make(r.dir.path());
        FakePlc plc(50.0);
        EXPECT_THROW(r.run(plc, 39700.0), report::FatalError) << c.what;
        if (fs::is_regular_file(r.dir / "plant.log")) {
            EXPECT_EQ(slurp(r.dir / "plant.log"), log) << c.what;
        }
        EXPECT_TRUE(plc.writes.empty()) << c.what;
    }
}

TEST(ControlLoop, NoForecastAtAllMeansPersistence) {
    LoopRun r;
    FakePlc plc(50.0);
    fs::remove(r.dir / "extinp.txt");
    EXPECT_EQ(r.run(plc, 39600.0 + 200.0), 0);
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        EXPECT_EQ(status_of(lines[k]), "stale-forecast,persistence") << lines[k];
    }
    EXPECT_FALSE(plc.writes.empty());
}

// A forecast whose irradiance is far from the sensor's for minutes is set
// aside: the periods plan on the inputs measured, say so in control.log,
// and standard error says it once when it begins and once when it ends.
TEST(ControlLoop, AForecastFarFromTheSensorForMinutesIsSetAside) {
    const struct {
        const char* what;
        double forecast_share;  // of the sensor's irradiance
        double dark_from;       // the sensor reads no sun from then on
        bool flagged;
    } cases[] = {
        {"a forecast of no sun under 880 W/m2, then none read", 0.0, 39900.0, true},
        {"a forecast 20 % under the sensor", 0.8, 1e9, false},
    };
    for (const auto& c : cases) {
        LoopRun r;
        FakePlc plc(50.0);
        {
            std::ofstream out(r.dir / "extinp.txt");
            char row[120];
            for (const auto& f : example_forecast()) {
                std::snprintf(row, sizeof row, "%.1f %.2f %.2f %.2f\n", f.time,
                              f.irradiance * c.forecast_share, f.ambient, f.inlet);
                out << row;
            }
        }
        plc.cloud_from = c.dark_from;
        plc.cloud_share = 0.0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, 39600.0 + 660.0), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = slurp(r.dir / "control.log");
        const int flag = c.flagged ? 1 : 0;
        EXPECT_EQ(count_of(err, "(forecast-disagrees)"), flag) << c.what << ":\n" << err;
        EXPECT_EQ(count_of(err, "agrees with the sensor's again"), flag) << c.what << ":\n" << err;
        // Set aside after 180 s of samples that disagree, taken again 180 s
        // after they agree; a period near either edge may go either way.
        const auto doubted = [&](double t) -> std::optional<bool> {
            if (!c.flagged) return false;
            const double from = 39600.0 + 180.0, until = c.dark_from + 180.0;
            if (std::fabs(t - from) < 10.0 || std::fabs(t - until) < 10.0) return std::nullopt;
            return t > from && t < until;
        };
        int set_aside = 0;
        for (const auto& l : r.control_lines()) {
            const auto d = doubted(std::stod(l));
            if (!d) continue;
            set_aside += *d;
            const std::string status = status_of(l);
            if (*d) {
                EXPECT_EQ(status, "forecast-disagrees,persistence") << c.what << "\n" << log;
            } else {
                EXPECT_EQ(status.find("forecast-disagrees"), std::string::npos) << c.what << "\n"
                                                                                << log;
            }
        }
        EXPECT_EQ(set_aside > 0, c.flagged) << c.what << "\n" << log;
        for (const auto& in : r.plan->inputs) {
            const auto d = doubted(in.now);
            if (d) {
                EXPECT_EQ(in.forecast.empty(), *d) << c.what << " at " << in.now;
            }
        }
    }
}

// ---- the operator's view --------------------------------------------------------

// The board the view reads holds what the logs say: every period's line,
// the samples, the plan in force with its predicted outlet, the connection
// and its loss.
TEST(ControlLoop, TheViewsBoardHoldsWhatTheLogsSay) {
    LoopRun r;
    monitor::Board board("test");
    r.settings.board = &board;
    monitor::SaidToBoard said(board);
    std::string error;
    ASSERT_TRUE(said.start(error)) << error;
    FakePlc plc(50.0);
    plc.drop_from = 39600.0 + 200.0;
    plc.drop_until = 39600.0 + 260.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 420.0), 0);
    const monitor::View v = board.copy(monitor::kHistoryMinutes);

    const auto lines = r.control_lines();
    ASSERT_EQ(v.periods.size(), lines.size());
    bool disconnected = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const auto& p = v.periods[k];
        EXPECT_NEAR(std::stod(lines[k]), p.time, 0.0005) << lines[k];
        EXPECT_EQ(status_of(lines[k]), p.status) << lines[k];
        EXPECT_EQ(lines[k].find(" none ") == std::string::npos, std::isfinite(p.setpoint))
            << lines[k];
        disconnected = disconnected || p.status.find("disconnected") != std::string::npos;
    }
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(v.setpoint, plc.writes.back().flow);
    EXPECT_EQ(v.counters.setpoint_writes, plc.writes.size());

    const auto rows = r.plant_log();
    ASSERT_EQ(v.samples.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k)
        EXPECT_NEAR(v.samples[k].time, rows[k].time, 0.0005);

    ASSERT_EQ(v.plan.flows.size(), static_cast<std::size_t>(engine::kIntervals));
    EXPECT_EQ(v.plan.flows[1], QuickPlan::flow(1));
    ASSERT_EQ(v.plan.outlet.size(), static_cast<std::size_t>(engine::kTimePoints));
    EXPECT_EQ(v.plan.outlet[0], 220.0) << "from the estimate";
    EXPECT_TRUE(v.plc_connected);
    bool lost = false;
    for (const auto& m : v.messages) lost = lost || m.text.rfind("lost the PLC", 0) == 0;
    EXPECT_TRUE(lost);
}

// Every line said on standard error reaches the view, with the address of a
// PLC that cannot be reached.
TEST(ControlLoop, EveryLineSaidReachesTheView) {
    LoopRun r;
    monitor::Board board("test");
    r.settings.board = &board;
    FakePlc plc(50.0);
    plc.down_until = 39600.0 + 30.0;
    plc.back_at = 39600.0 + 200.0;
    plc.back_by = 150.0;
    {
        monitor::SaidToBoard said(board);
        std::string error;
        ASSERT_TRUE(said.start(error)) << error;
        EXPECT_EQ(r.run(plc, 39600.0 + 260.0), 0);
    }
    const monitor::View v = board.copy();
    for (const char* text :
         {"cannot reach the PLC: connection refused", "connected again", "the clock went back"}) {
        bool found = false;
        for (const auto& m : v.messages) found = found || m.text.rfind(text, 0) == 0;
        EXPECT_TRUE(found) << text;
    }
}

// A period begun between minutes (a cloud came) and still computing at the
// next minute: that minute's line, late, comes after the one begun before
// it; control.log and the view's history stay in time order, whole.
TEST(ControlLoop, APeriodBegunBetweenMinutesIsLoggedBeforeTheNextMinutes) {
    LoopRun r;
    monitor::Board board("test");
    r.settings.board = &board;
    r.settings.budget = 50.0;
    r.plan->tells_sun = true;
    r.plan->instant = 0;
    r.plan->slow_seconds = 1.2;  // 30 s of the plant's clock
    FakePlc plc(25.0);
    plc.cloud_from = 39690.0;
    plc.cloud_share = 0.4;
    EXPECT_EQ(r.run(plc, 39600.0 + 300.0), 0);
    const std::string log = slurp(r.dir / "control.log");
    const auto lines = r.control_lines();
    bool off_grid = false, late = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const double t = std::stod(lines[k]);
        if (k > 0) {
            EXPECT_GE(t, std::stod(lines[k - 1])) << log;
        }
        off_grid = off_grid || std::fmod(t, 60.0) > 1.0;
        late = late || status_of(lines[k]).find("late") != std::string::npos;
    }
    EXPECT_TRUE(off_grid && late) << "the case not made: " << log;
    const monitor::View v = board.copy(monitor::kHistoryMinutes);
    ASSERT_EQ(v.periods.size(), lines.size()) << log;
    for (std::size_t k = 0; k < lines.size(); ++k)
        EXPECT_NEAR(v.periods[k].time, std::stod(lines[k]), 0.0005) << lines[k];
}

// Computations that overran the budget count in the view's histogram when
// they end, with the time they took.
TEST(ControlLoop, ALateComputationCountsInTheViewWhenItEnds) {
    LoopRun r;
    monitor::Board board("test");
    r.settings.board = &board;
    r.plan->instant = 0;
    r.plan->slow_seconds = 1.0;
    r.settings.budget = 10.0;
    FakePlc plc(50.0);
    EXPECT_EQ(r.run(plc, 39600.0 + 180.0), 0);
    const monitor::View v = board.copy();
    // All but the one cancelled at the end, if one was running.
    EXPECT_GE(v.counters.compute_count + 1, r.plan->inputs.size());
    EXPECT_GE(v.counters.compute_count, 2u);
    EXPECT_GE(v.counters.compute_sum, 1.0 * static_cast<double>(v.counters.compute_count));
}

TEST(ControlLoop, AClockThatGlitchesStandsOrReadsNoTimeIsCarriedOn) {
    const auto glitch = [](double value, int reads) {
        return [=](FakePlc& p) {
            p.glitch_at = 39700.0;
            p.glitch = value;
            p.glitches = reads;
        };
    };
    const struct {
        const char* what;
        std::function<void(FakePlc&)> fault;
        const char* status;  // in control.log
        const char* says;    // once on standard error
    } cases[] = {
        {"one read of 1e9", glitch(1e9, 1), "clock-glitch", "clock read 1000000000 s, far"},
        {"two reads of 1e30", glitch(1e30, 2), "clock-glitch", "clock read 1e+30 s, far"},
        {"standing still for 120 s",
         [](FakePlc& p) {
             p.stand_from = 39700.0;
             p.stand_until = 39820.0;
         },
         "clock-stopped", "stands still at 39700"},
        {"1e30 from 39700 on", [](FakePlc& p) { p.odd_from = 39700.0; }, "clock-implausible",
         "reads 1e+30, no time in seconds"},
    };
    for (const auto& c : cases) {
        LoopRun r;
        FakePlc plc(100.0);
        c.fault(plc);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, 39600.0 + 240.0, 20.0), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, c.says), 1) << c.what << ":\n" << err;
        EXPECT_EQ(err.find("went back"), std::string::npos) << c.what << ":\n" << err;
        // Periods at their times, each with its setpoint after the first
        // (no estimate from one row); rows in order.
        const auto lines = r.control_lines();
        ASSERT_GE(lines.size(), 4u) << c.what;
        bool said = false;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (k > 0) {
                EXPECT_NE(lines[k].find(" 0.00300000 "), std::string::npos)
                    << c.what << ": " << lines[k];
            }
            EXPECT_LE(std::stod(lines[k]), 39600.0 + 240.0) << c.what;
            // A clock standing still is noticed after 0.5 s of wall time (50
            // s here): the period due meanwhile comes then.
            if (k > 0) {
                EXPECT_GT(std::stod(lines[k]), std::stod(lines[k - 1]) + 25.0) << c.what;
            }
            said = said || status_of(lines[k]).find(c.status) != std::string::npos;
        }
        EXPECT_TRUE(said) << c.what << ":\n" << slurp(r.dir / "control.log");
        EXPECT_LE(plc.writes.size(), lines.size()) << c.what << ": a write per period";
        const auto rows = r.plant_log();
        ASSERT_FALSE(rows.empty()) << c.what;
        for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_GT(rows[k].time, rows[k - 1].time);
        EXPECT_LE(rows.back().time, 39600.0 + 241.0) << c.what;
        // The rows in memory and the estimate went on from before the fault.
        ASSERT_FALSE(r.plan->inputs.empty());
        EXPECT_LT(r.plan->inputs.back().rows.front().time, 39700.0) << c.what;
        EXPECT_TRUE(r.plan->inputs.back().previous) << c.what;
    }
}

TEST(ControlLoop, AClockThatNeverReadsATimeIsAFaultNotAPeriodEachSample) {
    for (const double odd : {1e30, 1e190 * 39600.0, kNaN, -kInf}) {
        LoopRun r;
        FakePlc plc(100.0);
        plc.odd_from = 0.0;
        plc.odd_clock = odd;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, 39600.0 + 300.0, 0.5), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "no time in seconds: no time until it reads one"), 1)
            << odd << ":\n"
            << err;
        EXPECT_TRUE(plc.writes.empty()) << odd;
        EXPECT_TRUE(r.control_lines().empty()) << odd;
        EXPECT_EQ(slurp(r.dir / "plant.log"), "") << odd;
        EXPECT_EQ(plc.connects, 1) << odd;
    }
}

TEST(ControlLoop, WritesThePlcDidNotTakeAreLoggedSo) {
    const struct {
        const char* what;
        std::function<void(FakePlc&)> fault;
        const char* status;  // in every line before `until`; null: none
        double until;
        const char* says;  // once on standard error
        int connects;      // 0: any
    } cases[] = {
        {"refused",
         [](FakePlc& p) {
             p.refuse_writes_from = 0.0;
             p.refuse_writes_until = 39750.0;
         },
         "write-refused", 39750.0, "refuses the setpoint: Illegal data value", 1},
        // Each write is an outage of its own, told each time.
        {"applied, then the connection reset",
         [](FakePlc& p) {
             p.reset_after_write_from = 0.0;
             p.reset_after_write_until = 39750.0;
         },
         "unconfirmed", 39750.0, nullptr, 0},
        {"taken, not applied", [](FakePlc& p) { p.applies_up_to = 0.0025; }, "not-applied", 1e9,
         "did not apply the setpoint", 1},
        {"applied a second later", [](FakePlc& p) { p.apply_delay = 1.0; }, nullptr, 0.0, nullptr,
         1},
    };
    for (const auto& c : cases) {
        LoopRun r;
        FakePlc plc(100.0);
        c.fault(plc);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.run(plc, 39600.0 + 240.0, 20.0), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.says) {
            EXPECT_EQ(count_of(err, c.says), 1) << c.what << ":\n" << err;
        }
        const auto lines = r.control_lines();
        ASSERT_GE(lines.size(), 4u) << c.what;
        // After the first line (no estimate from one row) the setpoint sent
        // is logged, whatever became of it.
        for (std::size_t k = 1; k < lines.size(); ++k) {
            const std::string& l = lines[k];
            EXPECT_EQ(l.find(" none "), std::string::npos) << c.what << ": " << l;
            const bool faulty = std::stod(l) < c.until && c.status;
            EXPECT_EQ(status_of(l), faulty ? c.status : "ok") << c.what << ": " << l;
        }
        // Never one heartbeat for two setpoints.
        for (std::size_t k = 1; k < plc.writes.size(); ++k) {
            EXPECT_NE(plc.writes[k].heartbeat, plc.writes[k - 1].heartbeat) << c.what;
        }
        if (c.connects) {
            EXPECT_EQ(plc.connects, c.connects) << c.what;
        }
    }
}

TEST(ControlLoop, APeriodMissedInAnOutageRunsWhenThePlcAnswers) {
    // Gone from 39630 to 39700: the period of 39660 falls in the outage.
    LoopRun r;
    FakePlc plc(50.0);
    plc.drop_from = 39630.0;
    plc.drop_until = 39700.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 200.0), 0);
    const auto lines = r.control_lines();
    std::vector<double> times;
    for (const auto& l : lines) times.push_back(std::stod(l));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(status_of(lines[1]), "disconnected") << lines[1];
    // Back at 39700 and retried every 0.2 s (10 plant seconds): the period
    // runs then, not at 39720, from the state carried to then.
    EXPECT_GE(times[2], 39700.0);
    EXPECT_LT(times[2], 39715.0) << slurp(r.dir / "control.log");
    EXPECT_EQ(status_of(lines[2]), "ok") << lines[2];
    ASSERT_GE(r.plan->inputs.size(), 2u);
    EXPECT_NEAR(r.plan->inputs[1].now, times[2], 1e-3);
    EXPECT_GE(r.plan->inputs[1].rows.back().time, 39700.0) << "the sample of the reconnection";
    EXPECT_GE(times[3], 39720.0) << "the next at its time";
}

TEST(ControlLoop, ACloudThePlanWasNotMadeForStartsAPeriodAtOnce) {
    // 40 % of the sun from 39690 to 39760: the periods of 39660 and 39720
    // were made for the forecast's.
    LoopRun r;
    r.plan->tells_sun = true;
    FakePlc plc(50.0);
    plc.cloud_from = 39690.0;
    plc.cloud_until = 39760.0;
    plc.cloud_share = 0.4;
    EXPECT_EQ(r.run(plc, 39600.0 + 300.0), 0);
    const std::string log = slurp(r.dir / "control.log");
    std::vector<double> off_grid;
    for (const auto& l : r.control_lines()) {
        const double t = std::stod(l);
        if (t > 39610.0) {  // the first has no log yet
            EXPECT_EQ(status_of(l), "ok") << l;
        }
        if (std::fmod(t, 60.0) > 1.0) off_grid.push_back(t);
    }
    // Within a sample of the cloud's coming, again within a sample of its
    // going (and perhaps once as the plan's fade drifts from the cloud);
    // never without a cloud.
    ASSERT_GE(off_grid.size(), 2u) << log;
    EXPECT_LE(off_grid.size(), 4u) << log;
    EXPECT_GE(off_grid.front(), 39690.0) << log;
    EXPECT_LE(off_grid.front(), 39705.0) << log;
    EXPECT_GE(off_grid.back(), 39760.0) << log;
    EXPECT_LE(off_grid.back(), 39775.0) << log;
    bool planned_on_the_cloud = false;
    for (const auto& in : r.plan->inputs) {
        if (in.now >= 39690.0 && in.now <= 39705.0) {
            planned_on_the_cloud = in.measured[0] < 400.0;
        }
    }
    EXPECT_TRUE(planned_on_the_cloud) << "planned from the sensor's sun";
}

// A forecast 10 % too sunny all along: after the 15 minutes the error is
// learned from, every plan is made on the sun the samples showed, though a
// period's fit keeps only minutes of the log.
TEST(ControlLoop, PlansCarryTheForecastsErrorTheSamplesShowed) {
    LoopRun r;
    FakePlc plc(100.0);
    {
        std::ofstream out(r.dir / "extinp.txt");
        char row[120];
        for (const auto& f : example_forecast()) {
            std::snprintf(row, sizeof row, "%.1f %.2f %.2f %.2f\n", f.time, f.irradiance * 1.1,
                          f.ambient, f.inlet);
            out << row;
        }
    }
    EXPECT_EQ(r.run(plc, 39600.0 + 1500.0), 0);
    ASSERT_FALSE(r.plan->inputs.empty());
    EXPECT_EQ(r.plan->inputs.front().forecast_share, 1.0) << "nothing learned yet";
    const auto& last = r.plan->inputs.back();
    EXPECT_GE(last.now, 39600.0 + 1320.0);
    EXPECT_NEAR(last.forecast_share, 1.0 / 1.1, 0.01);
}

// A sensor noisy by 60 W/m2 a sample: the plans start from its readings
// smoothed, and its noise starts no period of its own; a cloud still does,
// within a sample or two, planned on the cloud's sun.
TEST(ControlLoop, ANoisySunSensorIsSmoothedForThePlansButACloudIsNot) {
    LoopRun r;
    r.plan->tells_sun = true;
    FakePlc plc(50.0);
    plc.sun_noise = 60.0;
    plc.cloud_from = 40200.0;
    plc.cloud_until = 40300.0;
    plc.cloud_share = 0.4;
    EXPECT_EQ(r.run(plc, 39600.0 + 780.0), 0);
    const std::string log = slurp(r.dir / "control.log");
    const auto forecast = example_forecast();
    const auto sun = [&](double t) {
        return forecast[static_cast<std::size_t>((t - 39600.0) / 15.0)].irradiance;
    };
    double off = 0.0;
    int clear = 0, at_once_without_cloud = 0;
    bool planned_on_the_cloud = false;
    for (const auto& in : r.plan->inputs) {
        const bool near_cloud = in.now >= plc.cloud_from - 10.0 && in.now <= plc.cloud_until + 60.0;
        if (std::fmod(in.now, 60.0) > 1.0 && !near_cloud && in.now > 39700.0) {
            ++at_once_without_cloud;
        }
        if (in.now >= 39700.0 && in.now < plc.cloud_from) {
            off += std::fabs(in.measured[0] - sun(in.now));
            ++clear;
        }
        if (in.now >= plc.cloud_from && in.now <= plc.cloud_from + 25.0) {
            planned_on_the_cloud = in.measured[0] < 0.4 * sun(in.now) + 180.0;
        }
    }
    ASSERT_GE(clear, 6) << log;
    // Unsmoothed, 0.8 times the noise on average.
    EXPECT_LT(off / clear, 30.0) << log;
    // The fit's rows too; plant.log keeps what the sensor read.
    double row_off = 0.0, logged_off = 0.0;
    int rows = 0, logged = 0;
    for (const auto& row : r.plan->inputs.back().rows) {
        if (row.time < 39700.0 || row.time >= plc.cloud_from) continue;
        row_off += std::fabs(row.irradiance - sun(row.time));
        ++rows;
    }
    for (const auto& row : r.plant_log()) {
        if (row.time >= 39700.0 && row.time < plc.cloud_from) {
            logged_off += std::fabs(row.irradiance - sun(row.time));
            ++logged;
        }
    }
    ASSERT_GE(rows, 30) << log;
    EXPECT_LT(row_off / rows, 30.0);
    ASSERT_GE(logged, 30) << log;
    EXPECT_GT(logged_off / logged, 35.0);
    EXPECT_LE(at_once_without_cloud, 1) << log;
    EXPECT_TRUE(planned_on_the_cloud) << log;
}

// A computation started on a sun the sensor no longer shows is not waited
// on when the sensor shows it for two samples: its best plan goes out and a
// period for the sun begins at once. One noisy sample cuts nothing.
TEST(ControlLoop, ACloudThatComesDuringAComputationStartsAPeriodAtOnce) {
    const struct {
        const char* what;
        double until;  // the cloud's end; it comes at 39730, during the third period's
        bool at_once;
    } cases[] = {{"a cloud", 1e9, true}, {"one noisy sample", 39735.0, false}};
    for (const auto& c : cases) {
        LoopRun r;
        r.plan->tells_sun = true;
        r.plan->instant = 2;
        r.plan->slow_calls = 1;
        r.plan->publishes = true;
        r.plan->slow_seconds = 60.0;
        r.settings.budget = 55.0;
        FakePlc plc(50.0);
        plc.cloud_from = 39730.0;
        plc.cloud_until = c.until;
        plc.cloud_share = 0.4;
        EXPECT_EQ(r.run(plc, 39600.0 + 240.0), 0);
        const std::string log = slurp(r.dir / "control.log");
        bool between = false;
        for (const auto& l : r.control_lines()) {
            const double t = std::stod(l);
            if (t > 39721.0 && t < 39775.0) {
                between = true;
                EXPECT_LE(t, 39750.0) << c.what << ": within two samples of the cloud\n" << log;
            }
        }
        EXPECT_EQ(between, c.at_once) << c.what << ":\n" << log;
    }
}

// The sun starts a period between the minutes only when two samples show
// its departure, and at most once between two periods at their time: not on
// one noisy sample, not at every sample of a sensor that keeps departing.
TEST(ControlLoop, OnlyADepartureThatHoldsStartsAPeriodAndOnceBetweenMinutes) {
    const struct {
        const char* what;
        double from, until, flicker;
        int least;  // periods for the sun at least
    } cases[] = {
        {"one noisy sample", 39735.0, 39745.0, 0.0, 0},
        {"a cloud there and gone every 20 s", 39690.0, 1e9, 20.0, 2},
    };
    for (const auto& c : cases) {
        LoopRun r;
        r.plan->tells_sun = true;
        FakePlc plc(50.0);
        plc.cloud_from = c.from;
        plc.cloud_until = c.until;
        plc.cloud_share = 0.4;
        plc.flicker = c.flicker;
        EXPECT_EQ(r.run(plc, 39600.0 + 300.0), 0);
        const std::string log = slurp(r.dir / "control.log");
        int off_grid = 0, in_this_minute = 0;
        for (const auto& l : r.control_lines()) {
            const double t = std::stod(l);
            if (std::fmod(t, 60.0) <= 1.0) {
                in_this_minute = 0;
                continue;
            }
            ++off_grid;
            ++in_this_minute;
            EXPECT_LE(in_this_minute, 1) << c.what << ": " << l << "\n" << log;
            EXPECT_GE(t, c.from + 5.0) << c.what << ": two samples show it\n" << log;
        }
        EXPECT_GE(off_grid, c.least) << c.what << ":\n" << log;
        if (c.least == 0) {
            EXPECT_EQ(off_grid, 0) << c.what << ":\n" << log;
        }
    }
}

// A cloud's edge that takes 40 s (two samples of it past the plan's sun, then
// two more): planned for again as it deepens before the next minute, so
// that the flow of the edge's first sample is not held under the full
// shadow; the first plan stands while the samples depart no further.
TEST(ControlLoop, ACloudsEdgeThatGoesOnDeepeningIsPlannedForAgainBeforeTheMinute) {
    LoopRun r;
    r.plan->tells_sun = true;
    FakePlc plc(50.0);
    plc.cloud_from = 39722.0;
    plc.cloud_until = 1e9;
    plc.cloud_share = 0.4;
    plc.cloud_ramp = 40.0;
    EXPECT_EQ(r.run(plc, 39600.0 + 240.0), 0);
    const std::string log = slurp(r.dir / "control.log");
    std::vector<double> sun;  // of the periods between 39720 and 39780
    for (const auto& in : r.plan->inputs) {
        if (in.now > 39721.0 && in.now < 39779.0) sun.push_back(in.measured[0]);
    }
    ASSERT_GE(sun.size(), 2u) << log;
    EXPECT_LE(sun.size(), 4u) << log;
    for (std::size_t k = 1; k < sun.size(); ++k) {
        EXPECT_LT(sun[k], sun[k - 1] - control::kSunDeparts) << "each deeper in the shadow\n"
                                                             << log;
    }
}

// A period started when the sun departed, between the minutes, never runs
// into the next one's start: its plan reached by then goes out with its own
// time, before the next period's line.
TEST(ControlLoop, APeriodStartedWhenTheSunDepartedEndsByTheNextOnesStart) {
    LoopRun r;
    r.plan->tells_sun = true;
    r.plan->instant = 3;  // the minutes 0, 1 and 2
    r.plan->slow_calls = 1;
    r.plan->publishes = true;
    r.plan->slow_seconds = 60.0;
    r.settings.budget = 55.0;
    FakePlc plc(50.0);
    plc.cloud_from = 39725.0;
    plc.cloud_until = 1e9;
    plc.cloud_share = 0.4;
    EXPECT_EQ(r.run(plc, 39600.0 + 300.0), 0);
    const std::string log = slurp(r.dir / "control.log");
    double last = 0.0;
    bool cut = false;
    for (const auto& l : r.control_lines()) {
        const double t = std::stod(l);
        EXPECT_GE(t, last) << "in time order:\n" << log;
        last = t;
        if (status_of(l) == "partial") {
            cut = true;
            EXPECT_GT(t, 39725.0) << l;
            EXPECT_LT(t, 39780.0) << l;
        }
    }
    EXPECT_TRUE(cut) << log;
}

// An inlet reading the model cannot plan for (440 degC, within what a loop
// can show): no plan is tried, the safe flow goes out (the upper bound, the
// outlet being above 220 degC), said once; plans again once it reads less.
TEST(ControlLoop, AnInletBeyondWhatAPlanCanBeMadeForSendsTheSafeFlow) {
    LoopRun r;
    FakePlc plc(50.0);
    plc.hot_from = 39600.0 + 100.0;
    plc.hot_until = 39600.0 + 250.0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.run(plc, 39600.0 + 360.0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = r.control_lines();
    ASSERT_GE(lines.size(), 6u) << err;
    int safe = 0;
    for (const auto& l : lines) {
        const double t = std::stod(l);
        std::istringstream f(l);
        double time = 0.0, setpoint = 0.0;
        f >> time >> setpoint;
        if (t >= 39600.0 + 110.0 && t < 39600.0 + 250.0) {
            EXPECT_EQ(status_of(l), "unplannable") << l;
            EXPECT_EQ(setpoint, 0.012) << l;
            ++safe;
        }
        if (t >= 39600.0 + 270.0) {
            EXPECT_EQ(status_of(l), "ok") << l;
        }
    }
    EXPECT_GE(safe, 2) << slurp(r.dir / "control.log");
    for (const auto& in : r.plan->inputs) EXPECT_LE(in.measured[2], 350.0) << "no plan tried";
    EXPECT_EQ(count_of(err, "(unplannable)"), 1) << err;
    EXPECT_EQ(count_of(err, "plans are made again"), 1) << err;
}

// ---- the command line -------------------------------------------------------------

TEST(ControlOptions, WrongCommandLines) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "--plant"},
        {{"--plant"}, "needs an argument"},
        {{"--plant", "127.0.0.1:0"}, "port"},
        {{"--plant", "127.0.0.1:x"}, "port"},
        {{"--plant", "h", "--clock", "gps"}, "system or plant"},
        {{"--plant", "h", "--period", "0"}, "positive"},
        {{"--plant", "h", "--sample", "nan"}, "positive"},
        {{"--plant", "h", "--sample", "120"}, "--sample"},
        {{"--plant", "h", "--until", "25:00"}, "--until"},
        {{"--plant", "h", "--utc-offset", "15"}, "-14 to 14"},
        {{"--plant", "h", "--unit", "256"}, "unit id"},
        {{"--plant", "h", "--plant", "h"}, "twice"},
        {{"--plant", "h", "--speed", "2"}, "unknown option"},
        // Accepted once, but no controller can work with them.
        {{"--plant", "h", "--period", "1e-300"}, "--period: '1e-300': 1 to 3600 s expected"},
        {{"--plant", "h", "--period", "1e308"}, "--period: '1e308': 1 to 3600 s expected"},
        {{"--plant", "h", "--sample", "1e-300"}, "--sample: '1e-300': 1 to 3600 s expected"},
        {{"--plant", "h", "--window", "1e307"}, "--window: '1e307': 1 to 60 minutes expected"},
        {{"--plant", "h", "--until", "24:00"}, "never reached by the system clock"},
        {{"--plant", "h", "--until", "1e5", "--utc-offset", "1"}, "never reached"},
    };
    for (const auto& c : cases) {
        control::Options o;
        std::string error;
        EXPECT_FALSE(control::parse_options(c.args, o, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(ControlOptions, Defaults) {
    control::Options o;
    std::string error;
    ASSERT_TRUE(control::parse_options({"--plant", "[::1]:1503", "--period=30", "--until", "12:30"},
                                       o, error))
        << error;
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, "1503");
    EXPECT_EQ(o.settings.budget, 15.0);
    EXPECT_EQ(o.settings.sample, 10.0);
    EXPECT_EQ(o.settings.window, 300.0);
    EXPECT_EQ(*o.settings.until, 45000.0);
    EXPECT_FALSE(o.settings.plant_clock);
    // A plant's clock may run past a day.
    control::Options plant;
    EXPECT_TRUE(control::parse_options({"--plant", "h", "--clock", "plant", "--until", "1e5"},
                                       plant, error))
        << error;
}

TEST(ControlOptions, PlantHostAndPort) {
    const struct {
        const char *value, *host, *port;
    } cases[] = {
        {"plc-7.plant.lan", "plc-7.plant.lan", "1502"},
        {"10.0.0.5:502", "10.0.0.5", "502"},
        {"[::1]:1503", "::1", "1503"},
        {"[::1]", "::1", "1502"},
        // A bare IPv6 address is the address, not host ':' port 1.
        {"::1", "::1", "1502"},
        {"fe80::2:1", "fe80::2:1", "1502"},
    };
    for (const auto& c : cases) {
        control::Options o;
        std::string error;
        ASSERT_TRUE(control::parse_options({"--plant", c.value}, o, error)) << c.value << error;
        EXPECT_EQ(o.host, c.host) << c.value;
        EXPECT_EQ(o.port, c.port) << c.value;
    }
}

// The controller's bus takes only a whole answer within its 0.5 s, from the
// unit it asked.
TEST(ControlBus, AnAnswerTrickledOrFromAnotherUnitIsNoAnswer) {
    using testing_support::Fault;
    for (const Fault fault : {Fault::none, Fault::trickle, Fault::other_unit}) {
        testing_support::FakePlc plc(fault);
        control::ModbusBus bus("127.0.0.1", std::to_string(plc.port()), 7, fieldbus::default_map(),
                               0.5);
        std::string error;
        ASSERT_TRUE(bus.connect(error)) << error;
        double clock = 0.0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(bus.read_clock(clock, error), fault == Fault::none) << error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
}

TEST(ControlBus, AHostThatDoesNotResolveIsNamedAsSuch) {
    control::ModbusBus bus("no-such-plc.invalid", "1502", 1, fieldbus::default_map(), 0.5);
    std::string error;
    EXPECT_FALSE(bus.connect(error));
    EXPECT_EQ(error.rfind("no-such-plc.invalid: cannot be resolved: ", 0), 0u) << error;
}

}  // namespace
