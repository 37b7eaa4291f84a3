// The taped forward steps and the reverse sweeps of the exact cost and the
// outlet fit, written once for any vector width and included only by the
// per-instruction-set files. Everything here lives in an anonymous
// namespace and every template is instantiated on its types, so code built
// for one instruction set is never linked in place of another's.
//
// The 16 segments go through in chunks of G vectors of W lanes, each
// chunk's whole expression at once: each segment's rates read states only,
// never another segment's rates, so every lane performs exactly the scalar
// operations of DXDT whatever the chunk. A chunk is as wide as the
// registers hold its intermediates: one vector for AVX2 and SSE2 (sixteen
// lanes at once overflow their 16 registers to the stack), two for
// AVX-512's 32 registers (all 16 segments at once).
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

#include "engine/adjoint_kernels.hpp"
#include "engine/engine.hpp"
#include "model/segment.hpp"

namespace engine::adjoint_impl {
namespace {

constexpr int kStages = 4;
constexpr int kSeg = model::kSegments;

// G vectors of W lanes: a chunk of W*G segments.
template <int W, int G>
struct Chunk {
    typedef double V __attribute__((vector_size(8 * W)));
    typedef double Unaligned __attribute__((vector_size(8 * W), aligned(8)));
    static constexpr int kLanes = W * G;
    V v[G];
    double last() const { return v[G - 1][W - 1]; }
};

#define VANTRA_CHUNK_OP(op)                                                               \
    template <int W, int G>                                                               \
    [[gnu::always_inline]] inline Chunk<W, G> operator op(Chunk<W, G> a, Chunk<W, G> b) { \
        for (int g = 0; g < G; ++g) a.v[g] = a.v[g] op b.v[g];                            \
        return a;                                                                         \
    }                                                                                     \
    template <int W, int G>                                                               \
    [[gnu::always_inline]] inline Chunk<W, G> operator op(Chunk<W, G> a, double b) {      \
        for (int g = 0; g < G; ++g) a.v[g] = a.v[g] op b;                                 \
        return a;                                                                         \
    }                                                                                     \
    template <int W, int G>                                                               \
    [[gnu::always_inline]] inline Chunk<W, G> operator op(double a, Chunk<W, G> b) {      \
        for (int g = 0; g < G; ++g) b.v[g] = a op b.v[g];                                 \
        return b;                                                                         \
    }
VANTRA_CHUNK_OP(+)
VANTRA_CHUNK_OP(-)
VANTRA_CHUNK_OP(*)
VANTRA_CHUNK_OP(/)
#undef VANTRA_CHUNK_OP
template <int W, int G>
[[gnu::always_inline]] inline Chunk<W, G> operator-(Chunk<W, G> a) {
    for (int g = 0; g < G; ++g) a.v[g] = -a.v[g];
    return a;
}

template <class C>
[[gnu::always_inline]] inline C splat(double s) {
    C c;
    for (auto& v : c.v) v = typename C::V{} + s;
    return c;
}
template <class C>
[[gnu::always_inline]] inline C load(const double* p) {
    C c;
    for (int g = 0; g < static_cast<int>(std::size(c.v)); ++g) {
        c.v[g] =
            *reinterpret_cast<const typename C::Unaligned*>(p + g * (C::kLanes / std::size(c.v)));
    }
    return c;
}
template <class C>
[[gnu::always_inline]] inline void store(double* p, C c) {
    for (int g = 0; g < static_cast<int>(std::size(c.v)); ++g) {
        *reinterpret_cast<typename C::Unaligned*>(p + g * (C::kLanes / std::size(c.v))) = c.v[g];
    }
}

// Lane W-1 of a, then lanes 0 .. W-2 of b.
template <int W, class V, std::size_t... I>
[[gnu::always_inline]] inline V up_one(V a, V b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (W - 1 + static_cast<int>(I))...);
}
// Lanes 1 .. W-1 of a, then lane 0 of b.
template <int W, class V, std::size_t... I>
[[gnu::always_inline]] inline V down_one(V a, V b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (1 + static_cast<int>(I))...);
}
// Each segment of `chunk` gets its upstream neighbour's value: the last of
// `before` for the first.
template <int W, int G>
[[gnu::always_inline]] inline Chunk<W, G> shift_up(Chunk<W, G> before, Chunk<W, G> chunk) {
    constexpr auto lanes = std::make_index_sequence<W>{};
    Chunk<W, G> r;
    r.v[0] = up_one<W>(before.v[G - 1], chunk.v[0], lanes);
    for (int g = 1; g < G; ++g) r.v[g] = up_one<W>(chunk.v[g - 1], chunk.v[g], lanes);
    return r;
}
// Each segment of `chunk` gets its downstream neighbour's value: the first
// of `after` for the last.
template <int W, int G>
[[gnu::always_inline]] inline Chunk<W, G> shift_down(Chunk<W, G> chunk, Chunk<W, G> after) {
    constexpr auto lanes = std::make_index_sequence<W>{};
    Chunk<W, G> r;
    for (int g = 0; g + 1 < G; ++g) r.v[g] = down_one<W>(chunk.v[g], chunk.v[g + 1], lanes);
    r.v[G - 1] = down_one<W>(chunk.v[G - 1], after.v[0], lanes);
    return r;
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

// The parameters the segment arithmetic reads, each spread over a chunk
// once: a product with one reads it as a memory operand where a scalar was
// broadcast again at every use.
template <class C>
struct ChunkParams {
    C p[15];
    explicit ChunkParams(const Constants& c) {
        for (int i = 0; i < 15; ++i) p[i] = splat<C>(c.P[i]);
    }
    const C& operator[](int i) const { return p[i]; }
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
template <int S, class C>
[[gnu::always_inline]] inline void forward_stage(double h, const model::TimeInputs at,
                                                 const model::FlowTerms flow,
                                                 const ChunkParams<C>& P, const model::LoopTerms g,
                                                 const double* in, StepState& y, StepState& acc,
                                                 StepState& next, double* tape) {
    constexpr int L = C::kLanes, N = kSeg / L;
    double loss[kSeg];
    C up = splat<C>(at.Tin);
    double penalty = 0.0;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const C Tm = load<C>(in + j * L);
        const C Tf = load<C>(in + kSeg + j * L);
        store(tape + j * L, Tm);
        store(tape + kSeg + j * L, Tf);
        const model::SegmentRates<C> r = model::segment_rates(
            Tm, Tf, shift_up(up, Tf), at.Ta, at.absorbed, flow.qAf, flow.q08, P, g);
        up = Tf;
        store(loss + j * L, r.loss * g.dz);
        if (j == N - 1) penalty = model::setpoint_penalty(Tf).last();
        for (int e = 0; e < 2; ++e) {
            const int at_j = e * kSeg + j * L;
            C yv = load<C>(y.x + at_j), av = load<C>(acc.x + at_j), nv = load<C>(next.x + at_j);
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
template <class C>
void taped_steps(const TimedStep* steps, int count, const model::FlowTerms& flow,
                 model::Params params, const model::LoopTerms& g, double* state, double& cost,
                 double* tape) {
    const Constants constants(params);
    const ChunkParams<C> P(constants);
    StepState y, acc, next;
    for (int i = 0; i < 2 * kSeg; ++i) y.x[i] = state[i];
    y.c = {cost};
    for (int s = 0; s < count; ++s) {
        const TimedStep& st = steps[s];
        forward_stage<1, C>(st.h, st.start, flow, P, g, y.x, y, acc, next, tape);
        forward_stage<2, C>(st.h, st.mid, flow, P, g, next.x, y, acc, next, tape + 2 * kSeg);
        forward_stage<3, C>(st.h, st.mid, flow, P, g, next.x, y, acc, next, tape + 4 * kSeg);
        forward_stage<4, C>(st.h, st.end, flow, P, g, next.x, y, acc, next, tape + 6 * kSeg);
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
template <class C, bool kRunningCost, bool kInputs>
[[gnu::always_inline]] inline void reverse_body(const TimedStep* steps, int count,
                                                const model::FlowTerms flow, model::Params params,
                                                const model::LoopTerms g, const double* tape,
                                                const double* factors, Gathered& z) {
    const Constants constants(params);
    const ChunkParams<C> P(constants);
    // y_end = ((k1 + 2 k2 + 2 k3 + k4)/6) + y with k = h*rates(stage state);
    // stage states 2 and 3 are y + k/2 of the stage before, stage 4's y + k3.
    static constexpr double kWeight[kStages] = {1.0 / 6.0, 2.0 / 6.0, 2.0 / 6.0, 1.0 / 6.0};
    static constexpr double kNext[kStages] = {0.5, 0.5, 1.0, 0.0};
    static constexpr int kTime[kStages] = {0, 1, 1, 2};
    constexpr int L = C::kLanes, N = kSeg / L;
    const C zero = splat<C>(0.0);
    C outlet = zero;  // 1 in the outlet's lane
    outlet.v[std::size(outlet.v) - 1][C::kLanes / std::size(outlet.v) - 1] = 1.0;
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
            C sent = zero;  // what the chunk after this one sends back upstream
#pragma GCC unroll 8
            for (int j = N - 1; j >= 0; --j) {
                const int m = j * L, f = kSeg + j * L;
                const C wm = (load<C>(end + m) * kWeight[k] + load<C>(next + m) * kNext[k]) * h;
                const C wf = (load<C>(end + f) * kWeight[k] + load<C>(next + f) * kNext[k]) * h;
                const C Tf = load<C>(Tf_k + j * L);
                const C Tup =
                    j == 0 ? shift_up(splat<C>(in[k].Tin), Tf) : load<C>(Tf_k + j * L - 1);
                const model::SegmentAdjoint<C> a =
                    model::segment_rates_adjoint(load<C>(Tm_k + j * L), Tf, Tup, in[k].Ta, flow.qAf,
                                                 flow.q08, wm, wf, splat<C>(wc), P, g);
                C xf = a.Tf + shift_down(a.Tup, sent);
                sent = a.Tup;
                if constexpr (kRunningCost) xf = xf + (j == N - 1 ? outlet : zero) * outlet_w;
                store(z.bar + m, load<C>(z.bar + m) + a.Tm);
                store(z.bar + f, load<C>(z.bar + f) + xf);
                store(next + m, a.Tm);
                store(next + f, xf);
                store(z.qAf + j * L, load<C>(z.qAf + j * L) + a.qAf);
                store(z.q08 + j * L, load<C>(z.q08 + j * L) + a.q08);
                // Only the outlet fit weighs the heat transfer: not on the plan's path.
                if constexpr (!kRunningCost) store(z.h + j * L, load<C>(z.h + j * L) + a.h);
                if constexpr (kInputs) {
                    store(z.Ta + j * L, load<C>(z.Ta + j * L) + a.Ta);
                    store(z.I + j * L, load<C>(z.I + j * L) + a.absorbed * factor);
                    if (j == 0) z.Tin += a.Tup.v[0][0];
                }
            }
        }
    }
}

template <class C>
void reverse_steps(const TimedStep* steps, int count, const model::FlowTerms& flow, model::Params P,
                   const model::LoopTerms& g, const double* tape, double* weights, double* qAf_bar,
                   double* q08_bar) {
    Gathered z = {};
    for (int i = 0; i < 2 * kSeg; ++i) z.bar[i] = weights[i];
    reverse_body<C, true, false>(steps, count, flow, P, g, tape, nullptr, z);
    for (int i = 0; i < 2 * kSeg; ++i) weights[i] = z.bar[i];
    for (int i = 0; i < kSeg; ++i) {
        qAf_bar[i] = z.qAf[i];
        q08_bar[i] = z.q08[i];
    }
}

// The same for the outlet fit: no running cost, the inputs' weights
// gathered, and the weight of the heat-transfer coefficient.
template <class C>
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
    reverse_body<C, false, true>(steps, count, flow, P, g, tape, factors, z);
    for (int i = 0; i < 2 * kSeg; ++i) weights[i] = z.bar[i];
    for (int i = 0; i < kSeg; ++i) {
        inputs.Ta[i] = z.Ta[i];
        inputs.I[i] = z.I[i];
        h_bar[i] = z.h[i];
    }
    inputs.Tin = z.Tin;
}

// Chunks of G vectors of W lanes.
template <int W, int G>
ExactKernels kernels() {
    using C = Chunk<W, G>;
    return {taped_steps<C>, reverse_steps<C>, reverse_fit_steps<C>};
}

}  // namespace
}  // namespace engine::adjoint_impl
