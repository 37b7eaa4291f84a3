#include "vantra-control/view.hpp"

#include <cmath>
#include <exception>
#include <memory>

#include "files/start_up.hpp"

namespace control {

namespace {

class QuietMessages final : public opt::StartUpMessages {
  public:
    void input_error(const std::string& text, const std::string&) override {
        throw std::runtime_error(text);
    }
    void warning(const std::string&) override {}
};

double or_missing(bool usable, double value) {
    return usable ? value : monitor::kMissing;
}

}  // namespace

monitor::Sample view_sample(double time, const Measurement& m) {
    const Plausible ok = plausible(m);
    return {time, or_missing(ok.flow, m.flow), or_missing(ok.outlet, m.outlet),
            or_missing(ok.irradiance, m.irradiance)};
}

monitor::Period view_period(const PeriodLine& line) {
    monitor::Period p;
    p.time = line.time;
    p.setpoint = line.setpoint.value_or(monitor::kMissing);
    p.outlet_estimated = line.outlet;
    p.irradiance_bias = line.bias[0];
    p.fit_rms = line.rms;
    p.compute_seconds = line.estimate_seconds + line.plan_seconds;
    p.status.clear();
    for (const auto& s : line.status) p.status += (p.status.empty() ? "" : ",") + s;
    if (p.status.empty()) p.status = "ok";
    return p;
}

std::vector<double> predict_outlet(const PeriodInput& in, const PeriodOutput& out) {
    if (!out.planned || !out.state) return {};
    try {
        auto problem = std::make_unique<opt::Problem>();
        problem->field.P = in.P;
        horizon_table(in.forecast, out.state->time, in.measured, problem->field);
        QuietMessages messages;
        opt::set_up(*problem, messages);
        opt::StateFile state;
        state.temps = out.state->temps;
        state.biased = true;
        state.bias = out.state->bias;
        opt::apply_state(state, problem->field, problem->x0);
        auto traj = std::make_unique<engine::Trajectory>();
        double cost = 0.0;
        engine::SYSINT(problem->field, problem->x0, out.plan.flows, out.plan.times, *traj, cost);
        std::vector<double> outlet(engine::kTimePoints);
        for (int k = 0; k < engine::kTimePoints; ++k) outlet[k] = traj->at(k, engine::kTemps - 1);
        return outlet;
    } catch (const std::exception&) {
        return {};
    }
}

monitor::Plan view_plan(const PeriodOutput& out) {
    monitor::Plan plan;
    plan.times.assign(out.plan.times.begin(), out.plan.times.end());
    plan.flows.assign(out.plan.flows.begin(), out.plan.flows.end());
    plan.outlet = out.predicted_outlet;
    return plan;
}

}  // namespace control
