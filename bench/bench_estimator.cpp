// One estimate of vantra-estimate on an hour's log of the bundled example:
// rows every 15 s, a varied flow, a plant whose mirrors give 100 W/m2 less
// than the irradiance sensor reads, 0.2 degC outlet noise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/adjoint.hpp"
#include "estimator/estimator.hpp"
#include "vantra/vantra.hpp"

namespace {

struct Log {
    std::array<double, model::kParameters> P{};
    std::vector<estimator::LogRow> rows;
};

// Simulates the plant once and keeps the log for both benchmarks, so the simulation is not part of
// any timing after the first call.
const Log& hour_log() {
    static const Log log = [] {
        opt::Problem problem;
        char here[4096];
        if (::getcwd(here, sizeof here) == nullptr || ::chdir(VANTRA_EXAMPLE_DIR) != 0 ||
            !opt::start_up(problem) || ::chdir(here) != 0) {
            std::fprintf(stderr, "cannot load the example from %s\n", VANTRA_EXAMPLE_DIR);
            std::exit(1);
        }
        const engine::Field& field = problem.field;
        // The 20 minutes before the hour settle the plant from 160 degC.
        const int n = 80 * 4 + 1;
        // There is nothing measured to fit yet, so the outlets start as NAN; the fit object serves
        // purely as a simulator here, and evaluate writes the simulated outlets over them.
        std::vector<double> times(n), flows(n), outlets(n, NAN);
        std::vector<estimator::Bias> inputs(n);
        for (int r = 0; r < n; ++r) {
            times[r] = field.EXT[0] + 15.0 * r;
            // Swings between 0.0043 and 0.0073 with a period of about 52 minutes (2 pi * 500 s).
            flows[r] = 0.0058 + 0.0015 * std::sin(times[r] / 500.0);
            model::PVINT(times[r], field.NEXT, engine::kTableRows, model::kInputs, field.EXT,
                         inputs[r]);
        }
        engine::OutletFit plant(field.P, engine::StepSettings{}, times, inputs, flows, outlets);
        engine::FieldState x0;
        x0.fill(160.0);
        double J = 0.0;
        // The null pointers ask for no gradients, and J is not used. The bias of -100 applies to
        // the first input, the irradiance.
        plant.evaluate(x0, {-100.0, 0.0, 0.0}, J, nullptr, nullptr, nullptr, outlets);
        // A fixed seed gives the same noise on every run, so the counters can be compared between
        // runs.
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 0.2);
        Log out;
        out.P = field.P;
        // Row 80 is 80 * 15 = 1200 s in, the end of the settling. Rows 80 to 320 remain, 241 of
        // them over 3600 s. The irradiance is logged without the bias, which is what the estimate
        // has to find.
        for (int r = 80; r < n; ++r) {
            out.rows.push_back({times[r], flows[r], outlets[r] + noise(rng), inputs[r][0],
                                inputs[r][1], inputs[r][2]});
        }
        return out;
    }();
    return log;
}

void BM_Estimate(benchmark::State& state) {
    const Log& log = hour_log();
    estimator::EstimateSettings settings;
    // Minutes to seconds: 60 covers the whole log, 15 its length of 900 s.
    settings.window = static_cast<double>(state.range(0)) * 60.0;
    estimator::EstimateResult result;
    for (auto _ : state) {
        if (!estimator::estimate(log.P, log.rows, settings, result)) state.SkipWithError("failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["evaluations"] = result.evaluations;
    state.counters["iterations"] = result.iterations;
    // Comes from the last repetition and can be held against the -100 the plant was given.
    state.counters["bias"] = result.bias[0];
    state.counters["rms"] = result.rms;
}
BENCHMARK(BM_Estimate)->Arg(60)->Arg(15)->Unit(benchmark::kMillisecond);

// One cost and gradient of the hour: a forward and a reverse sweep.
void BM_OutletFitGradient(benchmark::State& state) {
    const Log& log = hour_log();
    std::vector<double> times, flows, outlets;
    std::vector<estimator::Bias> inputs;
    for (const estimator::LogRow& r : log.rows) {
        times.push_back(r.time);
        flows.push_back(r.flow);
        outlets.push_back(r.outlet);
        // The four vectors run in parallel: entry k of each comes from row k of the log.
        inputs.push_back({r.irradiance, r.ambient, r.inlet});
    }
    engine::OutletFit fit(log.P, engine::StepSettings{}, times, inputs, flows, outlets);
    engine::FieldState x0, gx;
    x0.fill(200.0);
    estimator::Bias gb;
    double J = 0.0;
    for (auto _ : state) {
        // Evaluates the same fixed point each time, a flat 200 degC and a bias of -50; nothing is
        // minimised, so the time is that of a single evaluation.
        fit.evaluate(x0, {-50.0, 0.0, 0.0}, J, &gx, &gb);
        benchmark::DoNotOptimize(J);
    }
    state.counters["steps"] = fit.steps();
}
BENCHMARK(BM_OutletFitGradient)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
