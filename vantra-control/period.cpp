#include "vantra-control/period.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "files/fatal_error.hpp"
#include "files/replace_file.hpp"
#include "files/settings.hpp"
#include "files/start_up.hpp"
#include "methods/exact.hpp"
#include "model/segment.hpp"
#include "vantra-control/text.hpp"

namespace control {

namespace {

// The weak prior of the heat-transfer factor about pv.txt's: in steady
// closed-loop operation a window of minutes cannot tell the factor from the
// irradiance bias, so it moves only as far as windows with a change in them
// (clouds, flow steps) show.
constexpr double kFactorSpread = 0.05;

// The plan's relative decrease test, in units of the machine epsilon. On
// the in-process hour of bench_control.cpp, 1e10 against vantra --exact's
// 1e7 took a plan from 27 to 8 evaluations, mean |outlet - 220| 0.810 degC
// against 0.811: the plan of the next period goes on from it. Since the
// test is relative to the cost in force rather than to the plan's starting
// cost, 3e10 keeps that (7.7 evaluations a plan, 0.810 degC; 1e10 took 9.2).
constexpr double kPlanFactr = 3e10;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void shift_times(Estimate& e, double by) {
    e.time += by;
    e.fitted_at += by;  // NaN, not known, stays so
    e.seen += by;
    if (e.memory) {
        e.memory->time += by;
        e.memory->start_time += by;
    }
}

Estimate carry_forward(const Parameters& P, const Estimate& from,
                       std::span<const estimator::LogRow> rows, double to) {
    // Further than a plan looks ahead the model alone would be guessing, and
    // a clock that jumped far would have it step for hours and gigabytes.
    if (!(to - from.time <= kHorizon)) {
        Estimate none = from;
        none.temps.fill(std::nan(""));
        none.time = to;
        return none;
    }
    Estimate out = from;
    out.temps = estimator::carry(estimator::scaled_parameters(P, from.heat_transfer), from.temps,
                                 from.bias, from.time, rows, to);
    if (!rows.empty()) out.time = std::max(from.time, to);
    return out;
}

namespace {

// Start-up's messages of a plan: an input error ends it, warnings are of no
// interest (a table short of the horizon holds its last row, as wanted).
class PlanMessages final : public opt::StartUpMessages {
  public:
    void input_error(const std::string& text, const std::string& detail) override {
        throw std::runtime_error(detail.empty() ? text : detail);
    }
    void warning(const std::string&) override {}
};

struct Cancelled {};

// A memory older than this is not read back: the loop may have changed.
constexpr double kOldestMemory = 2.0 * 3600.0;

// Sets a memory file that is no memory aside as "<path>.rejected", for the
// engineer and so that it is met (and said) once; what to say.
std::string set_aside(const std::string& path, const std::string& why) {
    const std::string aside = path + ".rejected";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return why + ": not used; cannot set it aside as " + aside + ": " + std::strerror(errno);
    }
    return why + ": not used, set aside as " + aside;
}

// The memory in `path` when there is one of the last two hours. What is
// there but no memory (not a regular file of a prior's form, a prior no
// fit gives) is set aside, `note` saying so.
bool read_memory(const std::string& path, double now, estimator::Prior& prior, std::string& note) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) return false;
    try {
        estimator::read_prior(path, prior);
    } catch (const report::FatalError& e) {
        note = set_aside(path, e.what());
        return false;
    }
    // One from after now is from before the clock went back.
    return prior.time <= now && now - prior.time <= kOldestMemory;
}

// Replaces the memory file; what stands there that is no regular file (a
// folder, a FIFO, a device, which would be written into) goes aside first.
// `written`: "" or why it was not (the loop says it once, and when it clears).
void write_memory(const std::string& path, const estimator::Prior& prior, std::string& note,
                  std::optional<std::string>& written) {
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        note = set_aside(path, path + ": not a regular file");
    }
    try {
        report::replace_file(path, estimator::prior_text(prior));
        written = "";
    } catch (const report::FatalError& e) {
        written = e.what();
    }
}

