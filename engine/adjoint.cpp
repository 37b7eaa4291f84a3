#include "engine/adjoint.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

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

// What the outlet fit's reverse sweep gathers besides the state weights:
// the weights of the ambient and inlet temperature and of the irradiance
// (the absorbed power's weight times its factor at each stage time).
struct InputWeights {
    Seg Ta, I;
    double Tin;
};

// The reverse of `count` steps. (mbar, fbar) weigh the end temperatures on
// entry and the start temperatures on return. With kRunningCost the end
// cost weighs 1, since J is the running cost and no rate reads it; without,
// it weighs nothing. The flow terms' weights are summed lane by lane, so
// that their order does not depend on the vector width. `factors` (with
// `inputs`): the absorbed power per unit irradiance at each step's start,
// middle and end.
template <bool kRunningCost>
[[gnu::always_inline]] inline void reverse_body(const TimedStep* steps, int count,
                                                const model::FlowTerms& flow, model::Params P,
                                                const model::LoopTerms& g, const double* tape,
                                                Seg& mbar, Seg& fbar, Seg& qAf_bar, Seg& q08_bar,
                                                Seg& h_bar, const double* factors,
                                                InputWeights* inputs) {
    // y_end = ((k1 + 2 k2 + 2 k3 + k4)/6) + y with k = h*rates(stage state);
    // stage states 2 and 3 are y + k/2 of the stage before, stage 4's y + k3.
    static constexpr double kWeight[kStages] = {1.0 / 6.0, 2.0 / 6.0, 2.0 / 6.0, 1.0 / 6.0};
    static constexpr double kNext[kStages] = {0.5, 0.5, 1.0, 0.0};
    static constexpr int kTime[kStages] = {0, 1, 1, 2};
    for (int s = count - 1; s >= 0; --s) {
        const TimedStep& st = steps[s];
        const double* stages = tape + static_cast<std::size_t>(s) * kStages * 2 * kSeg;
        const model::TimeInputs* in[kStages] = {&st.start, &st.mid, &st.mid, &st.end};
        const Seg end_m = mbar, end_f = fbar;
        Seg next_m = {}, next_f = {};  // weights of the next stage state
        for (int k = kStages - 1; k >= 0; --k) {
            const Seg wm = (end_m * kWeight[k] + next_m * kNext[k]) * st.h;
            const Seg wf = (end_f * kWeight[k] + next_f * kNext[k]) * st.h;
            const double wc = kRunningCost ? kWeight[k] * st.h : 0.0;
            const Seg Tm = load(stages + k * 2 * kSeg);
            const Seg Tf = load(stages + k * 2 * kSeg + kSeg);
            const model::SegmentAdjoint<Seg> a =
                model::segment_rates_adjoint(Tm, Tf, upstream(Tf, in[k]->Tin), in[k]->Ta, flow.qAf,
                                             flow.q08, wm, wf, Seg{} + wc, P, g);
            Seg xf = a.Tf + downstream(a.Tup);
            if constexpr (kRunningCost) {
                const Seg outlet = {{}, {0, 0, 0, 0, 0, 0, 0, 1}};
                xf = xf + outlet * (wc * (2000.0 * (Tf[kSeg - 1] - 220.0)));
            }
            mbar += a.Tm;
            fbar += xf;
            next_m = a.Tm;
            next_f = xf;
            qAf_bar += a.qAf;
            q08_bar += a.q08;
            // Only the outlet fit weighs the heat transfer: not on the plan's path.
            if constexpr (!kRunningCost) h_bar += a.h;
            if (inputs) {
                inputs->Ta += a.Ta;
                inputs->I += a.absorbed * factors[3 * s + kTime[k]];
                inputs->Tin += a.Tup[0];
            }
        }
    }
}

VANTRA_SEGMENT_CLONES void reverse_steps(const TimedStep* steps, int count,
                                         const model::FlowTerms& flow, model::Params P,
                                         const model::LoopTerms& g, const double* tape, Seg& mbar,
                                         Seg& fbar, Seg& qAf_bar, Seg& q08_bar) {
    Seg h_bar = {};
    reverse_body<true>(steps, count, flow, P, g, tape, mbar, fbar, qAf_bar, q08_bar, h_bar, nullptr,
                       nullptr);
}

