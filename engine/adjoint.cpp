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

const ExactKernels& exact_kernels(Isa isa) {
    static const ExactKernels sse2 = isa::exact_sse2();
#if defined(__x86_64__)
    static const ExactKernels avx2 = isa::exact_avx2();
    static const ExactKernels avx512 = isa::exact_avx512();
    if (isa == Isa::avx512) return avx512;
    if (isa == Isa::avx2) return avx2;
#endif
    return sse2;
}

namespace {

constexpr int kStages = 4;
constexpr int kSeg = model::kSegments;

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

CostGradient::CostGradient(const Field& field, const FieldState& x0, const TimeGrid& grid, Isa isa)
    : field_(field),
      x0_(x0),
      kernels_(exact_kernels(isa)),
      loop_(model::loop_terms(field.P)),
      tape_(std::make_unique<Tape>()) {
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
    double x[kTemps];  // metal, then fluid
    std::copy(x0_.begin(), x0_.end(), x);
    double c = 0.0;
    const auto record = [&](int point) {
        if (!traj) return;
        for (int i = 0; i < kTemps; ++i) traj->at(point, i) = x[i];
    };
    record(0);
    double* tape = tape_->stages.get();
    for (int k = 0; k < kIntervals; ++k) {
        const int first = first_[k];
        kernels_.taped_steps(steps_.data() + first, first_[k + 1] - first,
                             model::flow_terms(u[k], P, loop_), P, loop_, x, c,
                             tape + static_cast<std::size_t>(first) * kStages * kTemps);
        record(k + 1);
    }
    double w[kZ];
    w[32] = c;
    double t_end = 0.0;
    J = horizon_cost(w, 0.0, t_end);
    if (!g) return;

    double bar[kTemps] = {};  // J does not depend on the final temperatures
    for (int k = kIntervals - 1; k >= 0; --k) {
        const int first = first_[k];
        double qAf_bar[kSeg], q08_bar[kSeg];
        kernels_.reverse_steps(steps_.data() + first, first_[k + 1] - first,
                               model::flow_terms(u[k], P, loop_), P, loop_,
                               tape + static_cast<std::size_t>(first) * kStages * kTemps, bar,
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
                     std::span<const double> flows, std::span<const double> outlets, Isa isa)
    : kernels_(exact_kernels(isa)),
      P0_(P),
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
    double x[kTemps];  // metal, then fluid
    std::copy(x0.begin(), x0.end(), x);
    double c = 0.0;
    double* tape = tape_->stages.get();
    const int spans = static_cast<int>(flows_.size());
    simulated_[0] = x[kTemps - 1];
    for (int r = 0; r < spans; ++r) {
        const int first = first_[r];
        kernels_.taped_steps(steps_.data() + first, first_[r + 1] - first, flows_[r], P, loop_, x,
                             c, tape + static_cast<std::size_t>(first) * kStages * kTemps);
        simulated_[r + 1] = x[kTemps - 1];
    }
    if (x_end) std::copy(x, x + kTemps, x_end->begin());
    if (!outlets.empty()) std::copy(simulated_.begin(), simulated_.end(), outlets.begin());
    // In row order, whatever the sweep's order.
    J = 0.0;
    for (std::size_t r = 0; r < measured_.size(); ++r) {
        if (std::isnan(measured_[r])) continue;
        const double e = simulated_[r] - measured_[r];
        J += e * e;
    }
    if (!gx && !gb && !gshift) return;

    // The residual weighs the outlet as a vector of fluid weights with it in
    // the outlet's lane and a product with 0 in the others would: the
    // zeros' signs too.
    double bar[kTemps] = {};
    const auto add_residual_weight = [&](int r, bool first) {
        const bool measured = !std::isnan(measured_[r]);
        const double w = measured ? 2.0 * (simulated_[r] - measured_[r]) : 0.0;
        for (int i = kSeg; i < kTemps; ++i) {
            const double lane = measured ? (i == kTemps - 1 ? 1.0 : 0.0) * w : 0.0;
            bar[i] = first ? lane : bar[i] + lane;
        }
    };
    add_residual_weight(spans, true);
    ExactInputWeights w;
    // h = q^0.8 * (P(7) + shift - ...): the shift weighs h's weight times q^0.8.
    double shift_bar = 0.0;
    for (int r = spans - 1; r >= 0; --r) {
        const int first = first_[r];
        double h_bar[kSeg];
        kernels_.reverse_fit_steps(steps_.data() + first, first_[r + 1] - first, flows_[r], P,
                                   loop_, tape + static_cast<std::size_t>(first) * kStages * kTemps,
                                   bar, factors_.data() + static_cast<std::size_t>(first) * 3, w,
                                   h_bar);
        double h_sum = 0.0;
        for (int i = 0; i < kSeg; ++i) h_sum += h_bar[i];
        shift_bar += h_sum * flows_[r].q08;
        add_residual_weight(r, false);
    }
    if (gshift) *gshift = shift_bar;
    if (gx) std::copy(bar, bar + kTemps, gx->begin());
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