bool finite_state(const Estimate& e) {
    for (double v : e.temps)
        if (!std::isfinite(v)) return false;
    for (double v : e.bias)
        if (!std::isfinite(v)) return false;
    return true;
}

enum class Fit { used, failed, missed };

// The fit of the window under `prior` (null: none): used, or failed or
// missing the outlet by too much, with why in `why` ("failed: ...").
Fit fit_window(const PeriodInput& in, std::span<const estimator::LogRow> all,
               const estimator::Prior* prior, estimator::EstimateResult& result, std::string& why) {
    estimator::EstimateSettings s;
    s.window = in.window;
    s.biases = {in.bias_irradiance, false, false};
    s.prior = prior;
    // The factor only beside the irradiance bias, which it would otherwise
    // stand in for.
    s.heat_transfer =
        in.fit_factors && (in.bias_irradiance || (prior && estimator::knows(*prior, 0)));
    s.keep_unidentified_factor = false;
    s.factor_spread = kFactorSpread;
    // All rows: the prior is carried over those before the window.
    if (!estimator::estimate(in.P, all, s, result)) {
        why = "failed: " + result.stop;
        return Fit::failed;
    }
    if (!finite_state({0.0, result.temps, result.bias, 1.0, std::nullopt})) {
        why = "gave a temperature that is not finite";
        return Fit::failed;
    }
    if (!(result.rms <= kMostFitRms)) {
        why =
            printed("misses the outlet by %.1f degC RMS (more than %.0f)", result.rms, kMostFitRms);
        return Fit::missed;
    }
    return Fit::used;
}

}  // namespace

