// Per-segment arithmetic of the field dynamics, written once for every
// caller: the plain DXDT instantiates it with double, the batched engine
// with lane vectors. R must support +, -, *, / element-wise and mixing with
// double scalars (double or a GCC vector type). The operation order is
// the reproducible one; do not regroup.
#pragma once

#include "model/field_model.hpp"

namespace model {

template <class R>
struct SegmentRates {
    R metal;  // dTm/dt
    R fluid;  // dTf/dt
    R loss;   // heat loss per metre, L
};

// The quotients by the loop constants Cm and dz. The batched engine
// brings its own, which must give the same correctly rounded quotients.
struct PlainDivision {
    const LoopTerms& g;
    template <class R>
    R by_cm(R x) const {
        return x / g.Cm;
    }
    template <class R>
    R by_dz(R x) const {
        return x / g.dz;
    }
};

// Inputs that do not depend on the state: Ta ambient, absorbed =
// ((P1*f)*P4)*I, qAf = q/Af and q08 = pow(q, 0.8) for the tube flow q.
// P: Params, or the parameters already spread over the lanes (any type
// whose P[i] mixes with R as the doubles would).
template <class R, class S, class Div, class PR = Params>
[[gnu::always_inline]] inline SegmentRates<R> segment_rates(R Tm, R Tf, R Tup, S Ta, S absorbed,
                                                            S qAf, S q08, const PR& P,
                                                            const LoopTerms& g, Div& div) {
    const R dT = Tm - Ta;
    const R L = ((P[4] * dT - P[5]) * P[1]) * dT;
    const R Tm2 = Tm * Tm;
    const R Tm3 = Tm2 * Tm;
    const R Tm4 = Tm2 * Tm2;
    const R h = q08 * ((((P[6] - P[7] * Tm) + P[8] * Tm2) - P[9] * Tm3) + P[10] * Tm4);
    const R Q = (P[2] * h) * (Tm - Tf);
    const R rc = (P[13] - P[14] * Tf) * (P[12] * Tf + P[11]);
    const R metal = div.by_cm((absorbed - L) - Q);
    const R fluid = Q / (rc * g.Af) - div.by_dz(qAf * (Tf - Tup));
    return {metal, fluid, L};
}

template <class R, class S, class PR = Params>
[[gnu::always_inline]] inline SegmentRates<R> segment_rates(R Tm, R Tf, R Tup, S Ta, S absorbed,
                                                            S qAf, S q08, const PR& P,
                                                            const LoopTerms& g) {
    PlainDivision div{g};
    return segment_rates(Tm, Tf, Tup, Ta, absorbed, qAf, q08, P, g, div);
}

// Reverse-mode derivative of segment_rates: given the weights wm, wf, wc
// of the metal rate, the fluid rate and the running-cost rate (which takes
// loss*dz), the partial derivatives of wm*metal + wf*fluid + wc*loss*dz
// with respect to Tm, Tf, Tup, qAf and q08, to the inputs Ta and absorbed,
// and to the heat-transfer coefficient h (what a change of the
// polynomial's constant term moves, times q08). Differentiated by hand from the expressions above;
// the dual-number tests and the outlet fit's difference tests check it.
template <class R>
struct SegmentAdjoint {
    R Tm, Tf, Tup, qAf, q08, Ta, absorbed, h;
};

// Always inlined, as segment_rates: the vector kernels' values stay in
// registers even in an unoptimised or sanitizer build.
template <class R, class S, class PR = Params>
[[gnu::always_inline]] inline SegmentAdjoint<R> segment_rates_adjoint(R Tm, R Tf, R Tup, S Ta,
                                                                      S qAf, S q08, R wm, R wf,
                                                                      R wc, const PR& P,
                                                                      const LoopTerms& g) {
    const R dT = Tm - Ta;
    const R dL = P[1] * (2.0 * P[4] * dT - P[5]);
    const R Tm2 = Tm * Tm;
    const R Tm3 = Tm2 * Tm;
    const R Tm4 = Tm2 * Tm2;
    const R poly = (((P[6] - P[7] * Tm) + P[8] * Tm2) - P[9] * Tm3) + P[10] * Tm4;
    const R dpoly = ((-P[7] + 2.0 * P[8] * Tm) - 3.0 * P[9] * Tm2) + 4.0 * P[10] * Tm3;
    const R h = q08 * poly;
    const R D = Tm - Tf;
    const R Q = (P[2] * h) * D;
    const R dQ_Tm = P[2] * (q08 * dpoly * D + h);
    const R dQ_Tf = -P[2] * h;
    const R dQ_q08 = P[2] * poly * D;
    const R dQ_h = P[2] * D;
    const R lin = P[12] * Tf + P[11];
    const R cap = P[13] - P[14] * Tf;
    const R rc = cap * lin;
    const R drc = cap * P[12] - P[14] * lin;
    // metal = ((absorbed - L) - Q)/Cm; fluid = Q/(rc*Af) - qAf*(Tf - Tup)/dz.
    // One division: derivatives need not round as the rates do.
    const R inv_rc = 1.0 / rc;
    const R wmc = wm * (1.0 / g.Cm);
    const R wfA = wf * inv_rc * (1.0 / g.Af);
    const R wfz = wf * (1.0 / g.dz);
    return {
        -wmc * (dL + dQ_Tm) + wfA * dQ_Tm + wc * (dL * g.dz),
        -wmc * dQ_Tf + wfA * (dQ_Tf - Q * drc * inv_rc) - wfz * qAf,
        wfz * qAf,
        -wfz * (Tf - Tup),
        (wfA - wmc) * dQ_q08,
        wmc * dL - wc * (dL * g.dz),
        wmc,
        (wfA - wmc) * dQ_h,
    };
}

inline double absorbed_power(Params P, double f, double I) {
    return ((P[0] * f) * P[3]) * I;
}

// The running cost collects the loss of the segments in their order.
template <class R>
inline R add_loss(R cost, const SegmentRates<R>& r, const LoopTerms& g) {
    return cost + r.loss * g.dz;
}

template <class R>
[[gnu::always_inline]] inline R setpoint_penalty(R outlet) {
    const R d = outlet - 220.0;
    return 1000.0 * (d * d);
}

}  // namespace model
