// The fast backend as the driver sees it, against the plain one; and the
// local search with candidates asked for in batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "methods/classic.hpp"
#include "methods/fast_backend.hpp"
#include "methods/line_search.hpp"
#include "support/example.hpp"

namespace {

using namespace opt;

// A cost of the step length that hands out batches as large as `hint`.
class Batched : public StepCosts {
  public:
    Batched(std::function<double(double)> f, int hint) : f_(std::move(f)), hint_(hint) {}
    void costs(std::span<const double> steps, std::span<double> out) override {
        largest_batch = std::max(largest_batch, steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            tried.push_back(steps[i]);
            out[i] = f_(steps[i]);
        }
    }
    int batch_hint() const override { return hint_; }
    std::vector<double> tried;
    std::size_t largest_batch = 0;

  private:
    std::function<double(double)> f_;
    int hint_;
};

TEST(LoclineInBatches, WalksAsOneCandidateAtATime) {
    const std::function<double(double)> costs[] = {
        [](double a) { return -a; },                                    // falls without end
        [](double a) { return std::fabs(std::log10(a / 0.3)); },        // valley at the start
        [](double) { return 5.0; },                                     // flat: down on ties
        [](double a) { return std::fabs(std::log10(a) + 3.0); },        // minimum below
        [](double a) { return std::fabs(std::log10(a) - 4.0); },        // minimum above
        [](double a) { return a < 0.5 ? NAN : 1.0; },                   // NaN is never worse
        [](double a) { return std::floor(std::fabs(std::log10(a))); },  // ties on the way
    };
    for (std::size_t c = 0; c < std::size(costs); ++c) {
        Batched one(costs[c], 1);
        double expected = 0.3;
        LOCLINE(one, 10.0, 12, expected);
        for (const int hint : {2, 3, 8, 16, 40}) {
            Batched many(costs[c], hint);
            double step = 0.3;
            LOCLINE(many, 10.0, 12, step);
            EXPECT_EQ(std::memcmp(&step, &expected, sizeof step), 0)
                << "cost " << c << ", hint " << hint;
            // Every candidate of the sequential walk is among those tried, as the
            // same value, and no batch is larger than asked for.
            for (const double a : one.tried) {
                EXPECT_NE(std::find(many.tried.begin(), many.tried.end(), a), many.tried.end())
                    << "cost " << c << ", hint " << hint << ", candidate " << a;
            }
            EXPECT_LE(many.largest_batch, static_cast<std::size_t>(std::clamp(hint, 2, 16)));
        }
    }
}

template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(FastBackend, StepCostsAndSimulationsAreThePlainOnes) {
    const Problem& p = testing_support::example_problem();
    Backend plain(p);
    FastBackend fast(p, 2);
    Profile control, direction;
    CONINI(control);
    for (int k = 0; k < engine::kIntervals; ++k) direction[k] = 1e9 * std::sin(0.1 * k);
    // Tiny steps leave the profile as it is, huge ones clip every interval:
    // both give repeated profiles; 3e-13 comes twice.
    const std::vector<double> steps = {3e-13, 1e-30, 0.0, 1e2, 1e3, 3e-13, 1e-12, -2e-13, 7e-14};
    std::vector<double> plain_costs(steps.size()), fast_costs(steps.size());
    plain.step_costs(control, direction, steps, plain_costs);
    fast.step_costs(control, direction, steps, fast_costs);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(same_bits(fast_costs[i], plain_costs[i])) << "step " << steps[i];
    }
    // Five distinct profiles beyond the start: 0 and 1e-30 are the start,
    // 1e2 and 1e3 are the same fully clipped one.
    EXPECT_EQ(fast.simulations(), 6);