void compute_period(const PeriodInput& in, PeriodOutput& out, const std::atomic<bool>& cancel) {
    out = PeriodOutput{};
    const auto started = std::chrono::steady_clock::now();

    // The estimate: the fit of the window, else the last estimate carried
    // forward to the window's end.
    const std::span<const estimator::LogRow> all(in.rows);
    const std::span<const estimator::LogRow> window = estimator::window_of(all, in.window);
    // This period's: a fit of outlets measured under the last estimate, not
    // used (a window without outlets contradicts nothing).
    int misses = 0;
    try {
        if (window.size() < 2) {
            throw std::invalid_argument("the window holds " + std::to_string(window.size()) +
                                        (window.size() == 1 ? " row" : " rows"));
        }
        // Refitted, the rows of the last fit would count twice in its
        // memory, and a fit of nothing new is no news of the loop.
        if (in.previous && window.back().time <= in.previous->seen) {
            out.no_new_rows = true;
            throw std::invalid_argument("the window holds no row after " +
                                        shown(in.previous->seen) + " s, the last estimate's");
        }
        // Moving-horizon: the last estimate's memory is the prior of this
        // one, so that a short window, a gap or a window without outlets
        // moves the biases and the factor only as far as its rows show.
        const estimator::Prior* prior =
            in.previous && in.previous->memory ? &*in.previous->memory : nullptr;
        estimator::Prior kept;
        const bool from_file = !prior && read_memory(in.memory_file, in.now, kept, out.memory_note);
        if (from_file) prior = &kept;
        auto result = std::make_unique<estimator::EstimateResult>();
        std::string why;
        Fit fit = fit_window(in, all, prior, *result, why);
        // A memory the fits keep failing with, when the window fits without
        // it, is wrong: one read back would be read every period until it is
        // two hours old, one carried on would hold off every estimate.
        const bool keeps_missing =
            from_file || (in.previous && in.previous->misses + 1 >= kMissesBeforeFresh);
        if (fit != Fit::used && prior && keeps_missing) {
            auto without = std::make_unique<estimator::EstimateResult>();
            std::string without_why;
            if (fit_window(in, all, nullptr, *without, without_why) == Fit::used) {
                const std::string what =
                    "the fit with this memory " + why +
                    (from_file ? "" : printed(", %d periods in a row", in.previous->misses + 1)) +
                    ", without it not";
                if (from_file || ::access(in.memory_file.c_str(), F_OK) == 0) {
                    out.memory_note = set_aside(in.memory_file, in.memory_file + ": " + what);
                } else {
                    out.memory_note = "the estimate's memory: " + what + ": not used";
                }
                result = std::move(without);
                fit = Fit::used;
            }
        }
        if (fit == Fit::used) {
            out.fitted = true;
            out.rms = result->rms;
            Estimate e{window.back().time, result->temps, result->bias, result->heat_transfer,
                       result->memory};
            e.fitted_at = e.seen = window.back().time;
            out.state = e;
            write_memory(in.memory_file, result->memory, out.memory_note, out.memory_written);
        } else {
            if (fit == Fit::missed) out.rms = result->rms;
            out.fit_note = "the fit " + why + (fit == Fit::missed ? ": not used" : "");
            const bool measured = std::any_of(window.begin(), window.end(),
                                              [](const auto& r) { return !std::isnan(r.outlet); });
            if (in.previous && measured) ++misses;
        }
    } catch (const std::exception& e) {
        out.fit_note = std::string("no fit: ") + e.what();
    }
    // An estimate from before the rows in memory (a long outage) is too old
    // to carry: the model alone would be guessing for that long. So is one
    // whose fit the outlet measured since has kept contradicting.
    if (!out.fitted && in.previous && !all.empty() && in.previous->time >= all.front().time) {
        if (in.previous->misses + misses > 0 &&
            all.back().time - in.previous->fitted_at > kLongestCarried) {
            out.fit_note += "; the state fitted at " + shown(in.previous->fitted_at) +
                            " s is not carried forward further than " + shown(kLongestCarried) +
                            " s";
        } else {
            Estimate e = carry_forward(in.P, *in.previous, all, all.back().time);
            e.seen = std::max(all.back().time, in.previous->seen);
            e.misses = in.previous->misses + misses;
            if (finite_state(e)) {
                out.state = e;
                out.carried = true;
            }
        }
    }
    if (out.state && in.now + in.lead > out.state->time) {
        const Estimate e = carry_forward(in.P, *out.state, all, in.now + in.lead);
        if (finite_state(e)) {
            out.state = e;
        } else {
            out.fit_note = "the state at " + shown(out.state->time) + " s cannot be carried to " +
                           shown(in.now + in.lead) + " s";
            out.state.reset();
        }
    }
    out.estimate_seconds = seconds_since(started);
    if (!out.state) {
        out.plan_note = "no estimate";
        return;
    }

    // The plan from the estimate's time, warm-started from the last plan.
    const auto plan_started = std::chrono::steady_clock::now();
    try {
        auto problem = std::make_unique<opt::Problem>();
        problem->field.P = estimator::scaled_parameters(in.P, out.state->heat_transfer);
        out.inputs = horizon_table(in.forecast, out.state->time, in.measured, problem->field);
        if (!in.rows.empty()) {
            correct_by_measurement(problem->field, in.measured, in.rows.back().time, kForecastFade,
                                   in.forecast_share);
        }
        keep_sun(problem->field, out);
        PlanMessages messages;
        opt::set_up(*problem, messages);
        std::array<double, engine::kTemps + model::kInputs> values{};
        std::copy(out.state->temps.begin(), out.state->temps.end(), values.begin());
        std::copy(out.state->bias.begin(), out.state->bias.end(), values.begin() + engine::kTemps);
        opt::StateFile state;
        opt::state_from_values(values, state);
        opt::apply_state(state, problem->field, problem->x0);
        problem->from_state = true;
        auto run = std::make_unique<opt::ExactRun>();
        if (in.plan) {
            opt::schedule_on_grid(*in.plan, problem->grid, problem->lower, problem->upper, run->u);
        } else {
            opt::CONINI(run->u);
            // Without a plan, the flow that would hold the outlet in steady
            // state now is nearer the plan than any fixed one.
            const double steady = steady_flow(in.P, out.state->time, in.measured, &*out.state);
            if (std::isfinite(steady)) run->u.fill(steady);
        }
        // A plan is made again every period from this one: the relative
        // decrease that ends it need not be vantra --exact's.
        opt::BoxQuasiNewton::Settings method = opt::kExactSettings;
        method.factr = kPlanFactr;
        out.plan.timed = true;
        out.plan.times = problem->grid;
        if (in.progress) in.progress->started(out);
        auto last = std::chrono::steady_clock::now();
        opt::minimise_exact(
            *problem, *run,
            [&](const opt::ExactRun& r) {
                if (cancel.load()) throw Cancelled{};
                if (in.slow_plan > 1.0) {
                    // The time since the last iterate, stretched.
                    const auto now = std::chrono::steady_clock::now();
                    const auto until = now + (now - last) * (in.slow_plan - 1.0);
                    while (std::chrono::steady_clock::now() < until) {
                        if (cancel.load()) throw Cancelled{};
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    last = std::chrono::steady_clock::now();
                }
                if (r.iteration >= 1 && in.progress) in.progress->iterate(r.u);
            },
            method);
        out.plan_iterations = run->iteration;
        out.plan_evaluations = run->evaluations;
        bool finite = run->finite && std::isfinite(run->cost);
        for (double u : run->u) finite = finite && std::isfinite(u);
        if (finite) {
            out.planned = true;
            out.plan.flows = run->u;
        } else {
            out.plan_note = "the plan's cost is not a finite number";
        }
    } catch (const Cancelled&) {
        out.plan_note = "cancelled";
    } catch (const std::exception& e) {
        out.plan_note = std::string("the plan failed: ") + e.what();
    }
    out.plan_seconds = seconds_since(plan_started);
}

void Progress::started(const PeriodOutput& out) {
    std::lock_guard lock(mutex_);
    out_ = out;
    out_.planned = false;
    started_ = true;
    since_ = std::chrono::steady_clock::now();
}

void Progress::iterate(const engine::Profile& flows) {
    std::lock_guard lock(mutex_);
    out_.plan.flows = flows;
    out_.planned = true;
}

bool Progress::planned() const {
    std::lock_guard lock(mutex_);
    return out_.planned;
}

bool Progress::reached(PeriodOutput& out) const {
    std::lock_guard lock(mutex_);
    if (!started_) return false;
    out = out_;
    out.plan_seconds = seconds_since(since_);
    return true;
}

namespace {

// One segment's metal and fluid temperatures in steady state under the
// temperature `Tup` flowing in: Newton's method on the two rates, its
// Jacobian by differences. False when it does not settle.
bool steady_segment(model::Params p, const model::LoopTerms& g, const model::FlowTerms& f,
                    double Ta, double absorbed, double Tup, double& Tm, double& Tf) {
    const auto rates = [&](double m, double fl) {
        return model::segment_rates(m, fl, Tup, Ta, absorbed, f.qAf, f.q08, p, g);
    };
    Tm = Tup + 5.0;
    Tf = Tup;
    for (int step = 0; step < 60; ++step) {
        const auto r = rates(Tm, Tf);
        const double h = 1e-3;
        const auto rm = rates(Tm + h, Tf);
        const auto rf = rates(Tm, Tf + h);
        const double a = (rm.metal - r.metal) / h, b = (rf.metal - r.metal) / h;
        const double c = (rm.fluid - r.fluid) / h, d = (rf.fluid - r.fluid) / h;
        const double det = a * d - b * c;
        if (!std::isfinite(det) || det == 0.0) return false;
        // A step of at most 50 degC: far from the answer the rates mislead.
        const double dm = std::clamp((-r.metal * d + b * r.fluid) / det, -50.0, 50.0);
        const double df = std::clamp((-a * r.fluid + c * r.metal) / det, -50.0, 50.0);
        Tm += dm;
        Tf += df;
        if (!std::isfinite(Tm) || !std::isfinite(Tf)) return false;
        if (std::fabs(dm) + std::fabs(df) < 1e-9) return true;
    }
    return false;
}

}  // namespace

engine::FieldState steady_state(const Parameters& P, double time, const Inputs& inputs,
                                double flow) {
    engine::FieldState x;
    x.fill(std::nan(""));
    for (double v : inputs)
        if (!std::isfinite(v)) return x;
    if (!(flow > 0.0)) return x;
    const model::Params p(P);
    const model::LoopTerms g = model::loop_terms(p);
    const model::FlowTerms f = model::flow_terms(flow, p, g);
    const double absorbed = model::absorbed_power(p, model::sun_terms(time, p).f, inputs[0]);
    double Tup = inputs[2];
    engine::FieldState found;
    for (int i = 0; i < model::kSegments; ++i) {
        double Tm = 0.0, Tf = 0.0;
        if (!steady_segment(p, g, f, inputs[1], absorbed, Tup, Tm, Tf)) return x;
        found[i] = Tm;
        found[model::kSegments + i] = Tf;
        Tup = Tf;
    }
    return found;
}

double steady_flow(const Parameters& P, double time, const Inputs& inputs) {
    const auto outlet = [&](double flow) {
        return steady_state(P, time, inputs, flow)[engine::kTemps - 1];
    };
    double lo = settings::kLowerFlow, hi = settings::kUpperFlow;
    const double at_lo = outlet(lo), at_hi = outlet(hi);
    if (!std::isfinite(at_lo) || !std::isfinite(at_hi)) return std::nan("");
    // The outlet falls as the flow grows.
    if (at_lo <= kOutletTarget) return lo;
    if (at_hi >= kOutletTarget) return hi;
    for (int k = 0; k < 40; ++k) {
        const double mid = 0.5 * (lo + hi);
        const double at = outlet(mid);
        if (!std::isfinite(at)) return std::nan("");
        (at > kOutletTarget ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

double safe_flow(double outlet) {
    return outlet <= kOutletTarget ? settings::kLowerFlow : settings::kUpperFlow;
}

double steady_flow(const Parameters& P, double time, const Inputs& measured,
                   const Estimate* estimate) {
    if (!estimate) return steady_flow(P, time, measured);
    Inputs seen = measured;
    for (int c = 0; c < model::kInputs; ++c) seen[c] += estimate->bias[c];
    return steady_flow(estimator::scaled_parameters(P, estimate->heat_transfer), time, seen);
}

void keep_sun(const engine::Field& field, PeriodOutput& out) {
    out.sun_times.assign(field.EXT.begin(), field.EXT.begin() + field.NEXT);
    out.sun.assign(field.EXT.begin() + engine::kTableRows,
                   field.EXT.begin() + engine::kTableRows + field.NEXT);
}

int sun_departure(std::span<const double> times, std::span<const double> sun, double t,
                  double measured) {
    if (times.empty() || times.size() != sun.size() || !std::isfinite(measured)) return 0;
    const std::size_t j = std::upper_bound(times.begin(), times.end(), t) - times.begin();
    double expected = sun.front();
    if (j == times.size()) {
        expected = sun.back();
    } else if (j > 0) {
        const double w = (t - times[j - 1]) / (times[j] - times[j - 1]);
        expected = sun[j - 1] + w * (sun[j] - sun[j - 1]);
    }
    if (std::fabs(measured - expected) <= kSunDeparts) return 0;
    return measured > expected ? 1 : -1;
}

bool sun_departs(std::span<const double> times, std::span<const double> sun, double t,
                 double measured) {
    return sun_departure(times, sun, t, measured) != 0;
}

double plan_value(const opt::ScheduleFile& plan, double now) {
    // The plan is in memory, its times exact: the interval that holds now,
    // the first before the plan and the last after it.
    return std::clamp(plan.flows[opt::interval_at(plan, now)], settings::kLowerFlow,
                      settings::kUpperFlow);
}

}  // namespace control
