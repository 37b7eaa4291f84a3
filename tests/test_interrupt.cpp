// Runs of vantra ended by signals at random moments: the result files are
// always complete, and no temporary file survives the next complete run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/result_files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {

const char* const kResultFiles[] = {"sizes.dat", "vantra.dat", "time.dat"};

// Every result file present is complete.
void expect_complete_results(const fs::path& dir) {
    for (const char* name : kResultFiles) {
        if (!fs::exists(dir / name)) continue;
        EXPECT_EQ(testing_support::result_file_defect(name, slurp(dir / name)), "") << name;
    }
}

// Waits for the progress line of `iteration`: the result files are rewritten
// right after it is printed.
bool await_progress_line(Child& child, int iteration) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%4d  ", iteration);
    std::string line;
    while (child.next_line(line, 60s)) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST(Interrupt, KilledRunsLeaveCompleteResultFiles) {
    // The plain engine's run lasts seconds, long enough for the random moments.
    ::setenv("VANTRA_ENGINE", "plain", 1);
    ScratchDir dir;
    copy_example(dir.path());
    std::mt19937 random(7);  // seeded: the same moments on every run
    for (int kill = 0; kill < 30; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        Child child(VANTRA_EXE, dir.path());
        if (kill % 2 == 0) {
            // Anywhere from the start-up to the first few iterations.
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<>(0, 1'500'000)(random)));
        } else {
            // Inside the rewrite of the result files after an iteration.
            const int iteration = std::uniform_int_distribution<>(1, 4)(random);
            ASSERT_TRUE(await_progress_line(child, iteration));
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<>(0, 3000)(random)));
        }
        child.signal(SIGKILL);
        const Finished f = child.finish(60s);
        EXPECT_EQ(f.signal, SIGKILL) << "ended on its own: " << f.err;
        expect_complete_results(dir.path());
    }

    // A complete run over whatever the killed ones left.
    Child child(VANTRA_EXE, dir.path());
    const Finished f = child.finish(5min);
    EXPECT_EQ(f.exit_status, 0) << f.err;
    EXPECT_EQ(slurp(dir / "vantra.dat"), slurp(VANTRA_GOLDEN_DIR "/passing-clouds/vantra.dat"));
    EXPECT_EQ(slurp(dir / "sizes.dat"), slurp(VANTRA_GOLDEN_DIR "/passing-clouds/sizes.dat"));
    expect_complete_results(dir.path());
    const std::string log = slurp(dir / "time.dat");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 17);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"extinp.txt", "pv.txt", "sizes.dat",
                                                          "time.dat", "vantra.dat"}));
}

// The result files are written on a thread of their own, in both modes:
// the signal's handler must not run on another thread while it writes.
TEST(Interrupt, TerminationSignalsRemoveTheTemporaryFile) {
    ScratchDir dir;
    copy_example(dir.path());
    std::mt19937 random(11);
    // Four rounds: a handler on the wrong thread left a file behind in one
    // run of ten or so.
    for (int round = 0; round < 4; ++round)
        for (const int sig : {SIGINT, SIGTERM, SIGHUP})
            for (const bool exact : {false, true}) {
                SCOPED_TRACE(std::string("signal ") + strsignal(sig) + (exact ? ", exact" : ""));
                Child child(
                    VANTRA_EXE, dir.path(), false,
                    exact ? std::vector<std::string>{"--exact"} : std::vector<std::string>{});
                ASSERT_TRUE(
                    await_progress_line(child, std::uniform_int_distribution<>(1, 3)(random)));
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<>(0, 3000)(random)));
                child.signal(sig);
                const Finished f = child.finish(60s);
                // Ended by the signal itself, as callers of the program expect.
                EXPECT_EQ(f.signal, sig);
                expect_complete_results(dir.path());
                for (const std::string& name : entries(dir.path())) {
                    EXPECT_NE(fs::path(name).extension(), ".tmp") << "left behind: " << name;
                }
            }
}

}  // namespace
