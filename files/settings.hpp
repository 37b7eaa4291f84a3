// The fixed settings of a day's problem: time grid, initial state and
// profile, perturbations, flow bounds and integration step. Nothing is
// configurable at run time.
#pragma once

namespace settings {

inline constexpr double kIntervalLength = 60.0;
inline constexpr double kInitialTemperature = 148.0;
inline constexpr double kTemperaturePerturbation = 1.0;
inline constexpr double kFlowPerturbation = 0.01;
inline constexpr double kLowerFlow = 0.002;
inline constexpr double kUpperFlow = 0.012;
inline constexpr double kIntegrationStep = 2.0;
inline constexpr double kInitialFlow = 0.004;

}  // namespace settings
