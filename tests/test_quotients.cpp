// Division by the lane integrator's constants without the divider. The
// quotients must be the divider's to the bit; where a dividend lies outside
// the range in which that is proven, the integrator must come out as if it
// had used the divider throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/batched.hpp"
#include "support/example.hpp"

namespace {

using namespace engine;

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

double inf() {
    return std::numeric_limits<double>::infinity();
}

TEST(Reciprocal, QualifiesOnlyDivisorsWithinTheProof) {
    const struct {
        double b;
        bool exact;
    } table[] =
        {
            {6.0, true},           {8.875, true},    {3.0, true},      {1000.0, true},
            {1.0, true},           {0x1p100, true},  {0x1p-100, true}, {0x1p101, false},
            {0x1p-101, false},     {0.0, false},     {-6.0, false},    {inf(), false},
            {std::nan(""), false}, {1.53125, false},  // |b*c - 1| = 1.44 * 2^-54
            {1.546875, false},
        };
    for (const auto& row : table) {
        const Reciprocal r = reciprocal(row.b);
        EXPECT_EQ(r.exact, row.exact) << row.b;
        EXPECT_TRUE(same_bits(r.b, row.b));
    }
}

// Dividends whose quotient lies as close to a rounding boundary as the
// divisor allows: (q + ulp(q)/2) * b rounded, and its neighbours, for
// quotients q across the whole proven range; plain products and zeros.
std::vector<double> hard_dividends(double b, std::mt19937_64& rng) {
    std::vector<double> x;
    std::uniform_int_distribution<int> exponent(-880, 880);
    std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 52) - 1);
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t bits =
            (static_cast<std::uint64_t>(exponent(rng) + 1023) << 52) | mantissa(rng);
        double q;
        std::memcpy(&q, &bits, sizeof q);
        if (i % 2 == 1) q = -q;
        const double half_ulp = (std::nextafter(std::fabs(q), inf()) - std::fabs(q)) / 2.0;
        const __float128 mid = (static_cast<__float128>(q) + half_ulp) * b;
        const double xm = static_cast<double>(mid);
        for (const double v : {xm, std::nextafter(xm, inf()), std::nextafter(xm, -inf()), q * b}) {
            if (std::fabs(v) >= 0x1p-900) x.push_back(v);
        }
    }
    x.push_back(0.0);
    x.push_back(-0.0);
    while (x.size() % 8 != 0) x.push_back(1.0);
    return x;
}

TEST(FusedQuotients, AreTheDividersNearEveryRoundingBoundary) {
    const DivideByConstant divide = lane_kernels().fused_quotients;
    if (divide == nullptr) GTEST_SKIP() << "no fused quotients on this processor";
    std::mt19937_64 rng(20261215);
    std::vector<double> divisors = {
        6.0, 8.875, model::loop_terms(testing_support::example_problem().field.P).Cm};
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    std::uniform_int_distribution<int> scale(-20, 20);
    while (divisors.size() < 40) {
        const double b = std::ldexp(unit(rng), scale(rng));
        if (reciprocal(b).exact) divisors.push_back(b);
    }
    for (const double b : divisors) {
        const Reciprocal r = reciprocal(b);
        ASSERT_TRUE(r.exact) << b;
        const std::vector<double> x = hard_dividends(b, rng);
        std::vector<double> q(x.size());
        divide(x.data(), static_cast<int>(x.size()), r, q.data());
        int wrong = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_bits(q[i], x[i] / b) && ++wrong <= 3) {
                ADD_FAILURE() << std::hexfloat << x[i] << " / " << b << ": " << q[i]
                              << " instead of " << x[i] / b;
            }
        }
    }
}