    // Asked again, or asked for the trajectory of one of them, the backend
    // answers from what it kept: bit for bit the plain results.
    fast.step_costs(control, direction, steps, fast_costs);
    EXPECT_EQ(fast.simulations(), 6);
    for (const double step : {1e-12, 0.0, 1e3}) {
        Profile trial;
        CONIMP(control, step, direction, trial, p.upper, p.lower);
        auto expected = std::make_unique<Trajectory>();
        auto got = std::make_unique<Trajectory>();
        double expected_cost, got_cost;
        plain.simulate(trial, *expected, expected_cost);
        fast.simulate(trial, *got, got_cost);
        EXPECT_TRUE(same_bits(*got, *expected)) << "step " << step;
        EXPECT_TRUE(same_bits(got_cost, expected_cost)) << "step " << step;
    }
    EXPECT_EQ(fast.simulations(), 6);
}

TEST(FastBackend, ProfileInForceOutlivesLongLineSearches) {
    // The driver re-simulates the profile in force after a rejected step;
    // it must still be kept after many candidates came and went.
    const Problem& p = testing_support::example_problem();
    FastBackend fast(p, 1);
    Profile control, direction;
    CONINI(control);
    for (int k = 0; k < engine::kIntervals; ++k) direction[k] = 1e9 * std::cos(0.05 * k);
    auto traj = std::make_unique<Trajectory>();
    double cost;
    fast.simulate(control, *traj, cost);
    std::vector<double> steps, costs;
    for (int i = 0; i < 60; ++i) steps.push_back(1e-15 * (i + 1));
    costs.resize(steps.size());
    fast.step_costs(control, direction, steps, costs);
    const long before = fast.simulations();
    fast.simulate(control, *traj, cost);
    EXPECT_EQ(fast.simulations(), before);
}

// The fast backend as if it had lanes to spare on every batch: the wide
// scan's candidates then ride ahead with the line searches' batches.
class SpareLanes final : public FastBackend {
  public:
    SpareLanes(const Problem& p, int lanes) : FastBackend(p, 1), lanes_(lanes) {}
    int batch_hint() const override { return lanes_; }
    void step_costs(const Profile& profile, const Profile& direction, std::span<const double> steps,
                    std::span<double> costs) override {
        largest_batch = std::max(largest_batch, steps.size());
        FastBackend::step_costs(profile, direction, steps, costs);
    }
    std::size_t largest_batch = 0;

  private:
    int lanes_;
};

// Every iteration as reported: iteration, cost, gradient, step and profile.
class Recorder final : public RunObserver {
  public:
    void started(const Profile& control, const Trajectory&, double cost) override {
        rows.push_back({0, cost, 0.0, 0.0, control});
    }
    void stopped(const std::string&) override {}
    bool iterated(const IterationReport& r) override {
        rows.push_back({r.iteration, r.cost, r.gradient, r.step, r.control});
        return true;
    }
    void finished() override {}
    struct Row {
        int iteration;
        double cost, gradient, step;
        Profile control;
    };
    std::vector<Row> rows;
};

TEST(FastBackend, CandidatesAskedAheadLeaveTheRunAsItWas) {
    const Problem& p = testing_support::example_problem();
    Profile initial;
    CONINI(initial);
    FastBackend alone(p, 1);  // four lanes: nothing is asked ahead
    Recorder expected;
    ASSERT_TRUE(run(p, alone, initial, expected));
    ASSERT_GT(expected.rows.size(), 10u);
    // 30 lanes take a local search's first batch with the coarse scan, and
    // one refinement beside a coarse scan; 72 three refinements.
    for (const int lanes : {30, 72}) {
        SpareLanes spare(p, lanes);
        Recorder got;
        ASSERT_TRUE(run(p, spare, initial, got));
        EXPECT_GT(spare.largest_batch, 16u) << lanes << " lanes: nothing was asked ahead";
        ASSERT_EQ(got.rows.size(), expected.rows.size()) << lanes << " lanes";
        for (std::size_t i = 0; i < got.rows.size(); ++i) {
            const auto& g = got.rows[i];
            const auto& e = expected.rows[i];
            EXPECT_EQ(g.iteration, e.iteration);
            EXPECT_TRUE(same_bits(g.cost, e.cost) && same_bits(g.gradient, e.gradient) &&
                        same_bits(g.step, e.step) && same_bits(g.control, e.control))
                << lanes << " lanes, iteration " << e.iteration;
        }
    }
}

}  // namespace
