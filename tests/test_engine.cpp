#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "engine/engine.hpp"
#include "methods/line_search.hpp"
#include "support/example.hpp"

namespace {

using namespace engine;

// y' = t, y(t0) = 0: fourth-order Runge-Kutta is exact for it.
struct CountingRhs {
    int* calls;
    void operator()(int n, double t, const double* /*y*/, double* d) const {
        ++*calls;
        for (int i = 0; i < n; ++i) d[i] = t;
    }
};

TEST(Ivprk, StepCountAndSpan) {
    struct Case {
        double t, tend;
        int steps;
    } cases[] = {
        {10.0, 10.0, 1},  // zero span: one step of length 0
        {0.0, 0.8, 1},    // 0.4 nominal steps
        {0.0, 1.0, 1},    // 0.5 rounds away from zero, to 1
        {0.0, 5.0, 3},    // 2.5 rounds to 3, not to even 2
        {0.0, 60.0, 30},  //
        {8.0, 2.0, 1},    // backward: one step over the whole span
    };
    const StepSettings steps;
    for (const Case& c : cases) {
        int calls = 0;
        int status = 1;
        double t = c.t, tend = c.tend;
        double y[1] = {0.0};
        IVPRK(status, 1, CountingRhs{&calls}, t, tend, y, steps);
        EXPECT_EQ(calls, 4 * c.steps) << c.t << ".." << c.tend;
        EXPECT_EQ(status, 2);
        EXPECT_EQ(t, c.tend);
        EXPECT_EQ(tend, c.tend);
        EXPECT_DOUBLE_EQ(y[0], (c.tend * c.tend - c.t * c.t) / 2) << c.t << ".." << c.tend;
    }
}

TEST(Ivprk, ClosingCallAndStepSettings) {
    int calls = 0;
    int status = 3;
    double t = 1.0, tend = 9.0, y[1] = {4.0};
    IVPRK(status, 1, CountingRhs{&calls}, t, tend, y, StepSettings{});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(tend, 9.0);
    EXPECT_EQ(y[0], 4.0);

    // The larger of the two settings is the nominal step.
    EXPECT_EQ(step_count(60.0, {2.0, 2.0}), 30);
    EXPECT_EQ(step_count(60.0, {2.0, 6.0}), 10);
    EXPECT_EQ(step_count(60.0, {6.0, 2.0}), 10);
}

TEST(Ivprk, ReachedTimeIsTheSumOfSubSteps) {
    // 3.3 + 30 steps of (60/30): the reached time may differ from the
    // requested end in the last bits, and is what the caller gets back.
    int calls = 0, status = 1;
    double t = 3.3, tend = 63.3, y[1] = {0.0};
    const double h = (63.3 - 3.3) / 30.0;
    double expect = 3.3;
    for (int i = 0; i < 30; ++i) expect = h + expect;
    IVPRK(status, 1, CountingRhs{&calls}, t, tend, y, StepSettings{});
    EXPECT_EQ(t, expect);
    EXPECT_EQ(tend, expect);
}

class Example : public ::testing::Test {
  protected:
    const opt::Problem& p = testing_support::example_problem();
    Profile flat() const {
        Profile u;
        u.fill(0.004);
        return u;
    }
    // Cost, costates and gradient of `u` with no conjugate memory and no
    // interval at a bound. `direction` comes in holding junk.
    struct Gradient {
        std::unique_ptr<Trajectory> traj = std::make_unique<Trajectory>();
        std::unique_ptr<Costates> lambda = std::make_unique<Costates>();
        double cost = 0.0, msg = 0.0;
        Profile direction{};
    };
    Gradient gradient(const Profile& u) const {
        Gradient r;
        SYSINT(p.field, p.x0, u, p.grid, *r.traj, r.cost);
        COSYINT(p.field, u, *r.traj, p.grid, p.perturbation, *r.lambda);
        const Profile activity{};
        r.direction.fill(99.0);
        GRADCOM(p.field, u, *r.traj, *r.lambda, p.grid, p.perturbation, r.direction, r.msg, p.upper,
                p.lower, activity);
        return r;
    }
};

TEST_F(Example, SimulationIsRepeatableAndStartsAtTheInitialState) {
    Profile u = flat();
    for (int k = 60; k < 120; ++k) u[k] = 0.009;  // steps in the control
    auto a = std::make_unique<Trajectory>();
    auto b = std::make_unique<Trajectory>();
    double ca = 0, cb = 0;
    SYSINT(p.field, p.x0, u, p.grid, *a, ca);
    SYSINT(p.field, p.x0, u, p.grid, *b, cb);
    EXPECT_EQ(a->v, b->v);
    EXPECT_EQ(ca, cb);
    for (int i = 0; i < kTemps; ++i) EXPECT_EQ(a->at(0, i), 148.0);

    // Each interval's end state is the interval transition under that
    // interval's own control, at every stage up to its end time.
    for (int k : {0, 59, 60, 119, 120, 179}) {
        double z[kZ], out[kZ];
        for (int i = 0; i < kTemps; ++i) z[i] = a->at(k, i);
        z[32] = u[k];
        double t_end = p.grid[k + 1];
        FLXU(p.field, z, p.grid[k], t_end, out);
        for (int i = 0; i < kTemps; ++i) ASSERT_EQ(out[i], a->at(k + 1, i)) << k << "," << i;
    }
}

TEST_F(Example, CostAndGradientMatchIndependentImplementation) {
    const Gradient r = gradient(flat());
    EXPECT_EQ(r.cost, 56022022597.726257);
    for (int i = 0; i < kTemps; ++i) EXPECT_EQ(r.lambda->at(180, i), 0.0);
    EXPECT_EQ(r.msg, 2.3135938037255328e+22);
    // With no memory the direction is the gradient itself.
    EXPECT_EQ(r.direction[0], -5459272891.5842781);
    EXPECT_EQ(r.direction[89], -173937755154.21658);
    EXPECT_EQ(r.direction[179], -100000000.0);  // clipped control column
}

TEST_F(Example, GradientAgreesRoughlyWithCentralDifferences) {
    const Profile u = flat();
    const Gradient r = gradient(u);
    const Profile& g = r.direction;
    const double cost = r.cost;
    auto traj = std::make_unique<Trajectory>();
    // The costate gradient uses large one-sided perturbations, so it is only
    // an approximation of the true derivative: about 0.6 to 0.75 of it. A
    // wrong sign, index or transpose breaks that pattern.
    const double h = 1e-5;
    int typical = 0;
    for (int k = 29; k < 170; ++k) {
        Profile up = u, down = u;
        up[k] += h;
        down[k] -= h;
        double cu = 0, cd = 0;
        SYSINT(p.field, p.x0, up, p.grid, *traj, cu);
        SYSINT(p.field, p.x0, down, p.grid, *traj, cd);
        const double central = (cu - cd) / (2 * h);
        const double ratio = g[k] / central;
        if (ratio >= 0.6 && ratio <= 0.75) ++typical;
        if (std::fabs(central) > 5e10) {
            EXPECT_GT(ratio, 0.55) << "interval " << k + 1;
            EXPECT_LT(ratio, 0.85) << "interval " << k + 1;
        }
    }
    EXPECT_GE(typical, 125);  // the rest sit where passing clouds flatten the cost

    // A small step against the gradient lowers the cost.
    Profile moved;
    opt::CONIMP(u, 1e-14, g, moved, p.upper, p.lower);
    double lower_cost = 0;
    SYSINT(p.field, p.x0, moved, p.grid, *traj, lower_cost);
    EXPECT_LT(lower_cost, cost);
}

// ---- FDIF ----------------------------------------------------------------------

TEST(Fdif, ColumnsClippingAndRestoredPoint) {
    // f(z) = (z1*1e6*1.5, -z1*2e6, 7, z3), perturbation 1: column 2 unused.
    auto fn = [](double* z, double, double&, double* out) {
        out[0] = z[0] * 1e6;
        out[1] = -z[0] * 2e6;
        out[2] = 7.0;
        out[3] = z[2];
    };
    double z[3] = {0.1 + 0.2, 1.0 / 3.0, -2.5};
    const double before[3] = {z[0], z[1], z[2]};
    const double pert[3] = {1.0, 1.0, 0.5};
    double jac[12];
    double pass2 = 0.0;
    FDIF(fn, 4, 3, z, pert, 0.0, pass2, 1, 3, jac);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&z[i], &before[i], sizeof(double)), 0);
    // Column 1: 1e6 passes unchanged; -2e6 becomes -1e6.
    EXPECT_EQ(jac[0], 1e6);
    EXPECT_EQ(jac[1], -1e6);
    EXPECT_EQ(jac[2], 0.0);
    // Column 2: nothing depends on z2.
    for (int i = 4; i < 8; ++i) EXPECT_EQ(jac[i], 0.0);
    // Column 3: divided by its own perturbation.
    EXPECT_EQ(jac[11], 1.0);
}

