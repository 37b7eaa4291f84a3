// Whole runs of vantra: the fast engine on 1, 2 and 3 threads prints the
// same console lines and writes the same result files as the plain engine,
// elapsed times aside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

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
        EXPECT_LT(fast.max_rss_kb, 50 * 1024) << threads << " threads";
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

}  // namespace
