#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "methods/line_search.hpp"

namespace {

using namespace opt;

// A synthetic cost of the step length that records every candidate.
class Synthetic : public StepCosts {
  public:
    explicit Synthetic(std::function<double(double)> f) : f_(std::move(f)) {}
    void costs(std::span<const double> steps, std::span<double> out) override {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            tried.push_back(steps[i]);
            out[i] = f_(steps[i]);
        }
    }
    std::vector<double> tried;

  private:
    std::function<double(double)> f_;
};

TEST(Locline, WalksAndStopsAsDocumented) {
    const struct {
        const char* name;
        std::function<double(double)> cost;
        double result;
        std::size_t evaluations;
    } cases[] = {
        {"falls without end", [](double a) { return -a; }, 1e13, 15},
        {"valley at the start", [](double a) { return std::fabs(std::log10(a)); }, 1.0, 3},
        {"flat: walks down on ties", [](double) { return 5.0; }, 1e-12, 15},
        {"minimum at 1e-3", [](double a) { return std::fabs(std::log10(a) + 3.0); }, 1e-3, 6},
        {"minimum at 1e4", [](double a) { return std::fabs(std::log10(a) - 4.0); }, 1e4, 6},
        {"NaN is never worse", [](double a) { return a < 0.5 ? NAN : 1.0; }, 1e-12, 15},
    };
    for (const auto& c : cases) {
        Synthetic eval(c.cost);
        double step = 1.0;
        LOCLINE(eval, 10.0, 12, step);
        EXPECT_NEAR(step, c.result, 1e-9 * c.result) << c.name;
        EXPECT_EQ(eval.tried.size(), c.evaluations) << c.name;
    }
}

TEST(Locline, UndoesByTheFactorAsTheWalkDid) {
    // The step back after the first comparison is (a*10)/10, not a.
    const double start = 0.3;
    Synthetic eval([&](double a) { return std::fabs(std::log10(a / start)); });
    double step = start;
    LOCLINE(eval, 10.0, 12, step);
    ASSERT_EQ(eval.tried.size(), 3u);
    EXPECT_EQ(eval.tried[1], start * 10.0);
    EXPECT_EQ(eval.tried[2], (start * 10.0) / 10.0 / 10.0);
    EXPECT_EQ(step, ((start * 10.0) / 10.0 / 10.0) * 10.0);
}

TEST(Globline, ScansDownAndKeepsTheEarliestBest) {
    const double ratio = std::pow(10.0, 2.0 / 12.0);
    {
        Synthetic flat([](double) { return 1.0; });
        double step = 0;
        GLOBLINE(flat, ratio, 10.0, 0.1, step);
        EXPECT_EQ(step, 10.0);  // ties: the larger step wins
        EXPECT_GE(flat.tried.size(), 13u);
        EXPECT_LE(flat.tried.size(), 14u);
        EXPECT_LE(flat.tried.back(), 0.1);
        EXPECT_GT(flat.tried[flat.tried.size() - 2], 0.1);
    }
    {
        Synthetic valley([](double a) { return std::fabs(std::log10(a) + 3.0); });
        double step = 0;
        GLOBLINE(valley, 10.0, 1e4, 1e-8, step);
        EXPECT_NEAR(step, 1e-3, 1e-15);
        EXPECT_GE(valley.tried.size(), 13u);  // 14 when rounding leaves the 13th above the end
        EXPECT_LE(valley.tried.size(), 14u);
    }
    {
        Synthetic nan([](double a) { return a > 1.0 ? NAN : -a; });
        double step = 0;
        GLOBLINE(nan, 10.0, 1e3, 1e-3, step);
        EXPECT_EQ(step, 1e3);  // NaN first: nothing compares lower
        Synthetic later_nan([](double a) { return a < 1.0 ? NAN : 1.0 / a; });
        GLOBLINE(later_nan, 10.0, 1e3, 1e-3, step);
        EXPECT_EQ(step, 1e3);
    }
    {
        // A long scan crosses the evaluator's batches unchanged.
        Synthetic valley([](double a) { return std::fabs(std::log10(a) + 30.0); });
        double step = 0;
        GLOBLINE(valley, 10.0, 1e10, 1e-40, step);
        EXPECT_NEAR(step, 1e-30, 1e-42);
        EXPECT_GE(valley.tried.size(), 51u);
        EXPECT_LE(valley.tried.size(), 52u);
    }
}

