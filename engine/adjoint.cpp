#include "engine/adjoint.hpp"

#include <algorithm>
#include <cmath>

#include "engine/batched.hpp"

namespace engine {

namespace {

constexpr int kStages = 4;

// RUNKUT's step on the 33-entry state, with the stage states kept in
// `stages` (4 x 32: y, y1, y2, y3) for the reverse sweep.
void taped_step(const TimedStep& s, const model::FlowTerms& flow, model::Params P,
                const model::LoopTerms& g, double* y, double* stages) {
    double d[kZ], acc[kZ], next[kZ];
    std::copy(y, y + kTemps, stages);
    model::field_rates(s.start, flow, P, g, y, d);
    for (int i = 0; i < kZ; ++i) rk_stage1(s.h, d[i], y[i], acc[i], next[i]);
    std::copy(next, next + kTemps, stages + kTemps);
    model::field_rates(s.mid, flow, P, g, next, d);
    for (int i = 0; i < kZ; ++i) rk_stage2(s.h, d[i], y[i], acc[i], next[i]);
    std::copy(next, next + kTemps, stages + 2 * kTemps);
    model::field_rates(s.mid, flow, P, g, next, d);
    for (int i = 0; i < kZ; ++i) rk_stage3(s.h, d[i], y[i], acc[i], next[i]);
    std::copy(next, next + kTemps, stages + 3 * kTemps);
    model::field_rates(s.end, flow, P, g, next, d);
    for (int i = 0; i < kZ; ++i) rk_stage4(s.h, d[i], y[i], acc[i]);
}

// The reverse of one step. `ybar` holds the weights of the step's end
// temperatures on entry and of its start temperatures on return; the end
// cost's weight is 1 (J is the running cost, and no rate reads it).
// Adds to the two flow sums.
void reverse_step(const TimedStep& s, const model::FlowTerms& flow, model::Params P,
                  const model::LoopTerms& g, const double* stages, double* ybar, double& qAf_bar,
                  double& q08_bar) {
    // y_end = ((k1 + 2 k2 + 2 k3 + k4)/6) + y with k = h*rates(stage state);
    // stage 2 and 3 states are y + k/2, stage 4's y + k3.
    static constexpr double kWeight[kStages] = {1.0 / 6.0, 2.0 / 6.0, 2.0 / 6.0, 1.0 / 6.0};
    static constexpr double kNext[kStages] = {0.5, 0.5, 1.0, 0.0};
    const model::TimeInputs* in[kStages] = {&s.start, &s.mid, &s.mid, &s.end};
    double kbar[kZ];  // weight of the current stage's k
    double sbar[kZ];  // weight of the next stage's state, from the later stages
    double w[kZ];
    std::fill(sbar, sbar + kZ, 0.0);
    double y_end[kTemps];
    std::copy(ybar, ybar + kTemps, y_end);
    for (int st = kStages - 1; st >= 0; --st) {
        for (int i = 0; i < kTemps; ++i) kbar[i] = y_end[i] * kWeight[st] + sbar[i] * kNext[st];
        kbar[32] = kWeight[st];
        for (int i = 0; i < kZ; ++i) w[i] = s.h * kbar[i];
        double xbar[kTemps] = {};
        model::field_rates_adjoint(*in[st], flow, P, g, stages + st * kTemps, w, xbar, qAf_bar,
                                   q08_bar);
        // The stage state is y + c*k_prev: its weight reaches y directly and
        // the previous stage's k through c.
        for (int i = 0; i < kTemps; ++i) {
            ybar[i] += xbar[i];
            sbar[i] = xbar[i];
        }
    }
}

}  // namespace

struct CostGradient::Tape {
    std::vector<double> stages;  // per step: 4 x 32 stage states
};

CostGradient::CostGradient(const Field& field, const FieldState& x0, const TimeGrid& grid)
    : field_(field), x0_(x0), loop_(model::loop_terms(field.P)), tape_(std::make_unique<Tape>()) {
    for (int k = 0; k < kIntervals; ++k) {
        first_[k] = static_cast<int>(steps_.size());
        timed_steps(field, grid[k], grid[k + 1], steps_);
    }
    first_[kIntervals] = static_cast<int>(steps_.size());
    tape_->stages.resize(steps_.size() * kStages * kTemps);
}

CostGradient::~CostGradient() = default;

void CostGradient::evaluate(const Profile& u, double& J, Profile* g, Trajectory* traj) {
    const model::Params P(field_.P);
    double y[kZ];
    std::copy(x0_.begin(), x0_.end(), y);
    y[32] = 0.0;
    if (traj) {
        for (int i = 0; i < kTemps; ++i) traj->at(0, i) = y[i];
    }
    double* tape = tape_->stages.data();
    for (int k = 0; k < kIntervals; ++k) {
        const model::FlowTerms flow = model::flow_terms(u[k], P, loop_);
        for (int s = first_[k]; s < first_[k + 1]; ++s) {
            taped_step(steps_[s], flow, P, loop_, y,
                       tape + static_cast<std::size_t>(s) * kStages * kTemps);
        }
        if (traj) {
            for (int i = 0; i < kTemps; ++i) traj->at(k + 1, i) = y[i];
        }
    }
    double t_end = 0.0;
    J = horizon_cost(y, 0.0, t_end);
    if (!g) return;

    double ybar[kTemps] = {};  // J does not depend on the final temperatures
    for (int k = kIntervals - 1; k >= 0; --k) {
        const model::FlowTerms flow = model::flow_terms(u[k], P, loop_);
        double qAf_bar = 0.0, q08_bar = 0.0;
        for (int s = first_[k + 1] - 1; s >= first_[k]; --s) {
            reverse_step(steps_[s], flow, P, loop_,
                         tape + static_cast<std::size_t>(s) * kStages * kTemps, ybar, qAf_bar,
                         q08_bar);
        }
        // qAf = (u/P16)/Af, q08 = (u/P16)^0.8
        const double q = u[k] / P[15];
        (*g)[k] = qAf_bar / (P[15] * loop_.Af) + q08_bar * (0.8 * std::pow(q, -0.2) / P[15]);
    }
}

}  // namespace engine
