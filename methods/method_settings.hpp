// The fixed settings of the classic and the exact method. Nothing is
// configurable at run time.
#pragma once

namespace settings {

inline constexpr double kAcceptance = 1e-60;
inline constexpr double kRefinementSpan = 2.0;  // also the scan head factor
inline constexpr double kScanFloorFactor = 1e-6;
inline constexpr double kSmallDecrease = 0.01;
inline constexpr double kDirectionFloor = 1e-10;
inline constexpr double kRefinementDivisions = 12.0;
inline constexpr double kStepFactor = 10.0;
inline constexpr int kSteepestDescent = 0;
inline constexpr int kLocalSearchLimit = 12;
inline constexpr int kRestartLimit = 10;
inline constexpr double kScanSpanLimit = 1e12;
inline constexpr double kFlowChangeScale = 0.01;

// The stop lines of a run that meets a number that is not finite, in both
// modes ("... after N iterations" follows): the initial schedule's cost; the
// gradient at the schedule reached; a trial schedule's cost or (exact mode)
// gradient. The files then keep the last schedule reported.
inline constexpr const char kNonFiniteStart[] =
    "Stopped: the cost of the initial schedule is not a finite number";
inline constexpr const char kNonFiniteGradient[] = "Stopped: the gradient is not a finite number";
inline constexpr const char kNonFiniteTrial[] =
    "Stopped: a trial schedule's cost was not a finite number";
inline constexpr const char kNonFiniteTrialGradient[] =
    "Stopped: a trial schedule's gradient was not a finite number";

// The exact mode's bounded quasi-Newton method, on flows scaled to [0, 1]
// and the cost divided by a fraction of the initial one. 30 corrections
// where the method's default is 10: 56 cost and gradient evaluations on the
// bundled day instead of 60 (57 instead of 67 on sun-up-clock), to costs as
// low; the method's own work is then 3 % of the run's instructions.
inline constexpr int kExactMemory = 30;
inline constexpr double kExactFactr = 1e7;
inline constexpr double kExactPgtol = 1e-7;
inline constexpr int kExactIterationCap = 2000;
// A restart from a stop that goes on longer than this was no real stop.
inline constexpr int kExactConfirmIterations = 2;

}  // namespace settings
