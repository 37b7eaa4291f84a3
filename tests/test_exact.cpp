// The exact mode: where L-BFGS-B leaves the flows is a minimum of SYSINT's
// cost by the first-order conditions, checked with the exact gradient, and
// lower than where the classic method stops; the program around it keeps
// the classic run's table and files.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "methods/exact.hpp"
#include "support/child_process.hpp"
#include "support/days.hpp"
#include "support/files.hpp"

namespace {

using namespace opt;
using testing_support::comparison_days;
using testing_support::load_day;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The cost in the last line of a time.dat.
double last_logged_cost(const std::string& time_dat) {
    const std::vector<std::string> lines = lines_of(time_dat);
    return lines.empty() ? NAN : std::stod(lines.back().substr(39));
}

TEST(ExactMode, EndsAtAFirstOrderMinimumOnEveryDay) {
    for (const auto& day : comparison_days()) {
        const auto p = load_day(day);
        auto run = std::make_unique<ExactRun>();
        CONINI(run->u);
        double start_rms = 0.0, previous = INFINITY;
        int reports = 0;
        minimise_exact(*p, *run, [&](const ExactRun& r) {
            if (r.iteration == 0) start_rms = projected_gradient_rms(r.u, r.g, p->lower, p->upper);
            EXPECT_EQ(r.iteration, reports++);
            EXPECT_LT(r.cost, previous) << day.name << " iteration " << r.iteration;
            previous = r.cost;
        });
        EXPECT_EQ(run->stop.rfind("Converged", 0), 0u) << day.name << ": " << run->stop;

        // What is reported is SYSINT's cost of the flows reported.
        auto traj = std::make_unique<Trajectory>();
        double cost = 0.0;
        engine::SYSINT(p->field, p->x0, run->u, p->grid, *traj, cost);
        EXPECT_EQ(cost, run->cost) << day.name;

        const double rms = projected_gradient_rms(run->u, run->g, p->lower, p->upper);
        EXPECT_LT(rms, 1e-4 * start_rms) << day.name;
        // A flow rests on a bound only where the gradient pushes it outward.
        for (int k = 0; k < engine::kIntervals; ++k) {
            if (run->u[k] <= p->lower) {
                EXPECT_GT(run->g[k], -1e-4 * start_rms) << day.name << " interval " << k;
            }
            if (run->u[k] >= p->upper) {
                EXPECT_LT(run->g[k], 1e-4 * start_rms) << day.name << " interval " << k;
            }
            EXPECT_GE(run->u[k], p->lower);
            EXPECT_LE(run->u[k], p->upper);
        }
    }
}

// Run on to the limit of the arithmetic, the method moves the cost by far
// less than the stopping tests allow.
TEST(ExactMode, StopsWithin1e5OfTheMinimum) {
    const auto p = load_day(comparison_days()[0]);
    auto normal = std::make_unique<ExactRun>();
    auto tight = std::make_unique<ExactRun>();
    CONINI(normal->u);
    CONINI(tight->u);
    minimise_exact(*p, *normal, [](const ExactRun&) {});
    minimise_exact(*p, *tight, [](const ExactRun&) {}, {kExactSettings.memory, 10.0, 0.0});
    EXPECT_LE(tight->cost, normal->cost);
    EXPECT_LT((normal->cost - tight->cost) / tight->cost, 1e-5);
}

TEST(ExactMode, WholeRunKeepsTheTableAndFilesAndBeatsTheClassicRun) {
    testing_support::ScratchDir dir;
    testing_support::copy_example(dir.path());
    testing_support::Child child(VANTRA_EXE, dir.path(), false, {"--exact"});
    const testing_support::Finished done = child.finish(std::chrono::seconds(60));
    ASSERT_EQ(done.exit_status, 0) << done.err;
    EXPECT_EQ(done.err, "");

    const std::string golden = VANTRA_GOLDEN_DIR "/passing-clouds/";
    const std::vector<std::string> out = lines_of(done.out);
    const std::vector<std::string> classic =
        lines_of(testing_support::slurp(golden + "console.txt"));
    ASSERT_GT(out.size(), 6u);
    // The same start: blank line, heading, iteration 0 with the same cost.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], classic[i]);
    EXPECT_EQ(out[out.size() - 2].rfind(" Converged: ", 0), 0u) << out[out.size() - 2];
    EXPECT_EQ(out.back().rfind(" Computation time in seconds:", 0), 0u);

    // One time.dat line per progress line, and the files of the classic run.
    int progress_lines = 0;
    for (const std::string& line : out) {
        if (line.size() >= 55 && std::isdigit(static_cast<unsigned char>(line[3])))
            ++progress_lines;
    }
    const std::string time_dat = testing_support::slurp(dir / "time.dat");
    EXPECT_EQ(static_cast<int>(lines_of(time_dat).size()), progress_lines);
    EXPECT_EQ(testing_support::slurp(dir / "sizes.dat"),
              testing_support::slurp(golden + "sizes.dat"));
    EXPECT_EQ(lines_of(testing_support::slurp(dir / "vantra.dat")).size(), 724u);
    EXPECT_LT(last_logged_cost(time_dat),
              last_logged_cost(testing_support::slurp(golden + "time.dat")));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }

    // Started again from its own result, it has nothing left to do.
    fs::copy_file(dir / "vantra.dat", dir / "converged.dat");
    testing_support::Child again(VANTRA_EXE, dir.path(), false,
                                 {"--exact", "--schedule", "converged.dat"});
    const testing_support::Finished warm = again.finish(std::chrono::seconds(60));
    ASSERT_EQ(warm.exit_status, 0) << warm.err;
    EXPECT_LE(lines_of(testing_support::slurp(dir / "time.dat")).size(), 2u);
}

// Parameters that make no physical sense (outer diameter = inner: no metal)
// give a cost that is not a number; the exact mode says so and fails, where
// the method would otherwise report convergence.
TEST(ExactMode, ACostThatIsNotANumberStopsTheRunAsAnInputError) {
    testing_support::ScratchDir dir;
    testing_support::copy_example(dir.path());
    testing_support::spit(dir / "pv.txt",
                          "0.62 0.0254 0.0254 1.83 0.147 3.62 2170000.0 50100.0 453.0 1.64 "
                          "0.0021 1820.0 3.478 903.0 0.672 10.0 172.0 1.0\n");
    testing_support::Child child(VANTRA_EXE, dir.path(), false, {"--exact"});
    const testing_support::Finished done = child.finish(std::chrono::seconds(60));
    EXPECT_EQ(done.exit_status, 1);
    EXPECT_NE(done.out.find("\n Stopped: the cost of the initial schedule is not a finite number"),
              std::string::npos)
        << done.out;
    EXPECT_FALSE(fs::exists(dir / "vantra.dat"));
}

}  // namespace
