// The exact gradient of SYSINT's cost with respect to the 180 flows: one
// forward integration that keeps every Runge-Kutta stage state, then one
// reverse sweep through the same stages (a discrete adjoint). The cost it
// returns is SYSINT's, bit for bit; the gradient is that of the discrete
// cost itself (same grid, same step plan, end times off the grid included),
// not of the continuous problem.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "engine/adjoint_kernels.hpp"
#include "engine/engine.hpp"
#include "engine/isa.hpp"
#include "engine/lane_block.hpp"

namespace engine {

class CostGradient {
  public:
    // Keeps references to field, x0 and grid: they must outlive this. `isa`:
    // whose kernels run it (the same bits from each).
    CostGradient(const Field& field, const FieldState& x0, const TimeGrid& grid,
                 Isa isa = active_isa());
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
    const ExactKernels& kernels_;
    model::LoopTerms loop_;
    std::vector<TimedStep> steps_;           // every step of the horizon, interval by interval
    std::array<int, kIntervals + 1> first_;  // first step of each interval
    std::unique_ptr<Tape> tape_;
};

// A simulation's outlet against measured outlet temperatures, for
// estimating the field state and the input biases from a plant's log: the
// sum of squared outlet residuals at the sample times and its exact
// gradient with respect to the start temperatures and the three biases,
// from one taped forward integration and one reverse sweep.
//
// The sample times are the rows of the model's input table: the measured
// irradiance, ambient and inlet temperature, interpolated as the model
// does, with the biases added as the 36-entry state adds them. The flow of
// a row holds until the next row; each span between rows is integrated as
// IVPRK integrates it.
class OutletFit {
  public:
    using Bias = std::array<double, model::kInputs>;
    // times: at least 2, strictly increasing; inputs: irradiance, ambient
    // and inlet temperature of each row; flows: positive, in force from
    // each row's time (the last row's unused); outlets: the measurements, a
    // NaN where there is none.
    OutletFit(const std::array<double, model::kParameters>& P, const StepSettings& steps,
              std::span<const double> times, std::span<const Bias> inputs,
              std::span<const double> flows, std::span<const double> outlets,
              Isa isa = active_isa());
    ~OutletFit();
    OutletFit(const OutletFit&) = delete;
    OutletFit& operator=(const OutletFit&) = delete;

    // J = sum of (simulated - measured outlet)^2 over the measured rows,
    // from the temperatures x0 at the first row with biases b. gx, gb (when
    // not null): dJ/dx0, dJ/db. x_end (when not null): the temperatures at
    // the last row. outlets (when not empty, one per row): the simulated
    // outlet at each row.
    void evaluate(const FieldState& x0, const Bias& b, double& J, FieldState* gx = nullptr,
                  Bias* gb = nullptr, FieldState* x_end = nullptr, std::span<double> outlets = {});
    // The same with `shift` added to the constant term of the heat
    // transfer's polynomial, P(7); gshift (when not null): dJ/dshift. With
    // a shift of 0 it is the call above, bit for bit.
    void evaluate(const FieldState& x0, const Bias& b, double shift, double& J, FieldState* gx,
                  Bias* gb, double* gshift, FieldState* x_end = nullptr,
                  std::span<double> outlets = {});

    int rows() const { return static_cast<int>(measured_.size()); }
    int steps() const { return static_cast<int>(steps_.size()); }

  private:
    struct Tape;
    // What a stage time reads before the biases are added.
    struct RawInputs {
        double I, Ta, Tin, factor;  // factor: absorbed power per unit irradiance
    };
    const ExactKernels& kernels_;
    std::array<double, model::kParameters> P0_, P_;  // as given, and as evaluated
    model::LoopTerms loop_;
    std::vector<double> measured_;
    std::vector<model::FlowTerms> flows_;        // per span between rows
    std::vector<int> first_;                     // first step of each span, and the end
    std::vector<std::array<RawInputs, 3>> raw_;  // per step: start, middle, end
    std::vector<double> factors_;                // per step: the three factors
    std::vector<TimedStep> steps_;               // with the biases of the last evaluation
    std::vector<double> simulated_;              // outlet per row
    std::unique_ptr<Tape> tape_;
};

}  // namespace engine
