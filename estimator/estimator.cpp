#include "estimator/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "engine/adjoint.hpp"
#include "files/fatal_error.hpp"
#include "files/reader.hpp"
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

namespace {

// Cholesky factor of a symmetric positive definite n x n matrix (row by
// row, lower triangle written); false when it is not.
bool cholesky(std::vector<double>& A, int n) {
    for (int j = 0; j < n; ++j) {
        double d = A[j * n + j];
        for (int k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
        if (!(d > 0.0)) return false;
        d = std::sqrt(d);
        A[j * n + j] = d;
        for (int i = j + 1; i < n; ++i) {
            double v = A[i * n + j];
            for (int k = 0; k < j; ++k) v -= A[i * n + k] * A[j * n + k];
            A[i * n + j] = v / d;
        }
    }
    return true;
}

// Solves L L^T x = b in place with the factor of cholesky().
void cholesky_solve(const std::vector<double>& L, int n, double* b) {
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < i; ++k) b[i] -= L[i * n + k] * b[k];
        b[i] /= L[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        for (int k = i + 1; k < n; ++k) b[i] -= L[k * n + i] * b[k];
        b[i] /= L[i * n + i];
    }
}

// The inverse of the part of a symmetric matrix on `on` (others left 0);
// false when that part is not positive definite.
bool inverse_on(const Information& H, const std::array<bool, kSlow>& on, Information& out) {
    int idx[kSlow], n = 0;
    for (int i = 0; i < kSlow; ++i)
        if (on[i]) idx[n++] = i;
    out = {};
    std::vector<double> A(static_cast<std::size_t>(n * n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A[i * n + j] = H[idx[i] * kSlow + idx[j]];
    if (!cholesky(A, n)) return false;
    for (int j = 0; j < n; ++j) {
        double e[kSlow] = {};
        e[j] = 1.0;
        cholesky_solve(A, n, e);
        for (int i = 0; i < n; ++i) out[idx[i] * kSlow + idx[j]] = e[i];
    }
    return true;
}

// The prior's information at a window that starts at `start`: its arrival,
// decayed over the time its start moved, and the share of its window's rows
// before `start` (rows both windows hold count once), decayed over the time
// since its last row.
Information arrival_at(const Prior& prior, double start, double memory_time) {
    const double span = prior.time - prior.start_time;
    const double share = span > 0.0 ? std::clamp((start - prior.start_time) / span, 0.0, 1.0) : 1.0;
    const double old = std::exp(-std::max(0.0, start - prior.start_time) / memory_time);
    const double recent = std::exp(-std::max(0.0, start - prior.time) / memory_time);
    Information H{};
    for (int i = 0; i < kSlow * kSlow; ++i) {
        H[i] = prior.arrival[i] * old + share * prior.data[i] * recent;
    }
    return H;
}

// Whether every temperature is a finite number.
bool finite_temps(const engine::FieldState& x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

double heat_transfer_shift(const Parameters& P, double factor) {
    constexpr double T = kFactorTemperature;
    const double poly =
        (((P[6] - P[7] * T) + P[8] * (T * T)) - P[9] * (T * T * T)) + P[10] * ((T * T) * (T * T));
    return (factor - 1.0) * poly;
}

Parameters scaled_parameters(const Parameters& P, double factor) {
    Parameters out = P;
    out[6] = P[6] + heat_transfer_shift(P, factor);
    return out;
}

std::string parameter_text(const Parameters& P) {
    std::string out;
    for (double v : P) {
        char text[40];
        // The shortest text that reads back as v, with a point as pv.txt has.
        std::snprintf(text, sizeof text, "%.17g", v);
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(text, sizeof text, "%.*g", digits, v);
            if (std::strtod(text, nullptr) == v) break;
        }
        std::string t = text;
        if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
        out += t + "\n";
    }
    return out;
}

engine::FieldState carry(const Parameters& P, const engine::FieldState& temps, const Bias& bias,
                         double from, std::span<const LogRow> rows, double to) {
    // The span from `from` on, under the flow in force then.
    std::vector<double> times, flows, outlets;
    std::vector<engine::OutletFit::Bias> inputs;
    const LogRow* at = nullptr;  // the row in force at `from`
    for (const auto& r : rows) {
        if (r.time <= from) at = &r;
    }
    auto push = [&](double t, const LogRow& r) {
        times.push_back(t);
        flows.push_back(r.flow);
        outlets.push_back(std::nan(""));
        inputs.push_back({r.irradiance, r.ambient, r.inlet});
    };
    if (at) {
        push(from, *at);
    } else if (!rows.empty()) {
        push(from, rows.front());
    } else {
        return temps;
    }
    for (const auto& r : rows) {
        if (r.time > from && r.time <= to) push(r.time, r);
    }
    if (times.back() < to) {
        const LogRow last{
            0.0, flows.back(), 0.0, inputs.back()[0], inputs.back()[1], inputs.back()[2]};
        push(to, last);
    }
    if (times.size() < 2) return temps;
    engine::OutletFit model(P, engine::StepSettings{}, times, inputs, flows, outlets);
    engine::FieldState out = temps;
    double J = 0.0;
    model.evaluate(temps, bias, J, nullptr, nullptr, &out);
    return out;
}

namespace {

// One fit of the window: the temperatures at its first row and the slow
// quantities marked in `fitted` (the others held at `center`), against
// the weak prior about `guess` and `center` and the arrival information.
struct FitProblem {
    engine::OutletFit& fit;
    engine::FieldState guess;
    double temperature_spread;
    std::array<double, kSlow> center;  // the slow quantities' prior values
    std::array<double, kSlow> spread;  // and weak spreads
    std::array<bool, kSlow> fitted;
    Information arrival;  // on the fitted ones
    std::array<double, kSlow> low, high;
    double shift_per_factor;  // what P(7) moves by for a factor 1 higher
};

// Scales of a plausible change, for the variables of the minimisation.
constexpr double kTempScale = 10.0;
constexpr std::array<double, kSlow> kSlowScale = {100.0, 10.0, 10.0, 0.01};

constexpr double kLeastNoise = 0.1;  // degC
constexpr std::array<double, kSlow> kAnchor = {0.0, 0.0, 0.0, 1.0};

struct FitOutcome {
    bool failed = false;
    std::string stop;
    int iterations = 0, evaluations = 0;
    engine::FieldState x0{};
    std::array<double, kSlow> theta{};
};

FitOutcome run_fit(const FitProblem& p, int max_iterations) {
    FitOutcome o;
    std::vector<int> active;
    for (int j = 0; j < kSlow; ++j) {
        if (p.fitted[j]) active.push_back(j);
    }
    const std::size_t nz = kTemps + active.size();
    std::vector<double> z(nz, 0.0), lower(nz), upper(nz), gz(nz);
    for (int i = 0; i < kTemps; ++i) {
        // Room to move, but not into temperatures where the explicit steps
        // stop being stable.
        lower[i] = (std::max(-100.0, p.guess[i] - 200.0) - p.guess[i]) / kTempScale;
        upper[i] = (std::min(600.0, p.guess[i] + 200.0) - p.guess[i]) / kTempScale;
    }
    for (std::size_t k = 0; k < active.size(); ++k) {
        const int j = active[k];
        lower[kTemps + k] = (p.low[j] - p.center[j]) / kSlowScale[j];
        upper[kTemps + k] = (p.high[j] - p.center[j]) / kSlowScale[j];
    }
    const double wx = 1.0 / (p.temperature_spread * p.temperature_spread);
    engine::FieldState x0, gx;
    std::array<double, kSlow> theta{}, gtheta{};
    const auto unpack = [&](const std::vector<double>& zz) {
        for (int i = 0; i < kTemps; ++i) x0[i] = p.guess[i] + kTempScale * zz[i];
        theta = p.center;
        for (std::size_t k = 0; k < active.size(); ++k) {
            theta[active[k]] += kSlowScale[active[k]] * zz[kTemps + k];
        }
    };
    // F = (sum of squared residuals + prior) / 2.
    const auto cost = [&](const std::vector<double>& zz, double& F, std::vector<double>& g) {
        unpack(zz);
        double J = 0.0;
        Bias gb{};
        double gshift = 0.0;
        p.fit.evaluate(x0, {theta[0], theta[1], theta[2]},
                       p.shift_per_factor * (theta[kHeatTransfer] - 1.0), J, &gx, &gb,
                       p.fitted[kHeatTransfer] ? &gshift : nullptr);
        ++o.evaluations;
        gtheta = {0.5 * gb[0], 0.5 * gb[1], 0.5 * gb[2], 0.5 * gshift * p.shift_per_factor};
        F = 0.5 * J;
        for (int i = 0; i < kTemps; ++i) {
            const double d = x0[i] - p.guess[i];
            F += 0.5 * wx * d * d;
            g[i] = kTempScale * (0.5 * gx[i] + wx * d);
        }
        for (const int j : active) {
            // About the prior's values as sure as the prior was, and about
            // pv.txt's (no bias, a factor of 1) only as far as the prior is
            // less sure than the weak spread: a chain of estimates must not
            // take that weight again each time.
            const double aj = theta[j] - kAnchor[j];
            const double dj = theta[j] - p.center[j];
            const double wa =
                std::max(0.0, 1.0 / (p.spread[j] * p.spread[j]) - p.arrival[j * kSlow + j]);
            double h = 0.0;
            for (const int i : active) h += p.arrival[j * kSlow + i] * (theta[i] - p.center[i]);
            F += 0.5 * (wa * aj * aj + dj * h);
            gtheta[j] += wa * aj + h;
        }
        for (std::size_t k = 0; k < active.size(); ++k) {
            g[kTemps + k] = kSlowScale[active[k]] * gtheta[active[k]];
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
    bool fresh_stop = false;
    while (!o.failed && !fresh_stop) {
        double F = 0.0, scale = 0.0;  // scale: the cost where this run starts
        opt::BoxQuasiNewton method(lower, upper, method_settings);
        while (true) {
            const opt::BoxQuasiNewton::Ask ask = method.next(z, F, gz);
            if (ask == opt::BoxQuasiNewton::Ask::kEvaluate) {
                const bool finite = cost(z, F, gz);
                if (scale == 0.0) {
                    if (!finite) {
                        o.stop = "the cost of the starting point is not a finite number";
                        o.failed = true;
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
                o.stop = method.task();
                if (o.stop.starts_with("ABNORMAL")) {
                    // The line search found nothing lower: the limit of the
                    // arithmetic, or a memory gone stale, which a fresh start
                    // tells apart.
                    o.stop = "CONVERGENCE: NO LOWER COST ALONG THE SEARCH DIRECTION";
                } else if (!o.stop.starts_with("CONVERGENCE")) {
                    o.failed = true;
                }
                fresh_stop = method.iterations() <= 2;
                break;
            }
            if (++o.iterations >= max_iterations) {
                o.stop = "iteration limit of " + std::to_string(max_iterations) + " reached";
                o.failed = true;
                break;
            }
        }
    }
    unpack(z);
    o.x0 = x0;
    o.theta = theta;
    return o;
}

// What the window's outlets tell of the fitted slow quantities once the
// start temperatures are free (within their spread): the Gauss-Newton
// information J^T J, with J the outlets' sensitivities by forward
// differences, reduced to the slow quantities (a Schur complement).
Information data_information(engine::OutletFit& fit, double shift_per_factor,
                             const engine::FieldState& x0, const std::array<double, kSlow>& theta,
                             const std::array<bool, kSlow>& fitted, double temperature_spread,
                             std::span<const double> measured) {
    std::vector<int> active;
    for (int j = 0; j < kSlow; ++j) {
        if (fitted[j]) active.push_back(j);
    }
    const int m = static_cast<int>(active.size());
    const int nv = kTemps + m;
    const std::size_t rows = measured.size();
    std::vector<double> base(rows), moved(rows);
    std::vector<double> jac(static_cast<std::size_t>(nv) * rows);
    double J = 0.0;
    const auto simulate = [&](const engine::FieldState& x, const std::array<double, kSlow>& t,
                              std::vector<double>& out) {
        fit.evaluate(x, {t[0], t[1], t[2]}, shift_per_factor * (t[kHeatTransfer] - 1.0), J, nullptr,
                     nullptr, nullptr, nullptr, out);
    };
    simulate(x0, theta, base);
    constexpr std::array<double, kSlow> kStep = {0.1, 0.01, 0.01, 1e-4};
    for (int v = 0; v < nv; ++v) {
        engine::FieldState x = x0;
        std::array<double, kSlow> t = theta;
        double h = 0.01;
        if (v < kTemps) {
            x[v] += h;
        } else {
            h = kStep[active[v - kTemps]];
            t[active[v - kTemps]] += h;
        }
        simulate(x, t, moved);
        for (std::size_t r = 0; r < rows; ++r) {
            jac[v * rows + r] = std::isnan(measured[r]) ? 0.0 : (moved[r] - base[r]) / h;
        }
    }
    std::vector<double> G(static_cast<std::size_t>(nv * nv));
    for (int a = 0; a < nv; ++a) {
        for (int b = 0; b <= a; ++b) {
            double sum = 0.0;
            for (std::size_t r = 0; r < rows; ++r) sum += jac[a * rows + r] * jac[b * rows + r];
            G[a * nv + b] = G[b * nv + a] = sum;
        }
    }
    Information out{};
    if (m == 0) return out;
    std::vector<double> Gxx(kTemps * kTemps);
    for (int a = 0; a < kTemps; ++a)
        for (int b = 0; b < kTemps; ++b) Gxx[a * kTemps + b] = G[a * nv + b];
    const double wx = 1.0 / (temperature_spread * temperature_spread);
    for (int a = 0; a < kTemps; ++a) Gxx[a * kTemps + a] += wx;
    if (!cholesky(Gxx, kTemps)) return out;
    for (int c = 0; c < m; ++c) {
        double col[kTemps];
        for (int a = 0; a < kTemps; ++a) col[a] = G[a * nv + kTemps + c];
        cholesky_solve(Gxx, kTemps, col);
        for (int d = 0; d < m; ++d) {
            double s = G[(kTemps + d) * nv + kTemps + c];
            for (int a = 0; a < kTemps; ++a) s -= G[(kTemps + d) * nv + a] * col[a];
            out[active[d] * kSlow + active[c]] = s;
        }
    }
    // Symmetric to the rounding.
    for (int i = 0; i < kSlow; ++i)
        for (int j = 0; j < i; ++j)
            out[i * kSlow + j] = out[j * kSlow + i] =
                0.5 * (out[i * kSlow + j] + out[j * kSlow + i]);
    return out;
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

    // The slow quantities: their prior values, which are fitted, the
    // information the prior brings.
    const Prior* prior = settings.prior;
    FitProblem problem{fit,
                       {},
                       settings.temperature_spread,
                       {0.0, 0.0, 0.0, 1.0},
                       {},
                       {},
                       {},
                       {-kMostBias[0], -kMostBias[1], -kMostBias[2], settings.factor_low},
                       {kMostBias[0], kMostBias[1], kMostBias[2], settings.factor_high},
                       heat_transfer_shift(P, 2.0)};
    for (int j = 0; j < model::kInputs; ++j) problem.spread[j] = settings.bias_spread[j];
    problem.spread[kHeatTransfer] = settings.factor_spread;
    for (int j = 0; j < model::kInputs; ++j) problem.fitted[j] = settings.biases[j];
    problem.fitted[kHeatTransfer] = settings.heat_transfer;
    if (prior) {
        for (int j = 0; j < model::kInputs; ++j) problem.center[j] = prior->bias[j];
        problem.center[kHeatTransfer] =
            std::clamp(prior->heat_transfer, settings.factor_low, settings.factor_high);
        problem.arrival = arrival_at(*prior, result.window_start, settings.memory_time);
        for (int j = 0; j < model::kInputs; ++j) {
            problem.fitted[j] = problem.fitted[j] || knows(*prior, j);
        }
    }
    for (int j = 0; j < model::kInputs; ++j) result.estimated[j] = problem.fitted[j];
    // Only the fitted ones weigh.
    for (int i = 0; i < kSlow; ++i) {
        for (int j = 0; j < kSlow; ++j) {
            if (!problem.fitted[i] || !problem.fitted[j]) problem.arrival[i * kSlow + j] = 0.0;
        }
    }

    // The start guess: the prior carried to the window's first row, from
    // its state at its window's end or, when that is later, at its start;
    // else the loop settled under the first row.
    engine::FieldState guess{};
    if (prior) {
        const Parameters Pk = scaled_parameters(P, prior->heat_transfer);
        const double from_time =
            prior->time <= result.window_start ? prior->time : prior->start_time;
        const engine::FieldState& from =
            prior->time <= result.window_start ? prior->temps : prior->start;
        // The longest span without rows between the prior and the window.
        double gap = 0.0, last = from_time;
        for (const LogRow& r : all) {
            if (r.time <= from_time) continue;
            if (r.time > result.window_start) break;
            gap = std::max(gap, r.time - last);
            last = r.time;
        }
        if (from_time <= result.window_start && from_time >= all.front().time &&
            gap <= settings.carried_gap) {
            guess = carry(Pk, from, prior->bias, from_time, all, result.window_start);
            result.start_carried = finite_temps(guess);
        }
    }
    if (result.start_carried) {
        problem.temperature_spread = settings.carried_spread;
    } else {
        guess = settled_state(scaled_parameters(P, problem.center[kHeatTransfer]), rows.front());
    }
    FitProblem fixed = problem;
    fixed.guess = guess;
    if (fixed.fitted[kHeatTransfer] && !result.start_carried) {
        // The weak prior holds the start temperatures near a settled loop,
        // which the window's loop need not be; the factor would bend to make
        // up for it. First the start with the factor held, then the factor
        // about that start.
        FitProblem held = fixed;
        held.fitted[kHeatTransfer] = false;
        const FitOutcome start = run_fit(held, settings.max_iterations);
        result.iterations += start.iterations;
        result.evaluations += start.evaluations;
        if (!start.failed) fixed.guess = start.x0;
    }
    FitOutcome o = run_fit(fixed, settings.max_iterations);
    result.iterations += o.iterations;
    result.evaluations += o.evaluations;

    Information data{};
    if (!o.failed) {
        data = data_information(fit, problem.shift_per_factor, o.x0, o.theta, problem.fitted,
                                problem.temperature_spread, outlets);
    }
    if (!o.failed && problem.fitted[kHeatTransfer]) {
        // The factor's spread from the information the log and the prior's
        // rows give it (not the weak prior), at the noise the residuals show
        // but at least a sensor's: a short window fits its noise too.
        double J = 0.0;
        fit.evaluate(o.x0, {o.theta[0], o.theta[1], o.theta[2]},
                     heat_transfer_shift(P, o.theta[kHeatTransfer]), J, nullptr, nullptr, nullptr);
        const double noise = std::max(kLeastNoise, std::sqrt(J / result.samples));
        Information H{}, C{};
        for (int i = 0; i < kSlow * kSlow; ++i) H[i] = data[i] + problem.arrival[i];
        const std::array<bool, kSlow> on = problem.fitted;
        const bool invertible = inverse_on(H, on, C);
        result.heat_transfer_spread =
            invertible ? noise * std::sqrt(C[kHeatTransfer * kSlow + kHeatTransfer])
                       : std::numeric_limits<double>::infinity();
        const double moved = std::fabs(o.theta[kHeatTransfer] - problem.center[kHeatTransfer]);
        result.factor_identified = result.heat_transfer_spread <= settings.identified_spread ||
                                   moved >= settings.told_apart * result.heat_transfer_spread;
        if (!result.factor_identified && settings.keep_unidentified_factor) {
            // The log cannot tell it: the prior's stands, the rest fitted with it.
            FitProblem again = fixed;
            again.fitted[kHeatTransfer] = false;
            for (int i = 0; i < kSlow; ++i) {
                again.arrival[kHeatTransfer * kSlow + i] =
                    again.arrival[i * kSlow + kHeatTransfer] = 0.0;
            }
            o = run_fit(again, settings.max_iterations);
            result.iterations += o.iterations;
            result.evaluations += o.evaluations;
            if (!o.failed) {
                data = data_information(fit, problem.shift_per_factor, o.x0, o.theta, again.fitted,
                                        problem.temperature_spread, outlets);
            }
        }
    }
    result.stop = o.stop;
    bool failed = o.failed;

    // The temperatures and biases of the point reached, and its state at
    // the last row.
    double J = 0.0;
    const Bias b = {o.theta[0], o.theta[1], o.theta[2]};
    fit.evaluate(o.x0, b, heat_transfer_shift(P, o.theta[kHeatTransfer]), J, nullptr, nullptr,
                 nullptr, &result.temps);
    result.start = o.x0;
    result.bias = b;
    result.heat_transfer = o.theta[kHeatTransfer];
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

    // The memory: what this window adds to what came before it. The arrival
    // keeps what the prior knew of quantities not fitted this time.
    Prior& mem = result.memory;
    mem.time = result.window_end;
    mem.temps = result.temps;
    mem.start_time = result.window_start;
    mem.start = result.start;
    mem.bias = result.bias;
    mem.heat_transfer = result.heat_transfer;
    mem.data = data;
    if (prior) {
        Information all_arrival = arrival_at(*prior, result.window_start, settings.memory_time);
        mem.arrival = all_arrival;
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
