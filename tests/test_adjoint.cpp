// The exact gradient of the discrete cost: its cost and trajectory are
// SYSINT's bit for bit; its gradient agrees with central differences of
// SYSINT's cost and, much more tightly, with a forward-mode derivative that
// runs the model's own generic arithmetic on dual numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/adjoint.hpp"
#include "engine/batched.hpp"
#include "model/segment.hpp"
#include "support/days.hpp"

namespace {

using namespace engine;
using testing_support::comparison_days;
using testing_support::load_day;
using testing_support::profiles;

// A value and its derivative along one direction.
struct Dual {
    double v, d;
};
Dual operator+(Dual a, Dual b) {
    return {a.v + b.v, a.d + b.d};
}
Dual operator-(Dual a, Dual b) {
    return {a.v - b.v, a.d - b.d};
}
Dual operator*(Dual a, Dual b) {
    return {a.v * b.v, a.d * b.v + a.v * b.d};
}
Dual operator/(Dual a, Dual b) {
    return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)};
}
Dual operator+(Dual a, double b) {
    return {a.v + b, a.d};
}
Dual operator-(Dual a, double b) {
    return {a.v - b, a.d};
}
Dual operator*(Dual a, double b) {
    return {a.v * b, a.d * b};
}
Dual operator/(Dual a, double b) {
    return {a.v / b, a.d / b};
}
Dual operator-(double a, Dual b) {
    return {a - b.v, -b.d};
}
Dual operator*(double a, Dual b) {
    return {a * b.v, a * b.d};
}

// SYSINT on dual numbers: the flows carry the direction v, the initial
// state none. Gives the cost and its derivative along v.
Dual dual_cost(const opt::Problem& p, const Profile& u, const Profile& v) {
    const model::Params P(p.field.P);
    const model::LoopTerms g = model::loop_terms(P);
    std::vector<TimedStep> steps;
    Dual y[kZ];
    for (int i = 0; i < kTemps; ++i) y[i] = {p.x0[i], 0.0};
    y[32] = {0.0, 0.0};
    for (int k = 0; k < kIntervals; ++k) {
        steps.clear();
        timed_steps(p.field, p.grid[k], p.grid[k + 1], steps);
        const Dual q = Dual{u[k], v[k]} / P[15];
        const Dual qAf = q / g.Af;
        const double q08v = std::pow(q.v, 0.8);
        const Dual q08 = {q08v, 0.8 * q08v / q.v * q.d};
        for (const TimedStep& s : steps) {
            const auto rates = [&](const model::TimeInputs& in, const Dual* x, Dual* d) {
                Dual cost{0.0, 0.0};
                const Dual Ta{in.Ta, 0.0}, absorbed{in.absorbed, 0.0};
                for (int i = 0; i < model::kSegments; ++i) {
                    const Dual Tup = i == 0 ? Dual{in.Tin, 0.0} : x[15 + i];
                    const auto r =
                        model::segment_rates(x[i], x[16 + i], Tup, Ta, absorbed, qAf, q08, P, g);
                    d[i] = r.metal;
                    d[16 + i] = r.fluid;
                    cost = model::add_loss(cost, r, g);
                }
                d[32] = cost + model::setpoint_penalty(x[31]);
            };
            Dual d[kZ], acc[kZ], next[kZ];
            rates(s.start, y, d);
            for (int i = 0; i < kZ; ++i) rk_stage1(s.h, d[i], y[i], acc[i], next[i]);
            rates(s.mid, next, d);
            for (int i = 0; i < kZ; ++i) rk_stage2(s.h, d[i], y[i], acc[i], next[i]);
            rates(s.mid, next, d);
            for (int i = 0; i < kZ; ++i) rk_stage3(s.h, d[i], y[i], acc[i], next[i]);
            rates(s.end, next, d);
            for (int i = 0; i < kZ; ++i) rk_stage4(s.h, d[i], y[i], acc[i]);
        }
    }
    return y[32];
}

TEST(ExactGradient, CostAndTrajectoryAreSysintsBitForBit) {
    for (const auto& day : comparison_days()) {
        const auto p = load_day(day);
        CostGradient cg(p->field, p->x0, p->grid);
        for (const Profile& u : profiles()) {
            auto expected = std::make_unique<Trajectory>();
            auto got = std::make_unique<Trajectory>();
            double j_sysint = 0.0, j = 0.0;
            Profile g{};
            SYSINT(p->field, p->x0, u, p->grid, *expected, j_sysint);
            cg.evaluate(u, j, &g, got.get());
            EXPECT_EQ(std::memcmp(&j, &j_sysint, sizeof j), 0) << day.name;
            EXPECT_EQ(std::memcmp(got->v.data(), expected->v.data(), sizeof got->v), 0) << day.name;
        }
    }
}

