#include "engine/adjoint.hpp"

namespace engine {

struct CostGradient::Tape {};

CostGradient::CostGradient(const Field& field, const FieldState& x0, const TimeGrid& /*grid*/)
    : field_(field), x0_(x0), loop_(model::loop_terms(field.P)), first_{} {}

CostGradient::~CostGradient() = default;

// Placeholder until the reverse sweep lands: central differences.
void CostGradient::evaluate(const Profile& u, double& J, Profile* g, Trajectory* traj) {
    TimeGrid grid;
    for (int i = 0; i < kTimePoints; ++i) grid[i] = static_cast<double>(i) * 60.0 + field_.EXT[0];
    auto t = std::make_unique<Trajectory>();
    SYSINT(field_, x0_, u, grid, *t, J);
    if (traj) *traj = *t;
    if (g) {
        Profile v = u;
        for (int k = 0; k < kIntervals; ++k) {
            double jp, jm;
            const double d = 1e-7;
            v[k] = u[k] + d;
            SYSINT(field_, x0_, v, grid, *t, jp);
            v[k] = u[k] - d;
            SYSINT(field_, x0_, v, grid, *t, jm);
            v[k] = u[k];
            (*g)[k] = (jp - jm) / (2 * d);
        }
    }
}

}  // namespace engine
