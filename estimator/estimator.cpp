#include "estimator/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/adjoint.hpp"
#include "model/segment.hpp"
#include "optimizer/lbfgsb.hpp"

namespace estimator {

namespace {

constexpr int kTemps = engine::kTemps;
constexpr int kSeg = model::kSegments;

std::string shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

}  // namespace

// What is wrong with a row after `previous` (null for the first); empty
// when nothing is.
std::string row_fault(const LogRow& row, const LogRow* previous) {
    const struct {
        double value;
        const char* what;
    } entries[] = {{row.time, "the time"},
                   {row.flow, "the flow"},
                   {row.irradiance, "the irradiance"},
                   {row.ambient, "the ambient temperature"},
                   {row.inlet, "the inlet temperature"}};
    for (const auto& e : entries) {
        if (std::isnan(e.value)) return std::string(e.what) + " is nan; only the outlet may be";
        if (!std::isfinite(e.value)) {
            return std::string(e.what) + " is not finite (" + shown(e.value) + ")";
        }
    }
    if (std::isinf(row.outlet))
        return "the outlet temperature is not finite (" + shown(row.outlet) + ")";
    if (!(row.flow > 0.0)) return "the flow is not positive (" + shown(row.flow) + ")";
    if (previous && !(row.time > previous->time)) {
        return "the time (" + shown(row.time) + ") is not after the one before it (" +
               shown(previous->time) + ")";
    }
    return {};
}

void check_rows(std::span<const LogRow> rows) {
    if (rows.size() < 2) {
        throw std::invalid_argument(std::to_string(rows.size()) +
                                    (rows.size() == 1 ? " row" : " rows") +
                                    "; at least 2 are needed");
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string fault = row_fault(rows[r], r > 0 ? &rows[r - 1] : nullptr);
        if (!fault.empty())
            throw std::invalid_argument("row " + std::to_string(r + 1) + ": " + fault);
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
        double F = 0.0, scale = 0.0;
        if (!cost(z, scale, gz) || !(scale > 0.0)) {
            result.stop = "the cost of the starting point is not a finite number";
            failed = true;
            break;
        }
        opt::BoxQuasiNewton method(lower, upper, method_settings);
        while (true) {
            const opt::BoxQuasiNewton::Ask ask = method.next(z, F, gz);
            if (ask == opt::BoxQuasiNewton::Ask::kEvaluate) {
                if (!cost(z, F, gz)) {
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
                // The line search found nothing lower: the limit of the arithmetic.
                const bool flat = result.stop.starts_with("ABNORMAL");
                if (!flat && !result.stop.starts_with("CONVERGENCE")) failed = true;
                fresh_stop = method.iterations() <= 2;
                if (flat) {
                    result.stop = "CONVERGENCE: NO LOWER COST ALONG THE SEARCH DIRECTION";
                    fresh_stop = true;
                }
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
