// The exact gradient of SYSINT's cost with respect to the 180 flows: one
// forward integration that keeps every Runge-Kutta stage state, then one
// reverse sweep through the same stages (a discrete adjoint). The cost it
// returns is SYSINT's, bit for bit; the gradient is that of the discrete
// cost itself (same grid, same step plan, end times off the grid included),
// not of the continuous problem.
#pragma once

#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/lane_block.hpp"

namespace engine {

class CostGradient {
  public:
    // Keeps references to field, x0 and grid: they must outlive this.
    CostGradient(const Field& field, const FieldState& x0, const TimeGrid& grid);
    ~CostGradient();
    CostGradient(const CostGradient&) = delete;
    CostGradient& operator=(const CostGradient&) = delete;

    // J: SYSINT's cost of u. g (when not null): dJ/du. traj (when not null):
    // SYSINT's state trajectory.
    void evaluate(const Profile& u, double& J, Profile* g = nullptr, Trajectory* traj = nullptr);

  private:
    struct Tape;
    const Field& field_;
    const FieldState& x0_;
    model::LoopTerms loop_;
    std::vector<TimedStep> steps_;           // every step of the horizon, interval by interval
    std::array<int, kIntervals + 1> first_;  // first step of each interval
    std::unique_ptr<Tape> tape_;
};

}  // namespace engine
