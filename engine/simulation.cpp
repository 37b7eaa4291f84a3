#include <algorithm>

#include "engine/engine.hpp"

namespace engine {

void CFLXU(const Field& field, std::span<const double, 1> u, int N, double T, const double* X,
           double* DX) {
    const int presence = 0;
    if (field.biased) {
        // The state with the bias entries appended, as the 36-entry model reads it.
        BiasState XB(field);
        std::copy(X, X + N, XB.x.begin());
        model::DXDT(T, XB.x, XB.dimx, nullptr, u, field.P, field.EXT, kTableRows, field.NEXT,
                    {DX, static_cast<std::size_t>(N)}, nullptr, presence);
        return;
    }
    model::DXDT(T, {X, static_cast<std::size_t>(N)}, N, nullptr, u, field.P, field.EXT, kTableRows,
                field.NEXT, {DX, static_cast<std::size_t>(N)}, nullptr, presence);
}

namespace {
// The right-hand side with the control of the interval being integrated.
struct IntervalRhs {
    const Field& field;
    std::array<double, 1> u;
    void operator()(int n, double t, const double* y, double* d) const {
        CFLXU(field, u, n, t, y, d);
    }
};
}  // namespace

void SYSINT(const Field& field, const FieldState& x0, const Profile& profile, const TimeGrid& grid,
            Trajectory& traj, double& cost) {
    double w[kZ];
    for (int i = 0; i < kTemps; ++i) {
        traj.at(0, i) = x0[i];
        w[i] = x0[i];
    }
    w[32] = 0.0;
    int status = 1;
    double t_start = 0.0, t_end = 0.0;
    for (int k = 0; k < kIntervals; ++k) {
        const IntervalRhs rhs{field, {profile[k]}};
        t_start = grid[k];
        t_end = grid[k + 1];
        IVPRK(status, kZ, rhs, t_start, t_end, w, field.steps);
        for (int i = 0; i < kTemps; ++i) traj.at(k + 1, i) = w[i];
    }
    status = 3;
    IVPRK(status, kZ, IntervalRhs{field, {profile[kIntervals - 1]}}, t_start, t_end, w,
          field.steps);
    cost = horizon_cost(w, t_start, t_end);
}

double horizon_cost(const double* w, double t_start, double& t_end) {
    const double cost = w[32];
    double terminal[1];
    PHIF(w, t_start, t_end, terminal);
    return terminal[0] + cost;
}

void PHIF(const double* /*z*/, double /*t_start*/, double& /*t_end*/, double* result) {
    result[0] = 0.0;
}

void FLXU(const Field& field, const double* z, double t_start, double& t_end, double* result) {
    std::copy(z, z + kTemps, result);
    result[32] = 0.0;
    const IntervalRhs rhs{field, {z[32]}};
    double t = t_start;
    int status = 1;
    IVPRK(status, kZ, rhs, t, t_end, result, field.steps);
    status = 3;
    IVPRK(status, kZ, rhs, t, t_end, result, field.steps);
}

}  // namespace engine
