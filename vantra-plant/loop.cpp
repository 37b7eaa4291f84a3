/*
 * Runs the field model as a plant: the constructor settles the state under constant inputs, and
 * step then advances it by kStep at the current flow. Both go through integrate, which differs
 * just in the field it is given. The bias sits in field_ and acts on the integration, while
 * sensors reads the same table with zero biases, so the two disagree by that amount.
 */
#include "vantra-plant/loop.hpp"

#include <algorithm>

namespace plant {

namespace {

Inputs table_inputs(const engine::Field& field, double t) {
    const std::array<double, model::kStates> unbiased{};
    Inputs v{};
    model::input_vector(t, unbiased, model::kStates, field.EXT, engine::kTableRows, field.NEXT,
                        "vantra-plant: no external data", v);
    return v;
}

}  // namespace

Loop::Loop(const engine::Field& day, double start, double irradiance_bias, double flow)
    : field_(day), start_(start), flow_(flow) {
    field_.biased = true;
    field_.bias = {irradiance_bias, 0.0, 0.0};
    field_.steps = {kStep, kStep};

    // The warm-up sees the inputs of the start all along: three equal rows.
    engine::Field warm = field_;
    const Inputs at_start = table_inputs(day, start);
    warm.NEXT = 3;
    for (int r = 0; r < 3; ++r) {
        // Times in the first column: with kWarmUp at 1800 s the rows lie 1800 and 900 s before the
        // start and at the start. The inputs follow column by column, kTableRows apart.
        warm.EXT[r] = start - kWarmUp + static_cast<double>(r) * (kWarmUp / 2.0);
        for (int c = 0; c < model::kInputs; ++c) {
            warm.EXT[static_cast<std::size_t>(c + 1) * engine::kTableRows + r] = at_start[c];
        }
    }
    x_.fill(0.0);
    std::fill_n(x_.begin(), model::kTemperatures, 148.0);
    // 1800 s at 0.5 s a step makes 3600 steps.
    const long warm_steps = static_cast<long>(kWarmUp / kStep);
    for (long k = 0; k < warm_steps; ++k) {
        integrate(warm, start - kWarmUp + static_cast<double>(k) * kStep);
    }
}

void Loop::integrate(const engine::Field& field, double t) {
    const std::array<double, 1> u = {flow_};
    auto rhs = [&](int n, double T, const double* y, double* d) {
        engine::CFLXU(field, u, n, T, y, d);
    };
    double t0 = t, t1 = t + kStep;
    engine::RUNKUT(rhs, model::kStates, x_.data(), t0, t1);
    x_[model::kStates - 1] = 0.0;  // the planner's running cost means nothing here
}

void Loop::set_temperatures(const engine::FieldState& temps) {
    std::copy_n(temps.begin(), model::kTemperatures, x_.begin());
}

void Loop::step() {
    // Integrates from the old time; counting afterwards moves time() on without adding up rounding
    // errors.
    integrate(field_, time());
    ++steps_;
}

Inputs Loop::sensors() const {
    return table_inputs(field_, time());
}

engine::FieldState Loop::temperatures() const {
    engine::FieldState t{};
    std::copy_n(x_.begin(), model::kTemperatures, t.begin());
    return t;
}

}  // namespace plant
