#include "engine/adjoint.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/batched.hpp"
#include "model/segment.hpp"

namespace engine {

namespace {

constexpr int kStages = 4;
constexpr int kSeg = model::kSegments;

// The 16 segments as the lanes of two eight-lane vectors: each segment's
// rates read states only, never another segment's rates, so every lane
// performs exactly the scalar operations of DXDT. GCC splits the halves
// into what the processor has; the clones below differ only in that. (One
// sixteen-lane vector type would be simpler, but GCC builds each of its
// scalar broadcasts in memory.)
typedef double Half __attribute__((vector_size(8 * sizeof(double))));
typedef double HalfUnaligned __attribute__((vector_size(8 * sizeof(double)), aligned(8)));

struct Seg {
    Half lo, hi;
    double operator[](int i) const { return i < 8 ? lo[i] : hi[i - 8]; }
};
#define VANTRA_SEG_OP(op)                       \
    inline Seg operator op(Seg a, Seg b) {      \
        return {a.lo op b.lo, a.hi op b.hi};    \
    }                                           \
    inline Seg operator op(Seg a, double b) {   \
        return {a.lo op b, a.hi op b};          \
    }                                           \
    inline Seg operator op(double a, Seg b) {   \
        return {a op b.lo, a op b.hi};          \
    }                                           \
    inline Seg& operator op##=(Seg& a, Seg b) { \
        return a = a op b;                      \
    }
VANTRA_SEG_OP(+)
VANTRA_SEG_OP(-)
VANTRA_SEG_OP(*)
VANTRA_SEG_OP(/)
#undef VANTRA_SEG_OP
inline Seg operator-(Seg a) {
    return {-a.lo, -a.hi};
}

inline Seg load(const double* p) {
    return {*reinterpret_cast<const HalfUnaligned*>(p),
            *reinterpret_cast<const HalfUnaligned*>(p + 8)};
}
inline void store(double* p, Seg v) {
    *reinterpret_cast<HalfUnaligned*>(p) = v.lo;
    *reinterpret_cast<HalfUnaligned*>(p + 8) = v.hi;
}

// Segment i's upstream temperature: the inlet's for segment 1, else the
// fluid of segment i-1.
inline Seg upstream(Seg fluid, double inlet) {
    const Half in = Half{} + inlet;
    return {__builtin_shufflevector(fluid.lo, in, 8, 0, 1, 2, 3, 4, 5, 6),
            __builtin_shufflevector(fluid.lo, fluid.hi, 7, 8, 9, 10, 11, 12, 13, 14)};
}
// The reverse: what segment i+1 sends back to the fluid of segment i.
inline Seg downstream(Seg up) {
    const Half zero = {};
    return {__builtin_shufflevector(up.lo, up.hi, 1, 2, 3, 4, 5, 6, 7, 8),
            __builtin_shufflevector(up.hi, zero, 1, 2, 3, 4, 5, 6, 7, 8)};
}

// One build per instruction set, chosen when the program loads. Not under
// ThreadSanitizer: the choice runs before its runtime is up.
#if defined(__SANITIZE_THREAD__)
#define VANTRA_SEGMENT_CLONES
#else
#define VANTRA_SEGMENT_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
#endif

struct Rates {
    Seg metal, fluid;
    double cost;
};

inline Rates rates(const model::TimeInputs& in, const model::FlowTerms& flow, model::Params P,
                   const model::LoopTerms& g, Seg m, Seg f) {
    const model::SegmentRates<Seg> r = model::segment_rates(m, f, upstream(f, in.Tin), in.Ta,
                                                            in.absorbed, flow.qAf, flow.q08, P, g);
    const Seg loss = r.loss * g.dz;
    double cost = 0.0;
    for (int i = 0; i < kSeg; ++i) cost = cost + loss[i];  // in segment order, as DXDT
    return {r.metal, r.fluid, cost + model::setpoint_penalty(f[kSeg - 1])};
}

// RUNKUT's steps on (metal, fluid, cost), with the 32 temperatures of each
// stage state kept in `tape` (metal then fluid, four stages a step) for the
// reverse sweep.
VANTRA_SEGMENT_CLONES void taped_steps(const TimedStep* steps, int count,
                                       const model::FlowTerms& flow, model::Params P,
                                       const model::LoopTerms& g, Seg& m, Seg& f, double& c,
                                       double* tape) {
    for (int s = 0; s < count; ++s) {
        const TimedStep& st = steps[s];
        Seg am, af, nm, nf;
        double ac, nc;
        const auto keep = [&](Seg sm, Seg sf) {
            store(tape, sm);
            store(tape + kSeg, sf);
            tape += 2 * kSeg;
        };
        keep(m, f);
        Rates d = rates(st.start, flow, P, g, m, f);
        rk_stage1(st.h, d.metal, m, am, nm);
        rk_stage1(st.h, d.fluid, f, af, nf);
        rk_stage1(st.h, d.cost, c, ac, nc);
        keep(nm, nf);
        d = rates(st.mid, flow, P, g, nm, nf);
        rk_stage2(st.h, d.metal, m, am, nm);
        rk_stage2(st.h, d.fluid, f, af, nf);
        rk_stage2(st.h, d.cost, c, ac, nc);
        keep(nm, nf);
        d = rates(st.mid, flow, P, g, nm, nf);
        rk_stage3(st.h, d.metal, m, am, nm);
        rk_stage3(st.h, d.fluid, f, af, nf);
        rk_stage3(st.h, d.cost, c, ac, nc);
        keep(nm, nf);
        d = rates(st.end, flow, P, g, nm, nf);
        rk_stage4(st.h, d.metal, m, am);
        rk_stage4(st.h, d.fluid, f, af);
        rk_stage4(st.h, d.cost, c, ac);
    }
}

// The reverse of `count` steps. (mbar, fbar) weigh the end temperatures on
// entry and the start temperatures on return; the end cost weighs 1, since
// J is the running cost and no rate reads it. The flow terms' weights are
// summed lane by lane, so that their order does not depend on the vector
// width.
VANTRA_SEGMENT_CLONES void reverse_steps(const TimedStep* steps, int count,
                                         const model::FlowTerms& flow, model::Params P,
                                         const model::LoopTerms& g, const double* tape, Seg& mbar,
                                         Seg& fbar, Seg& qAf_bar, Seg& q08_bar) {
    // y_end = ((k1 + 2 k2 + 2 k3 + k4)/6) + y with k = h*rates(stage state);
    // stage states 2 and 3 are y + k/2 of the stage before, stage 4's y + k3.
    static constexpr double kWeight[kStages] = {1.0 / 6.0, 2.0 / 6.0, 2.0 / 6.0, 1.0 / 6.0};
    static constexpr double kNext[kStages] = {0.5, 0.5, 1.0, 0.0};
    for (int s = count - 1; s >= 0; --s) {
        const TimedStep& st = steps[s];
        const double* stages = tape + static_cast<std::size_t>(s) * kStages * 2 * kSeg;
        const model::TimeInputs* in[kStages] = {&st.start, &st.mid, &st.mid, &st.end};
        const Seg end_m = mbar, end_f = fbar;
        Seg next_m = {}, next_f = {};  // weights of the next stage state
        for (int k = kStages - 1; k >= 0; --k) {
            const Seg wm = (end_m * kWeight[k] + next_m * kNext[k]) * st.h;
            const Seg wf = (end_f * kWeight[k] + next_f * kNext[k]) * st.h;
            const double wc = kWeight[k] * st.h;
            const Seg Tm = load(stages + k * 2 * kSeg);
            const Seg Tf = load(stages + k * 2 * kSeg + kSeg);
            const model::SegmentAdjoint<Seg> a =
                model::segment_rates_adjoint(Tm, Tf, upstream(Tf, in[k]->Tin), in[k]->Ta, flow.qAf,
                                             flow.q08, wm, wf, Seg{} + wc, P, g);
            const Seg outlet = {{}, {0, 0, 0, 0, 0, 0, 0, 1}};
            const Seg xf =
                (a.Tf + downstream(a.Tup)) + outlet * (wc * (2000.0 * (Tf[kSeg - 1] - 220.0)));
            mbar += a.Tm;
            fbar += xf;
            next_m = a.Tm;
            next_f = xf;
            qAf_bar += a.qAf;
            q08_bar += a.q08;
        }
    }
}

}  // namespace