TEST(Fdif, NoColumnsAndSharedEndTime) {
    int calls = 0;
    std::array<double, 8> seen{};
    auto fn = [&](double* z, double, double& t_end, double* out) {
        seen[calls++] = t_end;
        t_end += 0.25;  // like the integrator storing the time it reached
        out[0] = z[0];
    };
    double z[2] = {1.0, 2.0};
    const double pert[2] = {1.0, 1.0};
    double jac[2] = {-3.0, -3.0};
    double t_end = 60.0;
    FDIF(fn, 1, 2, z, pert, 0.0, t_end, 2, 1, jac);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(jac[0], -3.0);

    calls = 0;
    t_end = 60.0;
    FDIF(fn, 1, 2, z, pert, 0.0, t_end, 1, 2, jac);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(seen[0], 60.0);
    EXPECT_EQ(seen[1], 60.25);  // each evaluation sees what the previous left
    EXPECT_EQ(seen[2], 60.5);
}

// ---- matrix kernels -------------------------------------------------------------

TEST(Kernels, ProductTransposeSum) {
    const double A[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3: [1 3 5; 2 4 6]
    double At[6];
    GMTRA(A, At, 2, 3);
    EXPECT_EQ((std::array<double, 6>{At[0], At[1], At[2], At[3], At[4], At[5]}),
              (std::array<double, 6>{1, 3, 5, 2, 4, 6}));
    const double B[3] = {1, 10, 100};
    double P[2];
    GMPRD(A, B, P, 2, 3, 1);
    EXPECT_EQ(P[0], 531.0);
    EXPECT_EQ(P[1], 642.0);
    double S[2];
    GMADD(P, B, S, 2, 1);
    EXPECT_EQ(S[1], 652.0);
    GMPRD(A, B, P, 2, 0, 1);  // empty inner dimension
    EXPECT_EQ(P[0], 0.0);
    EXPECT_EQ(P[1], 0.0);
}

TEST(Kernels, SubmatrixBlocks) {
    double A[12];
    for (int i = 0; i < 12; ++i) A[i] = i;  // 3 x 4
    double B[12] = {};
    GMSMOUT(A, B, 3, 4, 2, 2, 2, 3);  // ends at the last row and column
    EXPECT_EQ((std::array<double, 4>{B[0], B[1], B[2], B[3]}),
              (std::array<double, 4>{7, 8, 10, 11}));
    GMSMOUT(A, B, 3, 4, 1, 4, 3, 1);  // one row comes out as consecutive values
    EXPECT_EQ((std::array<double, 4>{B[0], B[1], B[2], B[3]}),
              (std::array<double, 4>{2, 5, 8, 11}));
}

TEST(KernelsDeathTest, BlockPastTheEndStopsTheProgram) {
    // The message goes to the console (stdout); send it where the death test looks.
    double A[12] = {}, B[12];
    struct Case {
        int mb, nb, i0, j0;
        const char* message;
    } cases[] = {
        {2, 2, 3, 3, "^ error in gmsmout: row real\\*8s illegal\n$"},
        {2, 2, 2, 4, "^ error in gmsmout: column real\\*8s illegal\n$"},
        {3, 3, 2, 3, "^ error in gmsmout: row real\\*8s illegal\n$"},  // rows checked first
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                GMSMOUT(A, B, 3, 4, c.mb, c.nb, c.i0, c.j0);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