TEST(WideScan, EndsFromTheDirection) {
    const struct {
        const char* name;
        std::function<double(int)> entry;
        double floor, head;
        std::size_t coarse;
    } cases[] = {
        {"zero direction", [](int) { return 0.0; }, 100.0, 2e8, 8},
        {"largest 1, smallest 0.001", [](int k) { return k == 7 ? -1.0 : (k == 9 ? 0.001 : 0.5); },
         1e-8, 20.0, 11},
        {"largest 1 and an exact 0", [](int k) { return k == 0 ? 0.0 : (k == 1 ? 1.0 : 0.5); },
         1e-8, 1e4, 13},
    };
    for (const auto& c : cases) {
        Profile d;
        for (int k = 0; k < 180; ++k) d[k] = c.entry(k);
        const ScanEnds ends = wide_scan_ends(d);
        EXPECT_DOUBLE_EQ(ends.floor, c.floor) << c.name;
        EXPECT_DOUBLE_EQ(ends.head, c.head) << c.name;
        Synthetic eval([](double) { return 1.0; });
        double step = 0;
        GLOBLINE(eval, 10.0, ends.head, ends.floor, step);
        EXPECT_GE(eval.tried.size(), c.coarse) << c.name;
        EXPECT_LE(eval.tried.size(), c.coarse + 1) << c.name;
    }
    // A zero direction moves nothing: the refinement returns its own upper end.
    Profile zero{};
    Synthetic flat([](double) { return 1.0; });
    ScanEnds ends{};
    double step = 0;
    wide_scan(flat, zero, ends, step);
    EXPECT_DOUBLE_EQ(step, 2e9);
}

TEST(Conimp, ClipsAtAndBeyondTheBounds) {
    Profile u{}, d{}, out{};
    u[0] = 0.012;  // exactly the upper bound
    u[1] = 0.002;  // exactly the lower bound
    u[2] = 0.02;
    u[3] = -1.0;
    u[4] = 0.004;
    d[4] = -1.0;
    CONIMP(u, 0.0, d, out, 0.012, 0.002);
    EXPECT_EQ(out[0], 0.012);
    EXPECT_EQ(out[1], 0.002);
    EXPECT_EQ(out[2], 0.012);
    EXPECT_EQ(out[3], 0.002);
    CONIMP(u, 0.001, d, out, 0.012, 0.002);
    EXPECT_EQ(out[4], 0.004 - 0.001 * -1.0);
    // Equal bounds switch clipping off.
    CONIMP(u, 0.0, d, out, 0.005, 0.005);
    EXPECT_EQ(out[2], 0.02);
    EXPECT_EQ(out[3], -1.0);
    // In place, as the accepted step does.
    CONIMP(u, 1.0, d, u, 0.012, 0.002);
    EXPECT_EQ(u[4], 0.012);
}

TEST(Marking, ColumnExtremesAndBoundActivity) {
    const double column[2] = {-3.0, 2.0};
    double m = 0, n = 0;
    MAXIM(column, 2, 1, &m);
    MINIM(column, 2, 1, &n);
    EXPECT_EQ(m, 3.0);
    EXPECT_EQ(n, 2.0);
    MAXIM(column, 0, 1, &m);
    MINIM(column, 0, 1, &n);
    EXPECT_EQ(m, -1e30);
    EXPECT_EQ(n, 1e30);

    Profile u{}, activity{};
    u.fill(0.004);
    u[0] = 0.012;
    u[1] = 0.002;
    u[2] = 0.0125;
    WEIGIMP(u, 0.012, 0.002, activity);
    EXPECT_EQ(activity[0], 1.0);
    EXPECT_EQ(activity[1], -1.0);
    EXPECT_EQ(activity[2], 1.0);
    EXPECT_EQ(activity[3], 0.0);
}

}  // namespace
