// The taped forward steps and the reverse sweeps of the exact cost and the
// outlet fit, written once for any vector width and included only by the
// per-instruction-set files. Everything here lives in an anonymous
// namespace and every template is instantiated on its types, so code built
// for one instruction set is never linked in place of another's.
//
// The 16 segments go through in chunks of one vector of W lanes, each
// chunk's whole expression at once: each segment's rates read states only,
// never another segment's rates, so every lane performs exactly the scalar
// operations of DXDT whatever W is, and no more than one vector of each
// intermediate is live at a time (sixteen lanes at once overflow the
// registers of AVX2 and SSE2).
#pragma once

#include <cstddef>
#include <utility>

#include "engine/adjoint_kernels.hpp"
#include "engine/lane_kernel.hpp"

namespace engine::adjoint_impl {
namespace {

using lanes_impl::Lane;
using lanes_impl::splat;

constexpr int kStages = 4;
constexpr int kSeg = model::kSegments;

template <int W>
[[gnu::always_inline]] inline Lane<W> load(const double* p) {
    typedef double Unaligned __attribute__((vector_size(8 * W), aligned(8)));
    return {*reinterpret_cast<const Unaligned*>(p)};
}
template <int W>
[[gnu::always_inline]] inline void store(double* p, Lane<W> x) {
    typedef double Unaligned __attribute__((vector_size(8 * W), aligned(8)));
    *reinterpret_cast<Unaligned*>(p) = x.v;
}

// Lane W-1 of a, then lanes 0 .. W-2 of b: one segment down the loop.
template <int W, std::size_t... I>
[[gnu::always_inline]] inline Lane<W> shift_up(Lane<W> a, Lane<W> b, std::index_sequence<I...>) {
    return {__builtin_shufflevector(a.v, b.v, (W - 1 + static_cast<int>(I))...)};
}
template <int W>
[[gnu::always_inline]] inline Lane<W> shift_up(Lane<W> a, Lane<W> b) {
    return shift_up<W>(a, b, std::make_index_sequence<W>{});
}
// Lanes 1 .. W-1 of a, then lane 0 of b: one segment up the loop.
template <int W, std::size_t... I>
[[gnu::always_inline]] inline Lane<W> shift_down(Lane<W> a, Lane<W> b, std::index_sequence<I...>) {
    return {__builtin_shufflevector(a.v, b.v, (1 + static_cast<int>(I))...)};
}
template <int W>
[[gnu::always_inline]] inline Lane<W> shift_down(Lane<W> a, Lane<W> b) {
    return shift_down<W>(a, b, std::make_index_sequence<W>{});
}

// The running cost as RUNKUT carries it: a type of this file's own, so that
// the Runge-Kutta stages instantiated on it stay in this file too.
struct Cost {
    double v;
};
inline Cost operator+(Cost a, Cost b) {
    return {a.v + b.v};
}
inline Cost operator*(Cost a, double b) {
    return {a.v * b};
}
inline Cost operator*(double a, Cost b) {
    return {a * b.v};
}
inline Cost operator/(Cost a, double b) {
    return {a.v / b};
}

// RUNKUT's stage S on one entry: its rate d, the step's start y, the sum
// acc and the next stage's state.
template <int S, class R>
[[gnu::always_inline]] inline void rk(double h, R d, R& y, R& acc, R& next) {
    if constexpr (S == 1) {
        rk_stage1(h, d, y, acc, next);
    } else if constexpr (S == 2) {
        rk_stage2(h, d, y, acc, next);
    } else if constexpr (S == 3) {
        rk_stage3(h, d, y, acc, next);
    } else {
        rk_stage4(h, d, y, acc);
    }
}

// The parameters held where no store through a double pointer can reach
// them, so that the compiler keeps them in registers across the stores.
struct Constants {
    double P[model::kParameters];
    explicit Constants(model::Params params) {
        for (int i = 0; i < model::kParameters; ++i) P[i] = params[i];
    }
};

// The 32 temperatures of a step (metal, then fluid) and the running cost.
struct StepState {
    alignas(64) double x[2 * kSeg];
    Cost c;
};

// Stage S of a step: the rates at the stage state `in` (kept in `tape`
// first), then RUNKUT's update of y, acc and next, chunk by chunk. `in` may
// be `next`: a chunk reads its own entries before it writes them, and its
// upstream neighbour is held from the chunk before.
template <int S, int W>
[[gnu::always_inline]] inline void forward_stage(double h, const model::TimeInputs at,
                                                 const model::FlowTerms flow, model::Params P,
                                                 const model::LoopTerms g, const double* in,
                                                 StepState& y, StepState& acc, StepState& next,
                                                 double* tape) {
    constexpr int N = kSeg / W;
    double loss[kSeg];
    Lane<W> up = splat<W>(at.Tin);
    double penalty = 0.0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const Lane<W> Tm = load<W>(in + j * W);
        const Lane<W> Tf = load<W>(in + kSeg + j * W);
        store(tape + j * W, Tm);
        store(tape + kSeg + j * W, Tf);
        const model::SegmentRates<Lane<W>> r = model::segment_rates(
            Tm, Tf, shift_up(up, Tf), at.Ta, at.absorbed, flow.qAf, flow.q08, P, g);
        up = Tf;
        store(loss + j * W, r.loss * g.dz);
        if (j == N - 1) penalty = model::setpoint_penalty(Tf).v[W - 1];
        for (int e = 0; e < 2; ++e) {
            const int at_j = e * kSeg + j * W;
            Lane<W> yv = load<W>(y.x + at_j), av = load<W>(acc.x + at_j),
                    nv = load<W>(next.x + at_j);
            rk<S>(h, e == 0 ? r.metal : r.fluid, yv, av, nv);
            store(y.x + at_j, yv);
            store(acc.x + at_j, av);
            store(next.x + at_j, nv);
        }
    }
    double cost = 0.0;
    for (int i = 0; i < kSeg; ++i) cost = cost + loss[i];  // in segment order, as DXDT
    rk<S>(h, Cost{cost + penalty}, y.c, acc.c, next.c);
}

// RUNKUT's steps on (metal, fluid, cost), with the 32 temperatures of each
// stage state kept in `tape` (metal then fluid, four stages a step) for the
// reverse sweep.
template <int W>
void taped_steps(const TimedStep* steps, int count, const model::FlowTerms& flow,
                 model::Params params, const model::LoopTerms& g, double* state, double& cost,
                 double* tape) {
    const Constants constants(params);
    const model::Params P(constants.P);
    StepState y, acc, next;
    for (int i = 0; i < 2 * kSeg; ++i) y.x[i] = state[i];
    y.c = {cost};
    for (int s = 0; s < count; ++s) {
        const TimedStep& st = steps[s];
        forward_stage<1, W>(st.h, st.start, flow, P, g, y.x, y, acc, next, tape);
        forward_stage<2, W>(st.h, st.mid, flow, P, g, next.x, y, acc, next, tape + 2 * kSeg);
        forward_stage<3, W>(st.h, st.mid, flow, P, g, next.x, y, acc, next, tape + 4 * kSeg);
        forward_stage<4, W>(st.h, st.end, flow, P, g, next.x, y, acc, next, tape + 6 * kSeg);
        tape += kStages * 2 * kSeg;
    }
    for (int i = 0; i < 2 * kSeg; ++i) state[i] = y.x[i];
    cost = y.c.v;
}

// What a reverse sweep gathers, lane by lane, so that the order of the sums
// does not depend on the vector width.
struct Gathered {
    alignas(64) double bar[2 * kSeg];  // weights of the temperatures
    alignas(64) double qAf[kSeg], q08[kSeg], h[kSeg], Ta[kSeg], I[kSeg];
    double Tin;
};

// The reverse of `count` steps. `bar` weighs the end temperatures on entry
// and the start temperatures on return. With kRunningCost the end cost
// weighs 1, since J is the running cost and no rate reads it; without, it
// weighs nothing. kInputs: the inputs' weights are gathered, with `factors`
// the absorbed power per unit irradiance at each step's start, middle and
// end.
template <int W, bool kRunningCost, bool kInputs>
[[gnu::always_inline]] inline void reverse_body(const TimedStep* steps, int count,
                                                const model::FlowTerms flow, model::Params params,
                                                const model::LoopTerms g, const double* tape,
                                                const double* factors, Gathered& z) {
    const Constants constants(params);
    const model::Params P(constants.P);
    // y_end = ((k1 + 2 k2 + 2 k3 + k4)/6) + y with k = h*rates(stage state);
    // stage states 2 and 3 are y + k/2 of the stage before, stage 4's y + k3.
    static constexpr double kWeight[kStages] = {1.0 / 6.0, 2.0 / 6.0, 2.0 / 6.0, 1.0 / 6.0};
    static constexpr double kNext[kStages] = {0.5, 0.5, 1.0, 0.0};
    static constexpr int kTime[kStages] = {0, 1, 1, 2};
    constexpr int N = kSeg / W;
    const Lane<W> zero = splat<W>(0.0);
    Lane<W> outlet = zero;  // 1 in the outlet's lane
    outlet.v[W - 1] = 1.0;
    for (int s = count - 1; s >= 0; --s) {
        const TimedStep& st = steps[s];
        const double* stages = tape + static_cast<std::size_t>(s) * kStages * 2 * kSeg;
        const model::TimeInputs in[kStages] = {st.start, st.mid, st.mid, st.end};
        const double h = st.h;
        alignas(64) double end[2 * kSeg];
        alignas(64) double next[2 * kSeg] = {};  // weights of the next stage state
        for (int i = 0; i < 2 * kSeg; ++i) end[i] = z.bar[i];
        for (int k = kStages - 1; k >= 0; --k) {
            const double wc = kRunningCost ? kWeight[k] * h : 0.0;
            const double* Tm_k = stages + k * 2 * kSeg;
            const double* Tf_k = Tm_k + kSeg;
            // What the outlet's penalty adds to its fluid weight.
            const double outlet_w = kRunningCost ? wc * (2000.0 * (Tf_k[kSeg - 1] - 220.0)) : 0.0;
            const double factor = kInputs ? factors[3 * s + kTime[k]] : 0.0;
            Lane<W> sent = zero;  // what the chunk after this one sends back upstream
#pragma GCC unroll 8
            for (int j = N - 1; j >= 0; --j) {
                const int m = j * W, f = kSeg + j * W;
                const Lane<W> wm =
                    (load<W>(end + m) * kWeight[k] + load<W>(next + m) * kNext[k]) * h;
                const Lane<W> wf =
                    (load<W>(end + f) * kWeight[k] + load<W>(next + f) * kNext[k]) * h;
                const Lane<W> Tf = load<W>(Tf_k + j * W);
                const Lane<W> Tup =
                    j == 0 ? shift_up(splat<W>(in[k].Tin), Tf) : load<W>(Tf_k + j * W - 1);
                const model::SegmentAdjoint<Lane<W>> a =
                    model::segment_rates_adjoint(load<W>(Tm_k + j * W), Tf, Tup, in[k].Ta, flow.qAf,
                                                 flow.q08, wm, wf, splat<W>(wc), P, g);
                Lane<W> xf = a.Tf + shift_down(a.Tup, sent);
                sent = a.Tup;
                if constexpr (kRunningCost) xf = xf + (j == N - 1 ? outlet : zero) * outlet_w;
                store(z.bar + m, load<W>(z.bar + m) + a.Tm);
                store(z.bar + f, load<W>(z.bar + f) + xf);
                store(next + m, a.Tm);
                store(next + f, xf);
                store(z.qAf + j * W, load<W>(z.qAf + j * W) + a.qAf);
                store(z.q08 + j * W, load<W>(z.q08 + j * W) + a.q08);
                // Only the outlet fit weighs the heat transfer: not on the plan's path.
                if constexpr (!kRunningCost) store(z.h + j * W, load<W>(z.h + j * W) + a.h);
                if constexpr (kInputs) {
                    store(z.Ta + j * W, load<W>(z.Ta + j * W) + a.Ta);
                    store(z.I + j * W, load<W>(z.I + j * W) + a.absorbed * factor);
                    if (j == 0) z.Tin += a.Tup.v[0];
                }
            }
        }
    }
}

template <int W>
void reverse_steps(const TimedStep* steps, int count, const model::FlowTerms& flow, model::Params P,
                   const model::LoopTerms& g, const double* tape, double* weights, double* qAf_bar,
                   double* q08_bar) {
    Gathered z = {};
    for (int i = 0; i < 2 * kSeg; ++i) z.bar[i] = weights[i];
    reverse_body<W, true, false>(steps, count, flow, P, g, tape, nullptr, z);
    for (int i = 0; i < 2 * kSeg; ++i) weights[i] = z.bar[i];
    for (int i = 0; i < kSeg; ++i) {
        qAf_bar[i] = z.qAf[i];
        q08_bar[i] = z.q08[i];
    }
}

// The same for the outlet fit: no running cost, the inputs' weights
// gathered, and the weight of the heat-transfer coefficient.
template <int W>
void reverse_fit_steps(const TimedStep* steps, int count, const model::FlowTerms& flow,
                       model::Params P, const model::LoopTerms& g, const double* tape,
                       double* weights, const double* factors, ExactInputWeights& inputs,
                       double* h_bar) {
    Gathered z = {};
    for (int i = 0; i < 2 * kSeg; ++i) z.bar[i] = weights[i];
    for (int i = 0; i < kSeg; ++i) {
        z.Ta[i] = inputs.Ta[i];
        z.I[i] = inputs.I[i];
    }
    z.Tin = inputs.Tin;
    reverse_body<W, false, true>(steps, count, flow, P, g, tape, factors, z);
    for (int i = 0; i < 2 * kSeg; ++i) weights[i] = z.bar[i];
    for (int i = 0; i < kSeg; ++i) {
        inputs.Ta[i] = z.Ta[i];
        inputs.I[i] = z.I[i];
        h_bar[i] = z.h[i];
    }
    inputs.Tin = z.Tin;
}

template <int W>
ExactKernels kernels() {
    return {taped_steps<W>, reverse_steps<W>, reverse_fit_steps<W>};
}

}  // namespace
}  // namespace engine::adjoint_impl