// Per step: 4 stage states of 32 temperatures, 5.5 MB for the horizon. In
// huge pages where the system gives them: first touching it page by page
// cost more than a dozen evaluations on a virtual machine.
struct CostGradient::Tape {
    static constexpr std::size_t kHuge = std::size_t{2} << 20;
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::unique_ptr<double[], Free> stages;
    void allocate(std::size_t count) {
        const std::size_t bytes = (count * sizeof(double) + kHuge - 1) / kHuge * kHuge;
        stages.reset(static_cast<double*>(std::aligned_alloc(kHuge, bytes)));
        if (!stages) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        ::madvise(stages.get(), bytes, MADV_HUGEPAGE);  // only advice: fine if refused
#endif
        // Not zeroed: every evaluation writes all of it before reading it.
    }
};

CostGradient::CostGradient(const Field& field, const FieldState& x0, const TimeGrid& grid)
    : field_(field), x0_(x0), loop_(model::loop_terms(field.P)), tape_(std::make_unique<Tape>()) {
    for (int k = 0; k < kIntervals; ++k) {
        first_[k] = static_cast<int>(steps_.size());
        timed_steps(field, grid[k], grid[k + 1], steps_);
    }
    first_[kIntervals] = static_cast<int>(steps_.size());
    tape_->allocate(steps_.size() * kStages * kTemps);
}