// The kernels of every instruction set this processor runs give the
// baseline's bits: cost, gradient and trajectory.
TEST(ExactGradient, EveryInstructionSetGivesTheBaselinesBits) {
    for (const auto& day : comparison_days()) {
        const auto p = load_day(day);
        CostGradient baseline(p->field, p->x0, p->grid, Isa::baseline);
        for (const Isa isa : {Isa::avx2, Isa::avx512}) {
            if (!isa_supported(isa)) continue;
            CostGradient other(p->field, p->x0, p->grid, isa);
            for (const Profile& u : profiles()) {
                auto want_traj = std::make_unique<Trajectory>();
                auto got_traj = std::make_unique<Trajectory>();
                double want = 0.0, got = 0.0;
                Profile want_g{}, got_g{};
                baseline.evaluate(u, want, &want_g, want_traj.get());
                other.evaluate(u, got, &got_g, got_traj.get());
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << day.name << isa_name(isa);
                EXPECT_EQ(std::memcmp(got_g.data(), want_g.data(), sizeof got_g), 0)
                    << day.name << isa_name(isa);
                EXPECT_EQ(std::memcmp(got_traj->v.data(), want_traj->v.data(), sizeof got_traj->v),
                          0)
                    << day.name << isa_name(isa);
            }
        }
    }
}

// VANTRA_ISA names a set this processor runs, or is refused with what it has.
TEST(Isa, TheEnvironmentChoosesOnlyWhatTheProcessorRuns) {
    const Isa best = isa_supported(Isa::avx512) ? Isa::avx512
                     : isa_supported(Isa::avx2) ? Isa::avx2
                                                : Isa::baseline;
    EXPECT_EQ(choose_isa(nullptr).isa, best);
    EXPECT_EQ(choose_isa("").isa, best);
    EXPECT_EQ(choose_isa(nullptr).error, "");
    for (const Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        const IsaChoice c = choose_isa(isa_name(isa));
        if (isa_supported(isa)) {
            EXPECT_EQ(c.isa, isa);
            EXPECT_EQ(c.error, "");
        } else {
            EXPECT_EQ(c.error.rfind(std::string("VANTRA_ISA=") + isa_name(isa) +
                                        ": this processor cannot run it (it has ",
                                    0),
                      0u)
                << c.error;
        }
    }
    EXPECT_EQ(choose_isa("AVX2").error,
              "VANTRA_ISA=AVX2: not an instruction set (avx512, avx2 or baseline)");
}

// A VANTRA_ISA that names no set is quoted with its bytes that are not
// printable escaped: a terminal's escape or a line end never reaches the
// message raw.
TEST(Isa, ARefusedNameIsQuotedWithItsUnprintableBytesEscaped) {
    const struct {
        const char* requested;
        const char* shown;
    } cases[] = {
        {"avx2\x1b[2J", "avx2\\x1b[2J"},
        {"avx2\nvantra: ok", "avx2\\x0avantra: ok"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"a'b\\c", "a\\x27b\\x5cc"},
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_isa(c.requested).error,
                  std::string("VANTRA_ISA=") + c.shown +
                      ": not an instruction set (avx512, avx2 or baseline)")
            << c.shown;
    }
}

// Forward-mode derivative along a direction mixing every interval: the two
// differ only by rounding.
TEST(ExactGradient, EqualsForwardModeDirectionalDerivative) {
    for (const auto& day : comparison_days()) {
        const auto p = load_day(day);
        CostGradient cg(p->field, p->x0, p->grid);
        Profile v;
        for (int k = 0; k < kIntervals; ++k) v[k] = std::sin(0.37 * k + 0.1) + 0.2;
        for (const Profile& u : profiles()) {
            double j = 0.0;
            Profile g{};
            cg.evaluate(u, j, &g);
            double gv = 0.0, scale = 0.0;
            for (int k = 0; k < kIntervals; ++k) {
                gv += g[k] * v[k];
                scale += std::fabs(g[k] * v[k]);
            }
            const Dual forward = dual_cost(*p, u, v);
            EXPECT_EQ(forward.v, j) << day.name;
            EXPECT_NEAR(gv, forward.d, 1e-12 * scale) << day.name;
        }
    }
}

