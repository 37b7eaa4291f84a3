#include "estimator/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/adjoint.hpp"
#include "files/warm_start.hpp"
#include "methods/lbfgsb.hpp"
#include "model/segment.hpp"

namespace estimator {

namespace {

constexpr int kTemps = engine::kTemps;
constexpr int kSeg = model::kSegments;
constexpr long kMostSteps = 43200;

}  // namespace

void read_log(const std::string& name, std::vector<LogRow>& rows) {
    const opt::FilePtr file = opt::open_existing(name);
    read_log(file.get(), name, rows);
}

bool parse_biases(const std::string& text, std::array<bool, model::kInputs>& biases) {
    static const char* const kNames[model::kInputs] = {"irradiance", "ambient", "inlet"};
    biases = {};
    if (text == "none") return true;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = text.find(',', at);
        const std::string name = text.substr(at, comma == std::string::npos ? comma : comma - at);
        int j = 0;
        while (j < model::kInputs && name != kNames[j]) ++j;
        if (j == model::kInputs || biases[j]) return false;
        biases[j] = true;
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

std::span<const LogRow> window_of(std::span<const LogRow> rows, double window) {
    if (rows.empty() || !(window > 0.0)) return rows;
    const double from = rows.back().time - window;
    const auto first = std::lower_bound(rows.begin(), rows.end(), from,
                                        [](const LogRow& r, double t) { return r.time < t; });
    return rows.subspan(static_cast<std::size_t>(first - rows.begin()));
}

namespace {

// The guess for the window's start: the loop settled under the first row's
// inputs and flow, from everything at the inlet temperature. Transport and
// heat transfer settle within minutes; half an hour is ample.
engine::FieldState settled_state(const std::array<double, model::kParameters>& Parr,
                                 const LogRow& row) {
    const model::Params P(Parr);
    const model::LoopTerms g = model::loop_terms(P);
    const model::TimeInputs in = {
        row.ambient, row.inlet,
        model::absorbed_power(P, model::sun_terms(row.time, P).f, row.irradiance)};
    const model::FlowTerms flow = model::flow_terms(row.flow, P, g);
    double y[engine::kZ];
    std::fill(y, y + engine::kZ, row.inlet);
    y[32] = 0.0;
    const auto rhs = [&](int, double, const double* x, double* d) {
        model::field_rates(in, flow, P, g, x, d);
    };
    double t = 0.0;
    for (int s = 0; s < 900; ++s) {
        double tend = t + 2.0;
        engine::RUNKUT(rhs, engine::kZ, y, t, tend);
    }
    engine::FieldState x{};
    std::copy(y, y + kTemps, x.begin());
    return x;
}

}  // namespace

bool estimate(const std::array<double, model::kParameters>& P, std::span<const LogRow> all,
              const EstimateSettings& settings, EstimateResult& result) {
    check_rows(all);
    const std::span<const LogRow> rows = window_of(all, settings.window);
    const std::size_t n = rows.size();
    if (n < 2) {
        throw std::invalid_argument("the window holds " + std::to_string(n) +
                                    (n == 1 ? " row" : " rows") + "; at least 2 are needed");
    }
    result = EstimateResult{};
    result.window_start = rows.front().time;
    result.window_end = rows.back().time;
    result.rows = static_cast<int>(n);

    std::vector<double> times(n), flows(n), outlets(n);
    std::vector<engine::OutletFit::Bias> inputs(n);
    for (std::size_t r = 0; r < n; ++r) {
        times[r] = rows[r].time;
        flows[r] = rows[r].flow;
        outlets[r] = rows[r].outlet;
        inputs[r] = {rows[r].irradiance, rows[r].ambient, rows[r].inlet};
        if (!std::isnan(outlets[r])) ++result.samples;
    }
    if (result.samples == 0) throw std::invalid_argument("no outlet measurement in the window");
    engine::StepSettings steps;  // the model's 2 s
    // The tape keeps 32 temperatures of 4 stages a step: bound its size.
    long step_total = 0;
    for (std::size_t r = 0; r + 1 < n; ++r) {
        step_total += engine::step_count(times[r + 1] - times[r], steps);
    }
    if (step_total > kMostSteps) {
        throw std::invalid_argument("the window takes " + std::to_string(step_total) +
                                    " integration steps; at most " + std::to_string(kMostSteps) +
                                    " (a day at 2 s) are taken: shorten it with --window");
    }
    engine::OutletFit fit(P, steps, times, inputs, flows, outlets);

    // Decision variables scaled to about 1 for a plausible change: the
    // start temperatures in 10 degC from the guess, the biases in 100 W/m2
    // or 10 degC.
    const engine::FieldState guess = settled_state(P, rows.front());
    constexpr double kTempScale = 10.0;
    constexpr Bias kBiasScale = {100.0, 10.0, 10.0};
    constexpr Bias kBiasLimit = {2000.0, 100.0, 100.0};
    std::vector<int> biased;
    for (int j = 0; j < model::kInputs; ++j) {
        if (settings.biases[j]) biased.push_back(j);
    }
    const std::size_t nz = kTemps + biased.size();
    std::vector<double> z(nz, 0.0), lower(nz), upper(nz), gz(nz);
    for (int i = 0; i < kTemps; ++i) {
        // Room to move, but not into temperatures where the explicit steps
        // stop being stable.
        lower[i] = (std::max(-100.0, guess[i] - 200.0) - guess[i]) / kTempScale;
        upper[i] = (std::min(600.0, guess[i] + 200.0) - guess[i]) / kTempScale;
    }
    for (std::size_t k = 0; k < biased.size(); ++k) {
        const int j = biased[k];
        lower[kTemps + k] = -kBiasLimit[j] / kBiasScale[j];
        upper[kTemps + k] = kBiasLimit[j] / kBiasScale[j];
    }
    const double wx = 1.0 / (settings.temperature_spread * settings.temperature_spread);
    engine::FieldState x0, gx;
    Bias b{}, gb{};
    // F = (sum of squared residuals + prior) / 2.
    const auto cost = [&](const std::vector<double>& zz, double& F, std::vector<double>& g) {
        for (int i = 0; i < kTemps; ++i) x0[i] = guess[i] + kTempScale * zz[i];
        b = {};
        for (std::size_t k = 0; k < biased.size(); ++k) {
            b[biased[k]] = kBiasScale[biased[k]] * zz[kTemps + k];
        }
        double J = 0.0;
        fit.evaluate(x0, b, J, &gx, &gb);
        ++result.evaluations;
        F = 0.5 * J;
        for (int i = 0; i < kTemps; ++i) {
            const double d = x0[i] - guess[i];
            F += 0.5 * wx * d * d;
            g[i] = kTempScale * (0.5 * gx[i] + wx * d);
        }
        for (std::size_t k = 0; k < biased.size(); ++k) {
            const int j = biased[k];
            const double wb = 1.0 / (settings.bias_spread[j] * settings.bias_spread[j]);
            F += 0.5 * wb * b[j] * b[j];
            g[kTemps + k] = kBiasScale[j] * (0.5 * gb[j] + wb * b[j]);
        }
        return std::isfinite(F);
    };

    // L-BFGS-B on the cost divided by its value where a run starts, so that
    // its first step, which knows no curvature yet, stays near. Late in a run
    // its memory can make it creep: a stop counts only when a fresh start
    // from there stops again within two iterations.
    // A memory of all the variables makes it full BFGS: half the evaluations
    // of a memory of 10 on an hour's log. Stopping at a relative decrease of
    // 2e-7 moves the biases by less than 0.01 W/m2 or degC.
    opt::BoxQuasiNewton::Settings method_settings;
    method_settings.memory = static_cast<int>(nz) + 1;
    method_settings.factr = 1e9;
    method_settings.pgtol = 1e-7;
    bool failed = false;
    bool fresh_stop = false;
    while (!failed && !fresh_stop) {
        double F = 0.0, scale = 0.0;  // scale: the cost where this run starts
        opt::BoxQuasiNewton method(lower, upper, method_settings);
        while (true) {
            const opt::BoxQuasiNewton::Ask ask = method.next(z, F, gz);
            if (ask == opt::BoxQuasiNewton::Ask::kEvaluate) {
                const bool finite = cost(z, F, gz);
                if (scale == 0.0) {
                    if (!finite) {
                        result.stop = "the cost of the starting point is not a finite number";
                        failed = true;
                        break;
                    }
                    scale = F > 0.0 ? F : 1.0;
                }
                if (!finite) {
                    // A trial step too far: a large cost sends the line search back.
                    F = 1e10 * scale;
                    std::fill(gz.begin(), gz.end(), 0.0);
                }
                F /= scale;
                for (double& g : gz) g /= scale;
                continue;
            }
            if (ask == opt::BoxQuasiNewton::Ask::kDone) {
                result.stop = method.task();
                if (result.stop.starts_with("ABNORMAL")) {
                    // The line search found nothing lower: the limit of the
                    // arithmetic, or a memory gone stale, which a fresh start
                    // tells apart.
                    result.stop = "CONVERGENCE: NO LOWER COST ALONG THE SEARCH DIRECTION";
                } else if (!result.stop.starts_with("CONVERGENCE")) {
                    failed = true;
                }
                fresh_stop = method.iterations() <= 2;
                break;
            }
            if (++result.iterations >= settings.max_iterations) {
                result.stop =
                    "iteration limit of " + std::to_string(settings.max_iterations) + " reached";
                failed = true;
                break;
            }
        }
    }

    // The temperatures and biases of the point reached, and its state at
    // the last row.
    for (int i = 0; i < kTemps; ++i) x0[i] = guess[i] + kTempScale * z[i];
    b = {};
    for (std::size_t k = 0; k < biased.size(); ++k) {
        b[biased[k]] = kBiasScale[biased[k]] * z[kTemps + k];
    }
    double J = 0.0;
    fit.evaluate(x0, b, J, nullptr, nullptr, &result.temps);
    result.start = x0;
    result.bias = b;
    result.rms = std::sqrt(J / result.samples);
    if (!failed && !std::isfinite(J)) {
        result.stop = "the cost is not a finite number";
        failed = true;
    }
    // The cost sees only measured outlets: a model that blows up after the
    // last of them leaves it finite and the state of now not. No front end
    // may hand such a state on.
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!failed && !(std::all_of(result.temps.begin(), result.temps.end(), finite) &&
                     std::all_of(result.bias.begin(), result.bias.end(), finite))) {
        result.stop = "the state at the last row is not a finite number";
        failed = true;
    }
    return !failed;
}

std::string state_text(const EstimateResult& result) {
    std::string out;
    char text[32];
    for (int i = 0; i < kTemps; ++i) {
        std::snprintf(text, sizeof text, "%.10g", result.temps[i]);
        out += text;
        out += (i % kSeg == kSeg - 1) ? '\n' : ' ';
    }
    for (int j = 0; j < model::kInputs; ++j) {
        std::snprintf(text, sizeof text, "%.10g", result.bias[j]);
        out += text;
        out += j + 1 < model::kInputs ? ' ' : '\n';
    }
    return out;
}

}  // namespace estimator
