// vantra in operation: the command line, a start from a given field state
// and schedule (--state, --schedule), the receding-horizon shift of an
// earlier run's schedule, and -C.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "files/settings.hpp"
#include "files/warm_start.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "vantra/options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using Action = opt::CommandLine::Action;

const std::string kGolden = VANTRA_GOLDEN_DIR "/passing-clouds/";

Finished run_vantra(const fs::path& dir, const std::vector<std::string>& args) {
    Child child(VANTRA_EXE, dir, false, args);
    return child.finish(5min);
}

std::string repeated(const std::string& value, int count, int per_line) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += value + (i % per_line == 0 ? "\n" : ", ");
    return out;
}

std::vector<std::string> tokens_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// `text` with field `field` (from 0, 15 wide) of line `line` (from 1) replaced.
std::string with_field(std::string text, int line, int field, const std::string& value) {
    std::size_t at = 0;
    for (int l = 1; l < line; ++l) at = text.find('\n', at) + 1;
    text.replace(at + 15 * static_cast<std::size_t>(field), 15, value);
    return text;
}

// The result files and console of a run compared with another's or the
// golden ones, elapsed times aside.
struct Outputs {
    std::string console, sizes, profile, progress;
    bool operator==(const Outputs&) const = default;
};

Outputs outputs_of(const fs::path& dir, const std::string& console) {
    return {without_computation_time(console), slurp(dir / "sizes.dat"), slurp(dir / "vantra.dat"),
            without_elapsed_seconds(slurp(dir / "time.dat"))};
}

Outputs golden_outputs() {
    return outputs_of(kGolden, slurp(kGolden + "console.txt"));
}

TEST(CommandLine, Parsing) {
    const struct {
        std::vector<const char*> args;
        Action action;
        opt::Options options;
        std::string error;
    } cases[] = {
        {{}, Action::kRun, {}, ""},
        {{"--exact", "--state", "s", "--schedule", "f", "-C", "d"},
         Action::kRun,
         {true, "d", "s", "f"},
         ""},
        {{"--state=s", "--schedule=f", "--directory=d"}, Action::kRun, {false, "d", "s", "f"}, ""},
        {{"-Cd", "--state", "-s"}, Action::kRun, {false, "d", "-s", ""}, ""},
        {{"--directory", "d"}, Action::kRun, {false, "d", "", ""}, ""},
        {{"--state", "s", "--help", "--bogus"}, Action::kHelp, {}, ""},
        {{"--version"}, Action::kVersion, {}, ""},
        {{"--bogus", "--help"}, Action::kWrong, {}, "unknown option '--bogus'"},
        {{"--states", "s"}, Action::kWrong, {}, "unknown option '--states'"},
        {{"-"}, Action::kWrong, {}, "unknown option '-'"},
        {{"pv.txt"}, Action::kWrong, {}, "unexpected argument 'pv.txt'"},
        {{"--state"}, Action::kWrong, {}, "option '--state' needs an argument"},
        {{"--exact", "-C"}, Action::kWrong, {}, "option '-C' needs an argument"},
        {{"--schedule="}, Action::kWrong, {}, "option '--schedule' needs a non-empty argument"},
        {{"--state", ""}, Action::kWrong, {}, "option '--state' needs a non-empty argument"},
        {{"--exact=1"}, Action::kWrong, {}, "option '--exact' takes no argument"},
        {{"--exact", "--exact"}, Action::kWrong, {}, "option '--exact' given more than once"},
        {{"--state", "a", "--state=b"},
         Action::kWrong,
         {},
         "option '--state' given more than once"},
        {{"-C", "a", "--directory", "b"},
         Action::kWrong,
         {},
         "option '--directory' given more than once"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"vantra"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string what;
        for (const char* a : c.args) what += std::string(" '") + a + "'";
        const opt::CommandLine line =
            opt::parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.action, c.action) << what;
        EXPECT_EQ(line.error, c.error) << what;
        if (c.action != Action::kRun) continue;
        EXPECT_EQ(line.options.exact, c.options.exact) << what;
        EXPECT_EQ(line.options.directory, c.options.directory) << what;
        EXPECT_EQ(line.options.state_file, c.options.state_file) << what;
        EXPECT_EQ(line.options.schedule_file, c.options.schedule_file) << what;
    }
}

