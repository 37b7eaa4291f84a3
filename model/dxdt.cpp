#include "model/field_model.hpp"
#include "model/segment.hpp"

namespace model {

namespace {
constexpr double kDegToRad = 0.0174532925199433;
constexpr double kPiSingle = 3.1415927410125732;         // pi held in single precision
constexpr double kIncidenceCoef = 0.017999999225139618;  // 0.018 held in single precision
}  // namespace

bool input_vector(double T, std::span<const double> X, int DIMX, std::span<const double> EXT,
                  int LDEXT, int NEXT, const char* message, std::span<double, kInputs> V) {
    if (NEXT <= 2) {
        model_error_report(message);
        return false;
    }
    if (EXT[1] == kChebyshevMarker) {
        PVCHEX(T, NEXT, LDEXT, kInputs, EXT, V);
    } else {
        PVINT(T, NEXT, LDEXT, kInputs, EXT, V);
    }
    if (DIMX >= 34) {
        for (int j = 0; j < kInputs; ++j) V[j] = V[j] + X[33 + j];
    }
    return true;
}

double declination_cosine(Params P) {
    const double delta = 23.45 * std::sin(((kDegToRad * 360.0) * (P[16] + 284.0)) / 365.0);
    return std::cos(kDegToRad * delta);
}

SunTerms sun_terms(double T, Params P) {
    return sun_terms(T, P, declination_cosine(P));
}

SunTerms sun_terms(double T, Params P, double cd) {
    const double H = T / 3600.0 - P[17];
    const double omega = 15.0 * (H - 12.0);
    const double sw = std::sin(kDegToRad * omega);
    const double c = std::sqrt(1.0 - (cd * cd) * (sw * sw));
    const double tau = std::sqrt(1.0 - c * c) / c;
    double f = (1.0 - kIncidenceCoef * tau) * c;
    if (f < 0.0 || std::isnan(f)) f = 0.0;
    return {f};
}

LoopTerms loop_terms(Params P) {
    const double Af = (kPiSingle * (P[2] * P[2])) / 4.0;
    const double Am = (kPiSingle * (P[1] * P[1])) / 4.0 - Af;
    const double Cm = (7800.0 * 550.0) * Am;
    return {Af, Am, Cm, 142.0 / 16.0};
}

bool time_inputs(double T, std::span<const double> X, int DIMX, Params P,
                 std::span<const double> EXT, int LDEXT, int NEXT, TimeInputs& in) {
    return time_inputs(T, X, DIMX, P, EXT, LDEXT, NEXT, in, declination_cosine(P));
}

bool time_inputs(double T, std::span<const double> X, int DIMX, Params P,
                 std::span<const double> EXT, int LDEXT, int NEXT, TimeInputs& in, double cd) {
    double V[kInputs];
    if (!input_vector(T, X, DIMX, EXT, LDEXT, NEXT, "ERROR IN DXDT: NO EXTERNAL DATA", V)) {
        return false;
    }
    in = {V[1], V[2], absorbed_power(P, sun_terms(T, P, cd).f, V[0])};
    return true;
}

FlowTerms flow_terms(double U1, Params P, const LoopTerms& g) {
    const double q = U1 / P[15];
    return {q / g.Af, std::pow(q, 0.8)};
}

void field_rates(const TimeInputs& in, const FlowTerms& flow, Params P, const LoopTerms& g,
                 const double* X, double* DX) {
    double cost = 0.0;
    for (int i = 0; i < kSegments; ++i) {
        const double Tup = i == 0 ? in.Tin : X[15 + i];
        const SegmentRates<double> r =
            segment_rates(X[i], X[16 + i], Tup, in.Ta, in.absorbed, flow.qAf, flow.q08, P, g);
        DX[i] = r.metal;
        DX[16 + i] = r.fluid;
        cost = add_loss(cost, r, g);
    }
    DX[32] = cost + setpoint_penalty(X[31]);
}

void DXDT(double T, std::span<const double> X, int DIMX, const void* /*A4*/,
          std::span<const double> U, Params P, std::span<const double> EXT, int LDEXT, int NEXT,
          std::span<double> DX, const void* /*A11*/, int /*A12*/) {
    TimeInputs in;
    if (!time_inputs(T, X, DIMX, P, EXT, LDEXT, NEXT, in)) return;
    const LoopTerms g = loop_terms(P);
    field_rates(in, flow_terms(U[0], P, g), P, g, X.data(), DX.data());
}

}  // namespace model
