// The lane integrator, included only by the per-instruction-set files. Lane<W>
// lives in an anonymous namespace, so every template instantiated on it is
// local to its file: code built for one instruction set can never be linked
// in place of another's.
#pragma once

#include <cstddef>
#include <utility>
#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "engine/engine.hpp"
#include "engine/lane_block.hpp"
#include "model/segment.hpp"

namespace engine::lanes_impl {
namespace {

template <int W>
struct Lane {
    typedef double V __attribute__((vector_size(8 * W)));
    V v;
};

#define VANTRA_LANE_OP(op)                             \
    template <int W>                                   \
    inline Lane<W> operator op(Lane<W> a, Lane<W> b) { \
        return {a.v op b.v};                           \
    }                                                  \
    template <int W>                                   \
    inline Lane<W> operator op(Lane<W> a, double b) {  \
        return {a.v op b};                             \
    }                                                  \
    template <int W>                                   \
    inline Lane<W> operator op(double a, Lane<W> b) {  \
        return {a op b.v};                             \
    }
VANTRA_LANE_OP(+)
VANTRA_LANE_OP(-)
VANTRA_LANE_OP(*)
VANTRA_LANE_OP(/)
#undef VANTRA_LANE_OP
template <int W>
inline Lane<W> operator-(Lane<W> a) {
    return {-a.v};
}

template <int W, std::size_t... I>
inline Lane<W> splat(double s, std::index_sequence<I...>) {
    return {typename Lane<W>::V{((void)I, s)...}};
}
template <int W>
inline Lane<W> splat(double s) {
    return splat<W>(s, std::make_index_sequence<W>{});
}

// x*c corrected once with the exact remainder: see Reciprocal. Only with
// eight lanes does this beat the divider; four-lane vectors saturate the
// adders and multipliers first.
template <int W>
inline constexpr bool kFused = false;
#if defined(__AVX512F__) && defined(__AVX512DQ__)
template <>
inline constexpr bool kFused<8> = true;
inline Lane<8> fused_quotient(Lane<8> x, double b, double c) {
    const __m512d X = (__m512d)x.v;
    const __m512d C = _mm512_set1_pd(c);
    const __m512d q0 = _mm512_mul_pd(X, C);
    const __m512d r = _mm512_fmsub_pd(q0, _mm512_set1_pd(b), X);
    return {(Lane<8>::V)_mm512_fnmadd_pd(r, C, q0)};
}

// min(|x|, acc), lane by lane, in one instruction; a NaN in x may give NaN.
inline Lane<8> least_magnitude(Lane<8> x, Lane<8> acc) {
    const __m512d a = (__m512d)acc.v;
    return {(Lane<8>::V)_mm512_mask_range_pd(a, 0xff, (__m512d)x.v, a, 0x0a)};
}
#endif

// Quotients by the loop constants from the divider.
template <int W>
struct DividerQuotients {
    double cm, dz;
    explicit DividerQuotients(const LaneBlock&, const model::LoopTerms& g) : cm(g.Cm), dz(g.dz) {}
    Lane<W> by_cm(Lane<W> x) const { return x / cm; }
    Lane<W> by_dz(Lane<W> x) const { return x / dz; }
    Lane<W> by_six(Lane<W> x) const { return x / 6.0; }
};

// Quotients by the loop constants without the divider (Cm only when its
// reciprocal qualifies), keeping the smallest dividend magnitude.
template <int W, bool FusedCm>
struct FusedQuotients {
    Reciprocal cm, dz, six;
    Lane<W> smallest = splat<W>(__builtin_inf());
    explicit FusedQuotients(const LaneBlock& b, const model::LoopTerms&)
        : cm(b.reciprocals->cm), dz(b.reciprocals->dz), six(b.reciprocals->six) {}
    Lane<W> fused(Lane<W> x, const Reciprocal& r) {
        smallest = least_magnitude(x, smallest);
        return fused_quotient(x, r.b, r.c);
    }
    Lane<W> by_cm(Lane<W> x) {
        if constexpr (FusedCm) {
            return fused(x, cm);
        } else {
            return x / cm.b;
        }
    }
    Lane<W> by_dz(Lane<W> x) { return fused(x, dz); }
    Lane<W> by_six(Lane<W> x) { return fused(x, six); }
};

// The parameters the segment arithmetic reads, each spread over the lanes
// once per stage: a product with one then reads it as a memory operand of a
// local the lane stores cannot alias, where P[i] was broadcast again from
// the caller's array for every segment of every vector.
template <int W>
struct LaneParams {
    Lane<W> p[15];
    explicit LaneParams(model::Params P) {
        for (int i = 0; i < 15; ++i) p[i] = splat<W>(P[i]);
    }
    const Lane<W>& operator[](int i) const { return p[i]; }
};

// One stage for every lane: the dynamics at `in`, each entry updated as
// RUNKUT updates it right away (stage 4 writes the new state into y).
// Reuse: the block skips segments of some vectors (see LaneBlock). Kept
// out of line, so that the segment arithmetic is inlined into it.
// NV: the number of vectors when known at compile time, else 0.
template <int S, bool Reuse, int NV, int W, class Q>
[[gnu::noinline]] void stage(const LaneBlock& b, const Lane<W>* in, Lane<W>* out, Lane<W>* y,
                             Lane<W>* acc, double h, const model::TimeInputs& at, model::Params P,
                             const model::LoopTerms& g, Q& quotients) {
    // A local copy stays in registers; stores through the lane pointers
    // could alias the caller's.
    Q q = quotients;
    const LaneParams<W> lp(P);
    const int nv = NV > 0 ? NV : b.vectors;
    const Lane<W>* qAf = reinterpret_cast<const Lane<W>*>(b.qAf);
    const Lane<W>* q08 = reinterpret_cast<const Lane<W>*>(b.q08);
    const Lane<W> Ta = splat<W>(at.Ta);
    const Lane<W> absorbed = splat<W>(at.absorbed);
    const Lane<W> Tin = splat<W>(at.Tin);
    const Lane<W> zero = splat<W>(0.0);
    const auto update = [&](int x, Lane<W> d) {
        if constexpr (S == 1) {
            rk_stage1(h, d, y[x], acc[x], out[x]);
        } else if constexpr (S == 2) {
            rk_stage2(h, d, y[x], acc[x], out[x]);
        } else if constexpr (S == 3) {
            rk_stage3(h, d, y[x], acc[x], out[x]);
        } else {
            rk_stage4(h, d, y[x], acc[x], [&](Lane<W> v) { return q.by_six(v); });
        }
    };
    Lane<W> cost[kMaxLaneVectors];
    for (int i = 0; i < model::kSegments; ++i) {
        int from = 0;
        int to = nv;
        Lane<W> upstream = Tin;
        Lane<W> partial = zero;
        if constexpr (Reuse) {
            from = i == 0 ? 0 : b.active[i - 1];
            to = b.active[i];
            // Lane 0's values before this segment changes them.
            if (i > 0) {
                upstream = splat<W>(in[(15 + i) * nv].v[0]);
                partial = splat<W>(cost[0].v[0]);
            }
        }
        for (int v = 0; v < to; ++v) {
            const bool starts = i == 0 || (Reuse && v >= from);
            if (starts) cost[v] = partial;
            const Lane<W> Tup = starts ? upstream : in[(15 + i) * nv + v];
            const model::SegmentRates<Lane<W>> r = model::segment_rates(
                in[i * nv + v], in[(16 + i) * nv + v], Tup, Ta, absorbed, qAf[v], q08[v], lp, g, q);
            update(i * nv + v, r.metal);
            update((16 + i) * nv + v, r.fluid);
            cost[v] = model::add_loss(cost[v], r, g);
        }
    }
    for (int v = 0; v < nv; ++v) {
        update(32 * nv + v, cost[v] + model::setpoint_penalty(in[31 * nv + v]));
    }
    quotients = q;
}

template <bool Reuse, int NV, int W, class Q>
inline void steps(const LaneBlock& b, const StepSequence& seq, model::Params P,
                  const model::LoopTerms& g, Q& q) {
    const int n = model::kStates * b.vectors;
    Lane<W>* y = reinterpret_cast<Lane<W>*>(b.y);
    Lane<W>* y1 = reinterpret_cast<Lane<W>*>(b.work);
    Lane<W>* y2 = y1 + n;
    Lane<W>* acc = y2 + n;
    for (int s = 0; s < seq.count; ++s) {
        const TimedStep& t = seq.steps[s];
        stage<1, Reuse, NV>(b, y, y1, y, acc, t.h, t.start, P, g, q);
        stage<2, Reuse, NV>(b, y1, y2, y, acc, t.h, t.mid, P, g, q);
        stage<3, Reuse, NV>(b, y2, y1, y, acc, t.h, t.mid, P, g, q);
        stage<4, Reuse, NV>(b, y1, y, y, acc, t.h, t.end, P, g, q);
    }
}

template <class Q, int W>
inline Q run(const LaneBlock& b, const StepSequence& seq, model::Params P,
             const model::LoopTerms& g) {
    Q q(b, g);
    bool reuse = false;
    for (int i = 0; i < model::kSegments; ++i) reuse = reuse || b.active[i] != b.vectors;
    // Whole simulations come in one or two vectors, a Jacobian's 34 lanes in
    // five of eight: with their count known the segment loop needs no index
    // arithmetic.
    if (reuse) {
        if (W == 8 && b.vectors == 5) {
            steps<true, 5, W>(b, seq, P, g, q);
        } else {
            steps<true, 0, W>(b, seq, P, g, q);
        }
    } else if (b.vectors == 1) {
        steps<false, 1, W>(b, seq, P, g, q);
    } else if (b.vectors == 2) {
        steps<false, 2, W>(b, seq, P, g, q);
    } else {
        steps<false, 0, W>(b, seq, P, g, q);
    }
    return q;
}

// Whether the fused quotients were valid for the whole integration.
template <int W, class Q>
inline bool fused_ok(const LaneBlock& b, const Q& q) {
    for (int l = 0; l < W; ++l) {
        if (!(q.smallest.v[l] >= 0x1p-900)) return false;
    }
    // y - y is 0 for a finite y and NaN otherwise, and so is their sum.
    const Lane<W>* y = reinterpret_cast<const Lane<W>*>(b.y);
    Lane<W> sum = splat<W>(0.0);
    for (int i = 0; i < model::kStates * b.vectors; ++i) sum = sum + (y[i] - y[i]);
    for (int l = 0; l < W; ++l) {
        if (sum.v[l] != 0.0) return false;
    }
    return true;
}

// Integrates every lane of the block over the steps, as IVPRK would.
template <int W>
inline void integrate(const LaneBlock& b, const StepSequence& seq, model::Params P,
                      const model::LoopTerms& g) {
    if constexpr (kFused<W>) {
        if (b.reciprocals != nullptr && b.saved != nullptr && b.reciprocals->dz.exact &&
            b.reciprocals->six.exact) {
            const int n = model::kStates * b.vectors * W;
            for (int i = 0; i < n; ++i) b.saved[i] = b.y[i];
            const bool ok = b.reciprocals->cm.exact
                                ? fused_ok<W>(b, run<FusedQuotients<W, true>, W>(b, seq, P, g))
                                : fused_ok<W>(b, run<FusedQuotients<W, false>, W>(b, seq, P, g));
            if (ok) return;
            for (int i = 0; i < n; ++i) b.y[i] = b.saved[i];
        }
    }
    run<DividerQuotients<W>, W>(b, seq, P, g);
}

}  // namespace
}  // namespace engine::lanes_impl