TEST(CommandLine, WrongOnesEndBeforeAnythingIsTouched) {
    ScratchDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--state"},
                                                 {"--exact", "--exact"},
                                                 {"extra"},
                                                 {"-C", ".", "-Cx"}}) {
        const Finished f = run_vantra(dir.path(), args);
        EXPECT_EQ(f.exit_status, 2) << args[0];
        EXPECT_EQ(f.out, "") << args[0];
        // One line and the usage, not the whole help.
        EXPECT_EQ(f.err.substr(f.err.find('\n') + 1), opt::kUsage) << args[0];
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 3) << f.err;
        EXPECT_EQ(f.err.rfind("vantra: ", 0), 0u) << f.err;
    }
    EXPECT_TRUE(entries(dir.path()).empty());

    const Finished help = run_vantra(dir.path(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char* option :
         {"--exact ", "--state FILE", "--schedule FILE", "-C, --directory DIR", "--help",
          "--version", "minimise the same cost to its true minimum"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// The default state and schedule given as files: the run is the golden one,
// also when the files come from a directory given with -C.
TEST(Operation, DefaultStateAndScheduleFromFilesGiveTheGoldenRun) {
    const std::string state = repeated("148.0", 32, 16);  // commas and line ends
    const std::string flows = repeated("4e-3", 180, 1);
    const Outputs golden = golden_outputs();
    ASSERT_NE(golden.profile, "");
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"--state", {"--state", "state.txt"}},
        {"--state with zero biases", {"--state", "biased.txt"}},
        {"--schedule", {"--schedule=flows.txt"}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        copy_example(dir.path());
        spit(dir / "state.txt", state);
        spit(dir / "biased.txt", state + "0 0.0 -0\n");
        spit(dir / "flows.txt", flows);
        const Finished f = run_vantra(dir.path(), c.args);
        EXPECT_EQ(f.exit_status, 0) << c.name << ": " << f.err;
        EXPECT_EQ(f.err, "") << c.name;
        EXPECT_TRUE(outputs_of(dir.path(), f.out) == golden) << c.name;
    }

    // Both, through -C with a relative directory: the FILEs are taken from
    // there too, and nothing lands in the caller's directory.
    ScratchDir caller;
    const fs::path there = caller / "site";
    fs::create_directory(there);
    copy_example(there);
    spit(there / "state.txt", state);
    spit(there / "flows.txt", flows);
    const Finished f = run_vantra(
        caller.path(), {"-C", "site", "--state", "state.txt", "--schedule", "flows.txt"});
    EXPECT_EQ(f.exit_status, 0) << f.err;
    EXPECT_TRUE(outputs_of(there, f.out) == golden);
    EXPECT_EQ(entries(caller.path()), std::set<std::string>{"site"});
}

// Files that cannot be used end the run with one line on stderr and exit
// status 2, before any file is created or written.
TEST(Operation, UnusableFilesEndTheRunBeforeAnythingIsWritten) {
    const std::string state32 = repeated("148", 32, 16);
    const std::string profile = slurp(kGolden + "vantra.dat");
    ASSERT_NE(profile, "");
    // Block k of a vantra.dat starts on line 4k - 3.
    const std::string overflowing_flow = with_field(profile, 5, 1, "  0.553554E+999");
    const std::string equal_times = with_field(profile, 9, 0, "   0.396600E+05");
    const std::string wanted_schedule =
        "; expected 180 flows, or 6154 from a vantra.dat (181 blocks of time, flow and 32 "
        "temperatures)\n";
    const std::string wanted_state =
        "; expected 32 temperatures, 16 metal then 16 fluid, optionally followed by the "
        "irradiance, ambient and inlet biases\n";

    const struct {
        const char* name;
        std::string content;  // "<dir>": a directory, "<none>": missing
        std::vector<std::string> args;
        std::string err;
        bool bare = false;  // no pv.txt and extinp.txt, which must not be created
    } cases[] = {
        {"31 temperatures",
         repeated("148", 31, 16),
         {"--state", "x"},
         "vantra: x: 31 numbers" + wanted_state},
        {"33 numbers",
         repeated("148", 33, 16),
         {"--state", "x"},
         "vantra: x: 33 numbers" + wanted_state},
        {"36 numbers",
         repeated("148", 36, 16),
         {"--state", "x"},
         "vantra: x: more than 35 numbers" + wanted_state},
        {"below absolute zero",
         repeated("148", 20, 16) + "-300 " + repeated("148", 11, 16),
         {"--state", "x"},
         "vantra: x: line 2: temperature 21 is below absolute zero (-300 degC)\n"},
        {"overflowing bias",
         state32 + "0 1e999 0\n",
         {"--state", "x"},
         "vantra: x: line 3: ambient bias is not finite (inf)\n"},
        {"empty state", "", {"--state", "x"}, "vantra: x: 0 numbers" + wanted_state},
        {"bad token",
         "148 148\n148 abc\n",
         {"--state", "x"},
         "vantra: x: line 2: 'abc' is not a number\n"},
        {"inf", "148 inf\n", {"--state", "x"}, "vantra: x: line 1: 'inf' is not a number\n"},
        {"overflow",
         repeated("148", 16, 16) + "1e999 " + repeated("148", 15, 16),
         {"--state", "x"},
         "vantra: x: line 2: temperature 17 is not finite (inf)\n"},
        {"missing state",
         "<none>",
         {"--state", "x"},
         "vantra: x: cannot open: No such file or directory\n",
         true},
        {"state a directory",
         "<dir>",
         {"--state", "x"},
         "vantra: x: cannot open: Is a directory\n"},
        {"179 flows",
         repeated("0.004", 179, 10),
         {"--schedule", "x"},
         "vantra: x: 179 numbers" + wanted_schedule},
        {"vantra.dat cut short",
         profile.substr(0, profile.rfind("0.")),
         {"--schedule", "x"},
         "vantra: x: 6153 numbers" + wanted_schedule},
        {"vantra.dat and more",
         profile + "1\n",
         {"--schedule", "x"},
         "vantra: x: more than 6154 numbers" + wanted_schedule},
        {"nan flow",
         repeated("0.004", 90, 10) + "nan\n",
         {"--schedule", "x"},
         "vantra: x: line 10: 'nan' is not a number\n"},
        {"overflowing flow",
         overflowing_flow,
         {"--schedule", "x"},
         "vantra: x: line 5: the flow of block 2 is not finite (inf)\n"},
        {"times not increasing",
         equal_times,
         {"--schedule", "x"},
         "vantra: x: line 9: the time of block 3 (39660) is not after the one before it "
         "(39660)\n"},
        {"schedule a directory, exact mode",
         "<dir>",
         {"--exact", "--schedule", "x"},
         "vantra: x: cannot open: Is a directory\n"},
        {"good state, missing schedule",
         state32,
         {"--state", "x", "--schedule", "y"},
         "vantra: y: cannot open: No such file or directory\n"},
        {"no such directory",
         "<none>",
         {"-C", "x", "--state", "x"},
         "vantra: x: cannot change to it: No such file or directory\n"},
        {"directory a file",
         state32,
         {"--directory=x"},
         "vantra: x: cannot change to it: Not a directory\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        if (!c.bare) copy_example(dir.path());
        if (c.content == "<dir>") {
            fs::create_directory(dir / "x");
        } else if (c.content != "<none>") {
            spit(dir / "x", c.content);
        }
        const auto before = entries(dir.path());
        const Finished f = run_vantra(dir.path(), c.args);
        EXPECT_EQ(f.exit_status, 2) << c.name;
        EXPECT_EQ(f.err, c.err) << c.name;
        EXPECT_EQ(f.out, "") << c.name;
        EXPECT_EQ(entries(dir.path()), before) << c.name;
    }
}

// The old schedule on a grid that starts `shift` seconds after the old one:
// the new interval k takes the flow of old interval expected(k).
TEST(ScheduleOnGrid, EachIntervalTakesTheFlowOfTheOldIntervalHoldingItsStart) {
    opt::ScheduleFile old;
    old.timed = true;
    for (int j = 0; j < engine::kTimePoints; ++j) old.times[j] = 39600.0 + 60.0 * j;
    for (int j = 0; j < engine::kIntervals; ++j) old.flows[j] = 0.003 + 1e-5 * j;
    const auto clamp = [](int j) { return std::clamp(j, 0, engine::kIntervals - 1); };
    const struct {
        double shift;
        int (*expected)(int);
    } cases[] = {
        {0.0, [](int k) { return k; }},
        {180.0, [](int k) { return k + 3; }},   // the run three minutes ago
        {150.5, [](int k) { return k + 2; }},   // between the old boundaries
        {59.9, [](int k) { return k; }},        // short of the next one by more than 0.05 s
        {59.99, [](int k) { return k + 1; }},   // within vantra.dat's rounding of it
        {-120.0, [](int k) { return k - 2; }},  // starts before the old horizon
        {-0.5, [](int k) { return k - 1; }},
        {10800.0, [](int k) { return k + 180; }},  // wholly past its end
    };
    for (const auto& c : cases) {
        engine::TimeGrid grid;
        for (int k = 0; k < engine::kTimePoints; ++k) grid[k] = 39600.0 + c.shift + 60.0 * k;
        engine::Profile profile;
        opt::schedule_on_grid(old, grid, settings::kLowerFlow, settings::kUpperFlow, profile);
        for (int k = 0; k < engine::kIntervals; ++k) {
            ASSERT_EQ(profile[k], old.flows[clamp(c.expected(k))])
                << "shift " << c.shift << ", interval " << k + 1;
        }
    }
}

// Times as vantra.dat prints them, six significant digits: an old grid
// from 3.37 s reads 10803.4 for 10803.37. Three minutes later every new
// interval still finds the old one three ahead.
TEST(ScheduleOnGrid, ReadsOldTimesWithinTheirPrintedDigits) {
    opt::ScheduleFile old;
    old.timed = true;
    for (int j = 0; j < engine::kTimePoints; ++j) {
        char printed[32];
        std::snprintf(printed, sizeof printed, "%.5e", 3.37 + 60.0 * j);
        old.times[j] = std::stod(printed);
    }
    for (int j = 0; j < engine::kIntervals; ++j) old.flows[j] = 0.003 + 1e-5 * j;
    engine::TimeGrid grid;
    for (int k = 0; k < engine::kTimePoints; ++k) grid[k] = 183.37 + 60.0 * k;
    engine::Profile profile;
    opt::schedule_on_grid(old, grid, settings::kLowerFlow, settings::kUpperFlow, profile);
    for (int k = 0; k < engine::kIntervals; ++k) {
        ASSERT_EQ(profile[k], old.flows[std::min(k + 3, engine::kIntervals - 1)]) << k + 1;
    }
}

TEST(ScheduleOnGrid, FlowsAreClippedToTheBounds) {
    for (const bool timed : {false, true}) {
        opt::ScheduleFile schedule;
        schedule.timed = timed;
        engine::TimeGrid grid;
        for (int k = 0; k < engine::kTimePoints; ++k) {
            grid[k] = 60.0 * k;
            schedule.times[k] = grid[k];
        }
        const double flows[] = {0.0, -1.0, 0.002, 0.0051, 0.012, 0.0121, 1e300};
        const double clipped[] = {0.002, 0.002, 0.002, 0.0051, 0.012, 0.012, 0.012};
        for (int k = 0; k < engine::kIntervals; ++k) schedule.flows[k] = flows[k % 7];
        engine::Profile profile;
        opt::schedule_on_grid(schedule, grid, settings::kLowerFlow, settings::kUpperFlow, profile);
        for (int k = 0; k < engine::kIntervals; ++k) {
            ASSERT_EQ(profile[k], clipped[k % 7]) << "timed " << timed << ", interval " << k + 1;
        }
    }
}

// One receding-horizon step end to end, as in operation: the field state
// measured now, and the example's optimal schedule read from its vantra.dat
// onto a table that starts 180 s later. In either mode the run is the one
// from the shifted flows given as a plain list, and starts from that state.
TEST(Operation, RecedingHorizonStepStartsFromTheShiftedSchedule) {
    const std::string old_profile = slurp(kGolden + "vantra.dat");
    const std::vector<std::string> old_tokens = tokens_of(old_profile);
    ASSERT_EQ(old_tokens.size(), 6154u);
    std::string later_rows, shifted, state;
    std::istringstream rows(slurp(fs::path(VANTRA_EXAMPLE_DIR) / "extinp.txt"));
    for (std::string row; std::getline(rows, row);) {
        if (std::stod(row) >= 39780.0) later_rows += row + "\n";
    }
    for (int k = 0; k < engine::kIntervals; ++k) {
        shifted += old_tokens[static_cast<std::size_t>(std::min(k + 3, 179)) * 34 + 1] + "\n";
    }
    std::vector<double> temperatures;
    for (int i = 0; i < engine::kTemps; ++i) {
        temperatures.push_back(140.0 + 0.5 * i);  // metal then fluid, each rising
        state += std::to_string(temperatures.back()) + (i % 8 == 7 ? "\n" : " ");
    }
    ScratchDir from_profile, from_list;
    for (const ScratchDir* dir : {&from_profile, &from_list}) {
        copy_example(dir->path());
        spit(*dir / "extinp.txt", later_rows);
        spit(*dir / "state.txt", state);
    }
    spit(from_profile / "old.dat", old_profile);
    spit(from_list / "flows.txt", shifted);
    // Both modes take the same start.
    for (const bool exact : {false, true}) {
        const std::string mode = exact ? "exact" : "classic";
        std::vector<std::string> with_profile{"--schedule", "old.dat", "--state", "state.txt"};
        std::vector<std::string> with_list{"--state", "state.txt", "--schedule", "flows.txt"};
        if (exact) {
            with_profile.push_back("--exact");
            with_list.insert(with_list.begin(), "--exact");
        }
        const Finished a = run_vantra(from_profile.path(), with_profile);
        const Finished b = run_vantra(from_list.path(), with_list);
        ASSERT_EQ(a.exit_status, 0) << mode << ": " << a.err;
        ASSERT_EQ(b.exit_status, 0) << mode << ": " << b.err;
        EXPECT_TRUE(outputs_of(from_profile.path(), a.out) == outputs_of(from_list.path(), b.out))
            << mode;
        // The new horizon, and the given state at its start.
        const std::vector<std::string> first = tokens_of(slurp(from_profile / "vantra.dat"));
        ASSERT_EQ(first.size(), 6154u) << mode;
        EXPECT_EQ(first[0], "0.397800E+05") << mode;
        for (int i = 0; i < engine::kTemps; ++i) {
            EXPECT_EQ(std::stod(first[2 + static_cast<std::size_t>(i)]), temperatures[i]) << i;
        }
    }
}

}  // namespace

namespace {

// A state whose initial cost is not a finite number ends either mode with
// the same stop line and exit status 1, before any iteration is saved.
TEST(Operation, AStateWithoutAFiniteCostStopsBothModes) {
    for (const bool exact : {false, true}) {
        ScratchDir dir;
        copy_example(dir.path());
        spit(dir / "state.txt", repeated("1e308", 32, 16));
        std::vector<std::string> args = {"--state", "state.txt"};
        if (exact) args.push_back("--exact");
        const Finished f = run_vantra(dir.path(), args);
        EXPECT_EQ(f.exit_status, 1) << f.out << f.err;
        EXPECT_NE(f.out.find("\n Stopped: the cost of the initial schedule is not a finite number"
                             " after 0 iterations"),
                  std::string::npos)
            << f.out;
        EXPECT_FALSE(fs::exists(dir / "vantra.dat")) << exact;
        EXPECT_FALSE(fs::exists(dir / "time.dat")) << exact;
    }
}

}  // namespace

namespace {

// Result files that are devices or FIFOs (here links to /dev/null and a
// FIFO for time.dat) are written into, never replaced by files: /dev/null
// stays the machine's, and a plain reader of the FIFO (`cat time.dat`, which
// ends at the first end of file) gets each time.dat line once, as a regular
// time.dat holds them at the end, while vantra runs to its end.
TEST(Operation, ResultFilesThatAreDevicesOrFifosAreWrittenIntoNotReplaced) {
    for (const bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "classic");
        std::vector<std::string> args;
        if (exact) args.push_back("--exact");
        ScratchDir plain;
        copy_example(plain.path());
        const Finished reference = run_vantra(plain.path(), args);
        ASSERT_EQ(reference.exit_status, 0);

        ScratchDir dir;
        copy_example(dir.path());
        fs::create_symlink("/dev/null", dir / "sizes.dat");
        fs::create_symlink("/dev/null", dir / "vantra.dat");
        ASSERT_EQ(::mkfifo((dir / "time.dat").c_str(), 0600), 0);
        Child reader("/bin/cat", dir.path(), false, {"time.dat"});
        args.insert(args.end(), {"-C", dir.path().string()});
        Child program(VANTRA_EXE, "/", false, args);
        const Finished f = program.finish(60s);
        const Finished read = reader.finish(5s);
        const std::string progress = read.out;
        EXPECT_FALSE(f.timed_out) << "vantra waited for a reader of time.dat";
        EXPECT_EQ(read.exit_status, 0) << read.err;
        EXPECT_EQ(f.exit_status, 0) << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(without_computation_time(f.out), without_computation_time(reference.out));
        EXPECT_EQ(without_elapsed_seconds(progress),
                  without_elapsed_seconds(slurp(plain / "time.dat")));
        EXPECT_TRUE(fs::is_symlink(dir / "sizes.dat") && fs::is_symlink(dir / "vantra.dat"));
        EXPECT_TRUE(fs::is_fifo(dir / "time.dat"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"pv.txt", "extinp.txt", "sizes.dat",
                                                              "vantra.dat", "time.dat"}));
    }
}

}  // namespace
