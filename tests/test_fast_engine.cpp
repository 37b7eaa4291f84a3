// Whole runs of vantra: the fast engine on 1, 2 and 3 threads prints the
// same console lines and writes the same result files as the plain engine,
// elapsed times aside; the pool's size under a narrowed affinity mask.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/days.hpp"
#include "support/files.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

struct Outputs {
    std::string console, sizes, profile, progress;
    long max_rss_kb = 0;
};

Outputs run_vantra(const Day& day, const char* engine, int threads) {
    ScratchDir dir;
    write_day(day, dir.path());
    ::setenv("VANTRA_ENGINE", engine, 1);
    ::setenv("VANTRA_THREADS", std::to_string(threads).c_str(), 1);
    Child child(VANTRA_EXE, dir.path());
    const Finished f = child.finish(10min);
    EXPECT_EQ(f.exit_status, 0) << day.name << ", " << engine << ": " << f.err;
    return {without_computation_time(f.out), slurp(dir / "sizes.dat"), slurp(dir / "vantra.dat"),
            without_elapsed_seconds(slurp(dir / "time.dat")), f.max_rss_kb};
}

void expect_same(const Outputs& fast, const Outputs& plain, const std::string& what) {
    EXPECT_EQ(fast.console, plain.console) << what;
    EXPECT_EQ(fast.sizes, plain.sizes) << what;
    EXPECT_EQ(fast.profile, plain.profile) << what;
    EXPECT_EQ(fast.progress, plain.progress) << what;
}

// A sanitizer's shadow memory is not the program's: under ThreadSanitizer
// the result files' writer thread alone takes a run from 34 to 53 MB, where
// the program itself holds 12.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnMemoryOnly = false;
#else
constexpr bool kOwnMemoryOnly = true;
#endif

TEST(FastEngine, BundledExampleGivesTheGoldenOutputOnAnyThreadCount) {
    const std::string golden = VANTRA_GOLDEN_DIR "/passing-clouds/";
    const Outputs expected{without_computation_time(slurp(golden + "console.txt")),
                           slurp(golden + "sizes.dat"), slurp(golden + "vantra.dat"),
                           without_elapsed_seconds(slurp(golden + "time.dat"))};
    ASSERT_NE(expected.profile, "");
    // From 8 threads on the wide scan's candidates ride ahead of it.
    for (const int threads : {1, 2, 3, 8}) {
        const Outputs fast = run_vantra(comparison_days()[0], "fast", threads);
        expect_same(fast, expected, std::to_string(threads) + " threads");
        if (kOwnMemoryOnly) {
            EXPECT_LT(fast.max_rss_kb, 50 * 1024) << threads << " threads";
        }
    }
}

class EveryDay : public testing::TestWithParam<std::size_t> {};

TEST_P(EveryDay, FastEnginePrintsWhatThePlainOnePrints) {
    const Day day = comparison_days()[GetParam()];
    const Outputs plain = run_vantra(day, "plain", 1);
    ASSERT_NE(plain.profile, "") << day.name;
    for (const int threads : {1, 2, 3}) {
        expect_same(run_vantra(day, "fast", threads), plain,
                    day.name + ", " + std::to_string(threads) + " threads");
    }
}

// The example is covered above, against its golden output.
INSTANTIATE_TEST_SUITE_P(Days, EveryDay, testing::Range<std::size_t>(1, comparison_days().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return comparison_days()[info.param].name;
                         });

// The most threads vantra has at once on the bundled example, started with
// the affinity mask `cpus` (the test thread's mask, which a child inherits).
int peak_threads(const std::vector<int>& cpus, const char* setting) {
    ScratchDir dir;
    copy_example(dir.path());
    ::unsetenv("VANTRA_ENGINE");
    if (setting == nullptr) {
        ::unsetenv("VANTRA_THREADS");
    } else {
        ::setenv("VANTRA_THREADS", setting, 1);
    }
    cpu_set_t before, narrowed;
    EXPECT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&narrowed);
    for (const int cpu : cpus) CPU_SET(cpu, &narrowed);
    EXPECT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    Child child(VANTRA_EXE, dir.path());
    EXPECT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    int peak = 0;
    const std::string status_file = "/proc/" + std::to_string(child.pid()) + "/status";
    for (bool running = true; running;) {
        std::string line;
        child.next_line(line, 1ms);  // keeps the pipes drained
        std::ifstream status(status_file);
        running = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) running = line.find('Z') == std::string::npos;
            if (line.rfind("Threads:", 0) == 0) peak = std::max(peak, std::stoi(line.substr(8)));
        }
    }
    const Finished f = child.finish(10min);
    EXPECT_EQ(f.exit_status, 0) << f.err;
    ::unsetenv("VANTRA_THREADS");
    return peak;
}

TEST(PoolThreads, VantraFollowsItsAffinityMaskUnlessToldHowMany) {
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    // Besides the pool, vantra has its main thread and a report writer.
    const int one = peak_threads({cpus[0]}, nullptr);
    EXPECT_LE(one, 3);
    EXPECT_EQ(peak_threads(cpus, nullptr), one + 1) << "two CPUs: one more worker";
    EXPECT_EQ(peak_threads({cpus[0]}, "3"), one + 2) << "VANTRA_THREADS=3 on one CPU";
}

}  // namespace