// Central differences of SYSINT's cost itself, step 1e-7 in the flow.
TEST(ExactGradient, MatchesCentralDifferencesOfTheCost) {
    for (const auto& day : comparison_days()) {
        const auto p = load_day(day);
        CostGradient cg(p->field, p->x0, p->grid);
        const Profile u = profiles()[day.name == "example" ? 0 : 1];
        double j = 0.0;
        Profile g{};
        cg.evaluate(u, j, &g);
        double largest = 0.0;
        for (double x : g) largest = std::max(largest, std::fabs(x));
        auto traj = std::make_unique<Trajectory>();
        for (int k : {0, 1, 37, 90, 143, 178, 179}) {
            if (std::fabs(g[k]) < 1e-4 * largest) continue;
            const double step = 1e-7;
            Profile w = u;
            double up = 0.0, down = 0.0;
            w[k] = u[k] + step;
            SYSINT(p->field, p->x0, w, p->grid, *traj, up);
            w[k] = u[k] - step;
            SYSINT(p->field, p->x0, w, p->grid, *traj, down);
            const double central = (up - down) / (2.0 * step);
            EXPECT_NEAR(g[k], central, 1e-6 * std::fabs(g[k])) << day.name << " interval " << k;
        }
    }
}

}  // namespace

namespace {

// Input biases as the 36-entry state carries them: every engine's
// simulation is the model's own right-hand side on that state, bit for bit,
// on every day (the Chebyshev block included) and for every profile.
TEST(InputBiases, EveryEngineSimulatesThe36EntryModel) {
    const std::array<double, model::kInputs> bias = {-100.0, 1.5, -3.25};
    for (const auto& day : comparison_days()) {
        auto p = load_day(day);
        p->field.biased = true;
        p->field.bias = bias;
        const Field& field = p->field;
        BatchedEngine fast(field, p->grid, p->perturbation, 1);
        CostGradient exact(field, p->x0, p->grid);
        for (const Profile& u : profiles()) {
            // The 36-entry model, integrated as SYSINT integrates.
            std::array<double, model::kStatesBiased> x{};
            std::copy(p->x0.begin(), p->x0.end(), x.begin());
            std::copy(bias.begin(), bias.end(), x.begin() + model::kStates);
            Trajectory want{};
            int status = 1;
            double t = 0.0, tend = 0.0;
            for (int k = 0; k < kIntervals; ++k) {
                const std::array<double, 1> uk = {u[k]};
                const auto rhs = [&](int n, double T, const double* y, double* d) {
                    std::array<double, model::kStatesBiased> xy = x;
                    std::copy(y, y + n, xy.begin());
                    model::DXDT(T, xy, model::kStatesBiased, nullptr, uk, field.P, field.EXT,
                                kTableRows, field.NEXT, {d, static_cast<std::size_t>(n)}, nullptr,
                                0);
                };
                t = p->grid[k];
                tend = p->grid[k + 1];
                IVPRK(status, kZ, rhs, t, tend, x.data(), field.steps);
                for (int i = 0; i < kTemps; ++i) want.at(k + 1, i) = x[i];
            }
            const double want_cost = x[kTemps];

            Trajectory plain{}, batched{}, taped{};
            double plain_cost = 0.0, batched_cost = 0.0, taped_cost = 0.0;
            SYSINT(field, p->x0, u, p->grid, plain, plain_cost);
            const Profile* in[1] = {&u};
            Trajectory* out[1] = {&batched};
            fast.simulate(p->x0, in, out, {&batched_cost, 1});
            exact.evaluate(u, taped_cost, nullptr, &taped);
            EXPECT_EQ(plain_cost, want_cost) << day.name;
            EXPECT_EQ(batched_cost, want_cost) << day.name;
            EXPECT_EQ(taped_cost, want_cost) << day.name;
            for (int k = 1; k < kTimePoints; ++k) {
                for (int i = 0; i < kTemps; ++i) {
                    ASSERT_EQ(plain.at(k, i), want.at(k, i)) << day.name << " " << k << " " << i;
                    ASSERT_EQ(batched.at(k, i), want.at(k, i)) << day.name;
                    ASSERT_EQ(taped.at(k, i), want.at(k, i)) << day.name;
                }
            }
            // And the biases matter: the unbiased cost differs.
            Field unbiased = field;
            unbiased.biased = false;
            double cost0 = 0.0;
            SYSINT(unbiased, p->x0, u, p->grid, plain, cost0);
            EXPECT_NE(cost0, want_cost) << day.name;
        }
    }
}

}  // namespace