CostGradient::~CostGradient() = default;

void CostGradient::evaluate(const Profile& u, double& J, Profile* g, Trajectory* traj) {
    const model::Params P(field_.P);
    Seg m = load(x0_.data()), f = load(x0_.data() + kSeg);
    double c = 0.0;
    const auto record = [&](int point) {
        if (!traj) return;
        for (int i = 0; i < kSeg; ++i) {
            traj->at(point, i) = m[i];
            traj->at(point, kSeg + i) = f[i];
        }
    };
    record(0);
    double* tape = tape_->stages.get();
    for (int k = 0; k < kIntervals; ++k) {
        const int first = first_[k];
        taped_steps(steps_.data() + first, first_[k + 1] - first, model::flow_terms(u[k], P, loop_),
                    P, loop_, m, f, c, tape + static_cast<std::size_t>(first) * kStages * kTemps);
        record(k + 1);
    }
    double w[kZ];
    w[32] = c;
    double t_end = 0.0;
    J = horizon_cost(w, 0.0, t_end);
    if (!g) return;

    Seg mbar = {}, fbar = {};  // J does not depend on the final temperatures
    for (int k = kIntervals - 1; k >= 0; --k) {
        const int first = first_[k];
        Seg qAf_bar = {}, q08_bar = {};
        reverse_steps(steps_.data() + first, first_[k + 1] - first,
                      model::flow_terms(u[k], P, loop_), P, loop_,
                      tape + static_cast<std::size_t>(first) * kStages * kTemps, mbar, fbar,
                      qAf_bar, q08_bar);
        double qAf_sum = 0.0, q08_sum = 0.0;
        for (int i = 0; i < kSeg; ++i) {
            qAf_sum += qAf_bar[i];
            q08_sum += q08_bar[i];
        }
        // qAf = (u/P16)/Af, q08 = (u/P16)^0.8
        const double q = u[k] / P[15];
        (*g)[k] = qAf_sum / (P[15] * loop_.Af) + q08_sum * (0.8 * std::pow(q, -0.2) / P[15]);
    }
}

}  // namespace engine