// The same for the outlet fit: no running cost, the inputs' weights gathered,
// and the weight of the heat-transfer coefficient.
VANTRA_SEGMENT_CLONES void reverse_fit_steps(const TimedStep* steps, int count,
                                             const model::FlowTerms& flow, model::Params P,
                                             const model::LoopTerms& g, const double* tape,
                                             Seg& mbar, Seg& fbar, const double* factors,
                                             InputWeights& inputs, Seg& h_bar) {
    Seg qAf_bar = {}, q08_bar = {};
    reverse_body<false>(steps, count, flow, P, g, tape, mbar, fbar, qAf_bar, q08_bar, h_bar,
                        factors, &inputs);
}

}  // namespace

namespace {
// Per step: 4 stage states of 32 temperatures, 5.5 MB for a horizon. In
// huge pages where the system gives them: first touching it page by page
// cost more than a dozen evaluations on a virtual machine.
struct StageTape {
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
}  // namespace

struct CostGradient::Tape : StageTape {};
struct OutletFit::Tape : StageTape {};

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

OutletFit::OutletFit(const std::array<double, model::kParameters>& P, const StepSettings& steps,
                     std::span<const double> times, std::span<const Bias> inputs,
                     std::span<const double> flows, std::span<const double> outlets)
    : P0_(P),
      P_(P),
      loop_(model::loop_terms(P_)),
      measured_(outlets.begin(), outlets.end()),
      tape_(std::make_unique<Tape>()) {
    const std::size_t n = times.size();
    if (n < 2 || inputs.size() != n || flows.size() != n || outlets.size() != n) {
        throw std::invalid_argument("OutletFit: at least 2 rows, each with inputs, flow, outlet");
    }
    // The rows as the model's table: time, irradiance, ambient, inlet.
    const int ld = static_cast<int>(n);
    std::vector<double> table(4 * n);
    for (std::size_t r = 0; r < n; ++r) {
        table[r] = times[r];
        for (int j = 0; j < model::kInputs; ++j) table[(j + 1) * n + r] = inputs[r][j];
    }
    const model::Params Pv(P_);
    const double cd = model::declination_cosine(Pv);
    first_.push_back(0);
    for (std::size_t r = 0; r + 1 < n; ++r) {
        // A time of this span lies between rows r and r + 1, or a rounding
        // beyond: the rows from r on give what the whole table gives.
        const int rows_here = static_cast<int>(std::min<std::size_t>(3, n - r));
        const std::span<const double> from_r = std::span<const double>(table).subspan(r);
        const auto raw_at = [&](double T) {
            double V[model::kInputs];
            model::PVINT(T, rows_here, ld, model::kInputs, from_r, V);
            const double factor = model::absorbed_power(Pv, model::sun_terms(T, Pv, cd).f, 1.0);
            return RawInputs{V[0], V[1], V[2], factor};
        };
        flows_.push_back(model::flow_terms(flows[r], Pv, loop_));
        double t = times[r], tend = times[r + 1];
        const StepPlan plan = step_plan(t, tend, steps);
        for (int i = 0; i < plan.count; ++i) {
            tend = plan.h + t;
            const StepTimes st = step_times(t, tend);
            raw_.push_back({raw_at(t), raw_at(st.mid), raw_at(st.end)});
            steps_.push_back({st.h, {}, {}, {}, st.end});
            t = tend;
        }
        first_.push_back(static_cast<int>(steps_.size()));
    }
    factors_.resize(3 * raw_.size());
    for (std::size_t s = 0; s < raw_.size(); ++s) {
        for (int k = 0; k < 3; ++k) factors_[3 * s + k] = raw_[s][k].factor;
    }
    simulated_.resize(n);
    tape_->allocate(steps_.size() * kStages * kTemps);
}

OutletFit::~OutletFit() = default;

void OutletFit::evaluate(const FieldState& x0, const Bias& b, double& J, FieldState* gx, Bias* gb,
                         FieldState* x_end, std::span<double> outlets) {
    evaluate(x0, b, 0.0, J, gx, gb, nullptr, x_end, outlets);
}

void OutletFit::evaluate(const FieldState& x0, const Bias& b, double shift, double& J,
                         FieldState* gx, Bias* gb, double* gshift, FieldState* x_end,
                         std::span<double> outlets) {
    if (!outlets.empty() && outlets.size() != simulated_.size()) {
        throw std::invalid_argument("OutletFit: one simulated outlet per row");
    }
    // As a parameter file with the shift applied holds it (the loop terms
    // do not read it).
    P_[6] = P0_[6] + shift;
    const model::Params P(P_);
    // The biases enter as the model adds them: to the interpolated inputs,
    // before the irradiance is turned into absorbed power.
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        model::TimeInputs* in[3] = {&steps_[s].start, &steps_[s].mid, &steps_[s].end};
        for (int j = 0; j < 3; ++j) {
            const RawInputs& r = raw_[s][j];
            *in[j] = {r.Ta + b[1], r.Tin + b[2], r.factor * (r.I + b[0])};
        }
    }
    Seg m = load(x0.data()), f = load(x0.data() + kSeg);
    double c = 0.0;
    double* tape = tape_->stages.get();
    const int spans = static_cast<int>(flows_.size());
    simulated_[0] = f[kSeg - 1];
    for (int r = 0; r < spans; ++r) {
        const int first = first_[r];
        taped_steps(steps_.data() + first, first_[r + 1] - first, flows_[r], P, loop_, m, f, c,
                    tape + static_cast<std::size_t>(first) * kStages * kTemps);
        simulated_[r + 1] = f[kSeg - 1];
    }
    if (x_end) {
        for (int i = 0; i < kSeg; ++i) {
            (*x_end)[i] = m[i];
            (*x_end)[kSeg + i] = f[i];
        }
    }
    if (!outlets.empty()) std::copy(simulated_.begin(), simulated_.end(), outlets.begin());
    // In row order, whatever the sweep's order.
    J = 0.0;
    for (std::size_t r = 0; r < measured_.size(); ++r) {
        if (std::isnan(measured_[r])) continue;
        const double e = simulated_[r] - measured_[r];
        J += e * e;
    }
    if (!gx && !gb && !gshift) return;

