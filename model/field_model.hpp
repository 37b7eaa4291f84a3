// Collector field model: external input evaluation, state derivative and
// outputs of a loop of 16 parabolic-trough segments in series.
//
// Arrays keep the host layout: 1-based in the documentation, column-major,
// reached here through spans (index 0 is entry 1). The external input table
// EXT has LDEXT rows and 4 columns; its first NEXT rows are in use.
#pragma once

#include <cmath>
#include <span>

namespace model {

inline constexpr int kParameters = 18;
inline constexpr int kSegments = 16;
inline constexpr int kTemperatures = 32;
inline constexpr int kStates = 33;        // temperatures and running cost
inline constexpr int kStatesBiased = 36;  // plus three input bias states
inline constexpr int kOutputs = 4;
inline constexpr int kInputs = 3;
inline constexpr double kChebyshevMarker = -1e60;

using Params = std::span<const double, kParameters>;

// Reports a model error. Not defined in the model library: the console
// program prints one line and returns, the plug-ins raise a host error that
// never returns. Each deliverable links exactly one definition.
void model_error_report(const char* text);

// Piecewise-linear interpolation of columns 2..NCOL+1 at time T.
void PVINT(double T, int NEXT, int LDEXT, int NCOL, std::span<const double> EXT,
           std::span<double> V);

// Chebyshev series of a coefficient block at time T.
void PVCHEX(double T, int NEXT, int LDEXT, int NCOL, std::span<const double> EXT,
            std::span<double> V);

// The input vector step shared by DXDT and YOUT: irradiance, ambient and inlet
// temperature at T, bias states added when DIMX >= 34. Returns false after
// reporting `message` when the table has fewer than 3 rows.
bool input_vector(double T, std::span<const double> X, int DIMX, std::span<const double> EXT,
                  int LDEXT, int NEXT, const char* message, std::span<double, kInputs> V);

// Terms that depend on the time only, not on the state or the flow.
struct SunTerms {
    double f;  // incidence factor
};
SunTerms sun_terms(double T, Params P);
// The cosine of the day's solar declination, the one factor of the sun
// terms that does not change with the time of day, and the sun terms from it.
double declination_cosine(Params P);
SunTerms sun_terms(double T, Params P, double cd);

// Terms that depend on the parameters only.
struct LoopTerms {
    double Af, Am, Cm, dz;
};
LoopTerms loop_terms(Params P);

// Everything the dynamics read at time T besides the state and the flow:
// ambient and inlet temperature and the absorbed solar power per metre.
// False, after the model error report, when the table is too short.
struct TimeInputs {
    double Ta, Tin, absorbed;
};
bool time_inputs(double T, std::span<const double> X, int DIMX, Params P,
                 std::span<const double> EXT, int LDEXT, int NEXT, TimeInputs& in);
// The same with declination_cosine(P) at hand.
bool time_inputs(double T, std::span<const double> X, int DIMX, Params P,
                 std::span<const double> EXT, int LDEXT, int NEXT, TimeInputs& in, double cd);

// The flow's share of the dynamics: q/Af for the transport, q^0.8 for the
// heat transfer. Shared by every segment and every time point of an interval.
struct FlowTerms {
    double qAf, q08;
};
FlowTerms flow_terms(double U1, Params P, const LoopTerms& g);

// The 33 rates of a state X (at least 32 temperatures) with the inputs and
// flow terms already at hand: what DXDT computes after its input step.
void field_rates(const TimeInputs& in, const FlowTerms& flow, Params P, const LoopTerms& g,
                 const double* X, double* DX);

// State derivative. A4 and A11 are never read; A12 is the plug-in's presence
// flag of its seventh argument, also never read. DX(34..36) are not touched.
void DXDT(double T, std::span<const double> X, int DIMX, const void* A4, std::span<const double> U,
          Params P, std::span<const double> EXT, int LDEXT, int NEXT, std::span<double> DX,
          const void* A11, int A12);

// Outputs: outlet temperature and the three inputs as the model sees them.
void YOUT(double T, std::span<const double> X, int DIMX, const void* A4, std::span<const double> U,
          Params P, std::span<const double> EXT, int LDEXT, int NEXT,
          std::span<double, kOutputs> Y);

}  // namespace model