// One eight-lane block integrated over an interval, with and without the
// fused quotients: ordinary lanes alone, then with lanes whose dividends
// leave the proven range (zero, tiny, infinite, NaN).
TEST(FusedQuotients, IntegrationFallsBackToTheDividerOutsideTheProof) {
    if (lane_kernels().by_width[8] == nullptr) GTEST_SKIP() << "no eight-lane integrator here";
    const opt::Problem& p = testing_support::example_problem();
    std::vector<TimedStep> day;
    timed_steps(p.field, p.grid[90], p.grid[91], day);
    // A cold, dark loop: a state near zero stays there, and so do its
    // dividends, where x*c corrected once can miss. And a sun that
    // overflows: an infinite dividend, whose quotient the divider keeps.
    std::vector<TimedStep> night(day.size(), TimedStep{day[0].h, {}, {}, {}, 0.0});
    std::vector<TimedStep> flare = day;
    flare.back().end.absorbed = inf();
    const model::LoopTerms g = model::loop_terms(p.field.P);
    const model::FlowTerms f = model::flow_terms(0.004, p.field.P, g);
    const LoopReciprocals reciprocals = loop_reciprocals(g);

    struct alignas(64) Block {
        double start[kZ * 8], y[kZ * 8], work[3 * kZ * 8], saved[kZ * 8], qAf[8], q08[8];
    };
    const auto block = std::make_unique<Block>();
    for (int l = 0; l < 8; ++l) {
        block->qAf[l] = f.qAf;
        block->q08[l] = f.q08;
    }
    const auto integrate = [&](const std::vector<TimedStep>& steps, const LoopReciprocals* r) {
        std::memcpy(block->y, block->start, sizeof block->start);
        int active[model::kSegments];
        for (int& a : active) a = 1;
        lane_kernels().by_width[8](
            {1, active, block->y, block->work, block->qAf, block->q08, r, block->saved},
            {steps.data(), static_cast<int>(steps.size())}, p.field.P, g);
        return std::vector<double>(std::begin(block->y), std::end(block->y));
    };
    const struct {
        const char* name;
        const std::vector<TimedStep>& steps;
        double scale;  // of the temperatures of lane 5, or of all lanes at night; 0: as usual
        bool finite;   // every lane stays finite
    } cases[] = {
        {"ordinary lanes", day, 0.0, true},
        {"equal temperatures, zero dividends", day, 148.0, true},
        {"tiny temperatures at night", night, 0x1p-1030, true},
        {"infinite sun", flare, 0.0, false},
        {"infinite temperatures", day, inf(), false},
        {"NaN", day, std::nan(""), false},
    };
    for (const auto& c : cases) {
        for (int l = 0; l < 8; ++l) {
            for (int i = 0; i < kZ; ++i)
                block->start[i * 8 + l] = i < kTemps ? 140.0 + 3.0 * l + 0.5 * i : 0.0;
        }
        const bool all = &c.steps == &night;
        for (int l = all ? 0 : 5; c.scale != 0.0 && l < 8; l += all ? 1 : 8) {
            for (int i = 0; i < kTemps; ++i) {
                // Lanes apart by factors of 2^-4, entries by irregular factors.
                const double spread =
                    c.scale == 148.0 ? 1.0 : 1.0 + std::fmod(0.6180339887 * (i + 1), 1.0);
                block->start[i * 8 + l] = std::ldexp(c.scale, all ? -4 * l : 0) * spread;
            }
        }
        const std::vector<double> fused = integrate(c.steps, &reciprocals);
        const std::vector<double> divided = integrate(c.steps, nullptr);
        for (std::size_t i = 0; i < fused.size(); ++i) {
            ASSERT_TRUE(same_bits(fused[i], divided[i])) << c.name << ", entry " << i;
            ASSERT_TRUE(!c.finite || std::isfinite(fused[i])) << c.name << ", entry " << i;
        }
    }

    // A dividend whose quotient x*c corrected once misses: the fluid term of
    // segment 2 at night with a flow term of 1, no heat exchange and an
    // upstream temperature of 0.
    const double miss = 0x1.f779699224bb7p-1020;
    if (const DivideByConstant divide = lane_kernels().fused_quotients) {
        const std::vector<double> x(8, miss);
        std::vector<double> q(8);
        divide(x.data(), 8, reciprocals.dz, q.data());
        ASSERT_FALSE(same_bits(q[0], miss / g.dz)) << "pick another dividend";
    }
    std::fill(std::begin(block->start), std::end(block->start), 0.0);
    block->start[1 * 8 + 5] = miss;
    block->start[17 * 8 + 5] = miss;
    block->qAf[5] = 1.0;
    const std::vector<double> fused = integrate(night, &reciprocals);
    const std::vector<double> divided = integrate(night, nullptr);
    for (std::size_t i = 0; i < fused.size(); ++i) {
        ASSERT_TRUE(same_bits(fused[i], divided[i])) << "missed quotient, entry " << i;
    }
}

}  // namespace
