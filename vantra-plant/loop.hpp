// A simulated collector loop: the field model integrated finer than the
// planner does (0.5 s RK4 steps against its 2 s) with an irradiance bias the
// sensors do not see, so that a controller meets a real model mismatch.
#pragma once

#include <array>
#include <limits>

#include "engine/engine.hpp"

namespace plant {

inline constexpr double kStep = 0.5;         // s of plant time per integration step
inline constexpr double kWarmUp = 1800.0;    // s settled before the start
inline constexpr double kLowerFlow = 0.002;  // the schedule's bounds
inline constexpr double kUpperFlow = 0.012;
inline constexpr double kInitialFlow = 0.004;

// Irradiance, ambient and inlet temperature as the sensors read them.
using Inputs = std::array<double, model::kInputs>;

class Loop {
  public:
    // `day` holds pv.txt's parameters and extinp.txt's rows (the sensors'
    // readings); the loop starts at `start`, warmed up for kWarmUp seconds at
    // `flow` under the inputs of `start`, with `irradiance_bias` W/m2 added
    // to the irradiance the loop absorbs.
    Loop(const engine::Field& day, double start, double irradiance_bias, double flow);

    // The loop's temperatures from now on: a state written by another run
    // at this one's start, the warm-up set aside.
    void set_temperatures(const engine::FieldState& temps);

    void step();  // kStep seconds at flow()
    double time() const { return start_ + static_cast<double>(steps_) * kStep; }
    long steps() const { return steps_; }
    double outlet() const { return x_[model::kTemperatures - 1]; }  // the true one
    double flow() const { return flow_; }
    void set_flow(double flow) { flow_ = flow; }
    Inputs sensors() const;  // the table at time(), without the bias
    engine::FieldState temperatures() const;

  private:
    void integrate(const engine::Field& field, double t);

    engine::Field field_;
    std::array<double, model::kStates> x_{};
    double start_;
    long steps_ = 0;
    double flow_;
};

// The flow a setpoint makes: NaN when the loop refuses it (not finite, or
// outside the schedule's bounds), the setpoint otherwise. As strict as a PLC
// that checks the bounds in doubles: the controller writes the raw value that
// decodes within them (fieldbus::encode_within), and one that does not is
// refused, 0.012 as a float32 (0.0120000001) too.
inline double accepted_flow(double q) {
    if (!(q >= kLowerFlow && q <= kUpperFlow)) return std::numeric_limits<double>::quiet_NaN();
    return q;
}

}  // namespace plant
