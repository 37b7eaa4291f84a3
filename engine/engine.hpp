// Simulation and gradient engine: fixed-step Runge-Kutta integration of the
// field, forward simulation with cost, finite-difference interval
// sensitivities, the costate sweep with the gradient, and small matrix
// kernels. Everything a routine reads is passed in: several integrations
// may run at once on different threads.
#pragma once

#include <array>
#include <span>

#include "model/field_model.hpp"

namespace engine {

inline constexpr int kIntervals = 180;
inline constexpr int kTimePoints = 181;
inline constexpr int kTemps = 32;
inline constexpr int kZ = 33;  // interval input/output vector length
inline constexpr int kTableRows = 1030;

using Profile = std::array<double, kIntervals>;
using TimeGrid = std::array<double, kTimePoints>;
using FieldState = std::array<double, kTemps>;
using Perturbation = std::array<double, kZ>;
using IntervalVector = std::array<double, kZ>;

// 181 x 32, column-major (time point runs fastest), like the host layout.
struct Trajectory {
    std::array<double, kTimePoints * kTemps> v{};
    double& at(int k, int i) { return v[static_cast<std::size_t>(i) * kTimePoints + k]; }
    double at(int k, int i) const { return v[static_cast<std::size_t>(i) * kTimePoints + k]; }
};

// The integrator's two step settings, read on every call.
struct StepSettings {
    double step = 2.0;
    double min_step = 2.0;
};

// What the right-hand side reads besides the state: the parameter vector and
// the external input table (leading dimension 1030), filled once at start-up.
struct Field {
    std::array<double, model::kParameters> P{};
    std::array<double, kTableRows * 4> EXT{};
    int NEXT = 0;
    StepSettings steps;
    // The input bias states X(34..36): added to the irradiance, ambient and
    // inlet temperature the table gives, as the 36-entry state does. Off
    // unless set, so that an unbiased run never adds even a zero.
    bool biased = false;
    std::array<double, model::kInputs> bias{};
};

// The biases as the model reads them: a state of 33 or, when biased, 36
// entries whose last three are the biases; the temperatures are not read.
struct BiasState {
    std::array<double, model::kStatesBiased> x{};
    int dimx = model::kStates;
    explicit BiasState(const Field& field) {
        if (!field.biased) return;
        dimx = model::kStatesBiased;
        for (int j = 0; j < model::kInputs; ++j) x[model::kStates + j] = field.bias[j];
    }
};

// ---- integrator -----------------------------------------------------------

// Right-hand side form: (equation count, time, state, derivative).
template <class F>
concept RightHandSide = requires(F f, int n, double t, const double* y, double* d) {
    f(n, t, y, d);
};

// One Runge-Kutta step from t to tend: its length and the stage times.
struct StepTimes {
    double h, mid, end;
};
inline StepTimes step_times(double t, double tend) {
    const double h = tend - t;
    return {h, h * 0.5 + t, h + t};
}

// The four stages of one state entry. Each takes k = h*d; `acc` collects
// ((k2*2 + k1) + k3*2) + k4 in that order and `next` is the state the next
// stage evaluates. R may be a lane vector: every lane does the same operations.
template <class R, class H>
[[gnu::always_inline]] inline void rk_stage1(H h, R d, R y, R& acc, R& next) {
    const R k = h * d;
    next = k * 0.5 + y;
    acc = k;
}
template <class R, class H>
[[gnu::always_inline]] inline void rk_stage2(H h, R d, R y, R& acc, R& next) {
    const R k = h * d;
    next = k * 0.5 + y;
    acc = k * 2.0 + acc;
}
template <class R, class H>
[[gnu::always_inline]] inline void rk_stage3(H h, R d, R y, R& acc, R& next) {
    const R k = h * d;
    next = y + k;
    acc = acc + k * 2.0;
}
// `sixth(x)` must be the correctly rounded x / 6.
template <class R, class H, class Sixth>
[[gnu::always_inline]] inline void rk_stage4(H h, R d, R& y, R acc, Sixth&& sixth) {
    const R k = h * d;
    y = sixth(acc + k) + y;
}
template <class R, class H>
[[gnu::always_inline]] inline void rk_stage4(H h, R d, R& y, R acc) {
    rk_stage4(h, d, y, acc, [](R x) { return x / 6.0; });
}

template <RightHandSide Rhs>
void RUNKUT(Rhs&& rhs, int n, double* y, double& t, double& tend) {
    double d[kZ], acc[kZ], y1[kZ], y2[kZ], y3[kZ];
    const StepTimes s = step_times(t, tend);
    rhs(n, t, y, d);
    for (int i = 0; i < n; ++i) rk_stage1(s.h, d[i], y[i], acc[i], y1[i]);
    double ts = s.mid;
    rhs(n, ts, y1, d);
    for (int i = 0; i < n; ++i) rk_stage2(s.h, d[i], y[i], acc[i], y2[i]);
    ts = s.mid;
    rhs(n, ts, y2, d);
    for (int i = 0; i < n; ++i) rk_stage3(s.h, d[i], y[i], acc[i], y3[i]);
    ts = s.end;
    rhs(n, ts, y3, d);
    for (int i = 0; i < n; ++i) rk_stage4(s.h, d[i], y[i], acc[i]);
    t = tend;
}

// Number of equal sub-steps for a span: half away from zero, at least 1.
int step_count(double span, const StepSettings& steps);

// How IVPRK divides the span from t to tend.
struct StepPlan {
    int count;
    double h;
};
inline StepPlan step_plan(double t, double tend, const StepSettings& steps) {
    const int count = step_count(tend - t, steps);
    return {count, (tend - t) / static_cast<double>(count)};
}

// Integrates y from t to tend; on return t and tend hold the time reached.
// status: 3 marks a closing call that does nothing; always returns 2.
template <RightHandSide Rhs>
void IVPRK(int& status, int n, Rhs&& rhs, double& t, double& tend, double* y,
           const StepSettings& steps) {
    if (status == 3) {
        status = 2;
        return;
    }
    const StepPlan plan = step_plan(t, tend, steps);
    for (int i = 0; i < plan.count; ++i) {
        tend = plan.h + t;
        RUNKUT(rhs, n, y, t, tend);
    }
    status = 2;
}

// ---- field right-hand side and simulation ---------------------------------

// The console program's adapter of DXDT; `u` is the current control vector.
void CFLXU(const Field& field, std::span<const double, 1> u, int N, double T, const double* X,
           double* DX);

// Forward simulation of the 180 intervals; returns the cost through `cost`.
void SYSINT(const Field& field, const FieldState& x0, const Profile& profile, const TimeGrid& grid,
            Trajectory& traj, double& cost);

// Terminal cost: identically zero.
void PHIF(const double* z, double t_start, double& t_end, double* result);

// SYSINT's cost from its final working state w (running cost in w[32]) and
// the last interval's times: the terminal cost plus the running cost.
double horizon_cost(const double* w, double t_start, double& t_end);

// Interval transition: z = (32 start temperatures, control) -> (32 end
// temperatures, interval cost). t_end is overwritten with the time reached.
void FLXU(const Field& field, const double* z, double t_start, double& t_end, double* result);

// One Jacobian column from a perturbed and the base value: the difference,
// clipped to 1e6 in magnitude (NaN passes), over the perturbation.
inline void fdif_column(int m, const double* pert, const double* base, double delta,
                        double* column) {
    for (int i = 0; i < m; ++i) {
        double d = pert[i] - base[i];
        if (d > 1e6) {
            d = 1e6;
        } else if (d < -1e6) {
            d = -1e6;
        }
        column[i] = d / delta;
    }
}

// Forward-difference Jacobian of `fn` (m rows) over columns j1..j2 of z.
// fn(z, pass1, pass2, result); pass2 is shared by every evaluation.
template <class Fn>
void FDIF(Fn&& fn, int m, int n, double* z, const double* perturbation, double pass1, double& pass2,
          int j1, int j2, double* jac) {
    (void)n;
    double base[kZ], pert[kZ];
    fn(z, pass1, pass2, base);
    for (int c = 1; c <= j2 - j1 + 1; ++c) {
        const int j = j1 + c - 1;
        const double saved = z[j - 1];
        const double delta = perturbation[j - 1];
        z[j - 1] = saved + delta;
        fn(z, pass1, pass2, pert);
        fdif_column(m, pert, base, delta, &jac[static_cast<std::size_t>(c - 1) * m]);
        z[j - 1] = saved;
    }
}

// ---- costates and gradient -------------------------------------------------

using Costates = Trajectory;

void COSYINT(const Field& field, const Profile& profile, const Trajectory& traj,
             const TimeGrid& grid, const Perturbation& perturbation, Costates& costates);

// Weight of one interval in the mean squared gradient: 1/180 in single precision.
inline constexpr double kGradientWeight = 0.0055555556900799274;

void GRADCOM(const Field& field, const Profile& profile, const Trajectory& traj,
             const Costates& costates, const TimeGrid& grid, const Perturbation& perturbation,
             Profile& direction, double& mean_sq_gradient, double upper, double lower,
             const Profile& activity);

// Interval input vector of interval k: its start temperatures and control.
void fill_interval_input(const Profile& profile, const Trajectory& traj, int k, double* z);

// The blocks of a 33 x 32 state Jacobian that the recursion uses: A^T
// (32 x 32) and the cost row q. They do not depend on the costates.
struct CostateBlocks {
    double At[kTemps * kTemps];
    double q[kTemps];
};
void costate_blocks(const double* jac33x32, CostateBlocks& blocks);
// lambda_k = A^T lambda_{k+1} + q.
void costate_combine(const CostateBlocks& blocks, const double* lambda_next, double* lambda);

// The costate recursion backwards from the terminal condition;
// blocks_of(k) gives the blocks of interval k's state Jacobian.
template <class BlocksOf>
void costate_sweep(const Trajectory& traj, const TimeGrid& grid, const Perturbation& perturbation,
                   Costates& costates, BlocksOf&& blocks_of) {
    double z[kZ] = {};
    double lambda[kTemps];
    for (int i = 0; i < kTemps; ++i) z[i] = traj.at(kIntervals, i);
    double t_last = grid[kIntervals];
    FDIF(PHIF, 1, 32, z, perturbation.data(), 0.0, t_last, 1, 32, lambda);
    for (int i = 0; i < kTemps; ++i) costates.at(kIntervals, i) = lambda[i];
    for (int k = kIntervals - 1; k >= 0; --k) {
        double next[kTemps];
        for (int i = 0; i < kTemps; ++i) next[i] = lambda[i];
        costate_combine(blocks_of(k), next, lambda);
        for (int i = 0; i < kTemps; ++i) costates.at(k, i) = lambda[i];
    }
}

// The gradient part of GRADCOM, shared with faster paths: g from the
// per-interval control Jacobians, then mean squared gradient and direction.
void gradient_from_jacobian(int k, const double* jac33x1, const Costates& costates, double& g);
void direction_update(const Profile& g, Profile& direction, double& mean_sq_gradient, double upper,
                      double lower, const Profile& activity);

// GRADCOM over control Jacobians from control_jacobian(k) (33 x 1 each).
template <class ControlJacobian>
void gradient_sweep(const Costates& costates, Profile& direction, double& mean_sq_gradient,
                    double upper, double lower, const Profile& activity,
                    ControlJacobian&& control_jacobian) {
    Profile g;
    for (int k = 0; k < kIntervals; ++k) {
        gradient_from_jacobian(k, control_jacobian(k), costates, g[k]);
    }
    direction_update(g, direction, mean_sq_gradient, upper, lower, activity);
}

// ---- matrix kernels (column-major, dense) ----------------------------------

void GMPRD(const double* A, const double* B, double* P, int l, int m, int n);
void GMADD(const double* A, const double* B, double* S, int m, int n);
void GMTRA(const double* A, double* B, int m, int n);
// Prints its message and ends the program when the block leaves A.
void GMSMOUT(const double* A, double* B, int ma, int na, int mb, int nb, int i0, int j0);

}  // namespace engine