    const Seg outlet = {{}, {0, 0, 0, 0, 0, 0, 0, 1}};
    const auto residual_weight = [&](int r) {
        if (std::isnan(measured_[r])) return Seg{};
        return outlet * (2.0 * (simulated_[r] - measured_[r]));
    };
    Seg mbar = {}, fbar = residual_weight(spans);
    InputWeights w = {{}, {}, 0.0};
    // h = q^0.8 * (P(7) + shift - ...): the shift weighs h's weight times q^0.8.
    double shift_bar = 0.0;
    for (int r = spans - 1; r >= 0; --r) {
        const int first = first_[r];
        Seg h_bar = {};
        reverse_fit_steps(steps_.data() + first, first_[r + 1] - first, flows_[r], P, loop_,
                          tape + static_cast<std::size_t>(first) * kStages * kTemps, mbar, fbar,
                          factors_.data() + static_cast<std::size_t>(first) * 3, w, h_bar);
        double h_sum = 0.0;
        for (int i = 0; i < kSeg; ++i) h_sum += h_bar[i];
        shift_bar += h_sum * flows_[r].q08;
        fbar += residual_weight(r);
    }
    if (gshift) *gshift = shift_bar;
    if (gx) {
        for (int i = 0; i < kSeg; ++i) {
            (*gx)[i] = mbar[i];
            (*gx)[kSeg + i] = fbar[i];
        }
    }
    if (gb) {
        double I = 0.0, Ta = 0.0;
        for (int i = 0; i < kSeg; ++i) {
            I += w.I[i];
            Ta += w.Ta[i];
        }
        *gb = {I, Ta, w.Tin};
    }
}

}  // namespace engine
