// vantra-control's work per period: the estimate and the plan of an hour's
// closed loop on the bundled day, in process, against the model with an
// irradiance bias of -100 W/m2 the controller does not know. Reports the
// median and the worst wall time of a period, and the mean |outlet - 220|
// from minute 15 to 60 as a check that the loop did its job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "files/warm_start.hpp"
#include "vantra-control/forecast.hpp"
#include "vantra-control/measurement.hpp"
#include "vantra-control/period.hpp"
#include "vantra-control/view.hpp"

namespace {

const std::string kDay = VANTRA_EXAMPLE_DIR;

control::Parameters parameters() {
    opt::FilePtr f = opt::open_existing(kDay + "/pv.txt");
    control::Parameters P{};
    for (double& p : P) {
        if (std::fscanf(f.get(), "%lf", &p) != 1) throw std::runtime_error("pv.txt");
    }
    return P;
}

control::Inputs inputs_at(const std::vector<control::ForecastRow>& f, double t) {
    std::size_t k = 1;
    while (k + 1 < f.size() && f[k].time < t) ++k;
    const auto& a = f[k - 1];
    const auto& b = f[k];
    const double w = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
    return {a.irradiance + w * (b.irradiance - a.irradiance),
            a.ambient + w * (b.ambient - a.ambient), a.inlet + w * (b.inlet - a.inlet)};
}

void ControlHour(benchmark::State& state) {
    const control::Parameters P = parameters();
    // CONTROL_BENCH_HEAT=0.92: a plant whose pv.txt line 7 is 8 % lower (a
    // third less heat transfer) than the controller's.
    control::Parameters plant_P = P;
    if (const char* heat = std::getenv("CONTROL_BENCH_HEAT")) plant_P[6] *= std::atof(heat);
    std::vector<control::ForecastRow> forecast;
    std::string error;
    if (!control::read_forecast(kDay + "/extinp.txt", forecast, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        const double t0 = forecast.front().time;
        // The plant: warmed up under the first row at 0.004, biased.
        control::Estimate plant;
        plant.time = t0;
        plant.temps.fill(forecast.front().inlet);
        plant.bias = {-100.0, 0.0, 0.0};
        double flow = 0.004;
        std::vector<estimator::LogRow> rows;
        const auto log_row = [&](double t) {
            const control::Inputs in = inputs_at(forecast, t);
            rows.push_back({t, flow, plant.temps[engine::kTemps - 1], in[0], in[1], in[2]});
        };
        {
            std::vector<estimator::LogRow> warm;
            const control::Inputs in = inputs_at(forecast, t0);
            warm.push_back({t0 - 1800.0, flow, 0.0, in[0], in[1], in[2]});
            control::Estimate start = plant;
            start.time = t0 - 1800.0;
            plant = control::carry_forward(plant_P, start, warm, t0);
        }
        log_row(t0);
        std::optional<control::Estimate> previous;
        std::optional<opt::ScheduleFile> plan;
        std::vector<double> walls, estimates, plans, predictions;
        double evaluations = 0.0;
        double deviation = 0.0, settled_time = 0.0;
        const std::atomic<bool> cancel{false};
        for (int minute = 0; minute < 60; ++minute) {
            const double now = t0 + 60.0 * minute;
            auto in = std::make_unique<control::PeriodInput>();
            in->P = P;
            in->now = now;
            in->rows.assign(rows.end() - std::min<std::ptrdiff_t>(rows.size(), 31), rows.end());
            in->bias_irradiance = minute >= 5;
            in->previous = previous;
            in->forecast = forecast;
            in->measured = {rows.back().irradiance, rows.back().ambient, rows.back().inlet};
            in->plan = plan;
            auto out = std::make_unique<control::PeriodOutput>();
            control::compute_period(*in, *out, cancel);
            walls.push_back(out->estimate_seconds + out->plan_seconds);
            estimates.push_back(out->estimate_seconds);
            plans.push_back(out->plan_seconds);
            evaluations += out->plan_evaluations;
            // The operator's view's outlet under the plan, as the loop adds it.
            const auto predicted = std::chrono::steady_clock::now();
            out->predicted_outlet = control::predict_outlet(*in, *out);
            predictions.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - predicted)
                    .count());
            if (out->planned) {
                plan = out->plan;
                previous = out->state;
                flow = *control::safe_setpoint(out->plan.flows[0]);
            }
            // Sampled again right after the write, as the controller does:
            // the log holds the flow from the moment it changed.
            rows.back().flow = flow;
            if (std::getenv("CONTROL_BENCH_TRACE")) {
                std::fprintf(
                    stderr,
                    "%2d flow %.5f outlet %.2f bias %.1f factor %.3f fitted %d evals %d %s\n",
                    minute, flow, plant.temps[engine::kTemps - 1],
                    out->state ? out->state->bias[0] : 0.0,
                    out->state ? out->state->heat_transfer : 1.0, out->fitted,
                    out->plan_evaluations, out->fit_note.c_str());
            }
            // The plant's minute, logged every 10 s.
            for (int s = 1; s <= 6; ++s) {
                const double t = now + 10.0 * s;
                // Inputs between the rows as the table gives them, at 15 s.
                const control::Inputs in = inputs_at(forecast, t);
                std::vector<estimator::LogRow> span = {rows.back(),
                                                       {t, flow, 0.0, in[0], in[1], in[2]}};
                span.front().flow = flow;
                const double before = plant.temps[engine::kTemps - 1];
                plant = control::carry_forward(plant_P, plant, span, t);
                if (minute >= 15) {
                    // Trapezoids of the outlet's deviation.
                    deviation += 5.0 * (std::fabs(before - 220.0) +
                                        std::fabs(plant.temps[engine::kTemps - 1] - 220.0));
                    settled_time += 10.0;
                }
                log_row(t);
            }
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        state.counters["median_s"] = median(walls);
        state.counters["worst_s"] = *std::max_element(walls.begin(), walls.end());
        state.counters["estimate_s"] = median(estimates);
        state.counters["plan_s"] = median(plans);
        state.counters["predict_s"] = median(predictions);
        state.counters["evaluations"] = evaluations / static_cast<double>(walls.size());
        state.counters["mean_dev_15_60"] = deviation / settled_time;
    }
}
BENCHMARK(ControlHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
