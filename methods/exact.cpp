#include "methods/exact.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "engine/adjoint.hpp"
#include "methods/lbfgsb.hpp"
#include "methods/method_settings.hpp"

namespace opt {

namespace {

using engine::kIntervals;

// The method tests the decrease relative to the larger of |f| and 1 (the
// projected gradient against a bound of its own). Divided by the starting
// cost, f fell below 1 within a few iterations and the tests became
// absolute, a hundred times looser than meant at the end of a run, which a
// restart then had to make up for (68 evaluations on the bundled day);
// divided by this fraction of it, f stays above 1 until the cost has
// fallen ten-billionfold, and the tests are relative to the cost in force
// (60 evaluations, to a lower cost).
constexpr double kCostFraction = 1e-10;

// The flows as the method sees them: [lower, upper] mapped onto [0, 1], and
// the cost divided by a fraction (kCostFraction) of that of the schedule
// the method starts from, the same tests on every day.
struct Scaling {
    double lower, span, cost;
    double flow(double x) const {
        return std::fmin(std::fmax(x * span + lower, lower), span + lower);
    }
    double unit(double u) const { return (u - lower) / span; }
};

// What the method works on: the flows of ExactRun mapped onto [0, 1], the
// scaled cost and gradient, and the point they belong to.
struct Scaled {
    std::array<double, kIntervals> x{}, evaluated{}, g{};
    double f = 0.0;
};

std::string stop_reason(const std::string& task, bool cap_reached) {
    if (cap_reached) {
        return "Stopped: iteration limit of " + std::to_string(settings::kExactIterationCap) +
               " reached";
    }
    if (task.rfind("CONVERGENCE: NORM_OF_PROJECTED_GRADIENT", 0) == 0) {
        return "Converged: projected gradient below tolerance";
    }
    if (task.rfind("CONVERGENCE: REL_REDUCTION_OF_F", 0) == 0) {
        return "Converged: relative cost decrease below tolerance";
    }
    if (task.rfind("ABNORMAL_TERMINATION_IN_LNSRCH", 0) == 0) {
        return "Converged: no lower cost along the search direction within rounding";
    }
    return "Stopped: " + task;
}

bool finite_point(const ExactRun& run) {
    return std::isfinite(run.cost) &&
           std::all_of(run.g.begin(), run.g.end(), [](double g) { return std::isfinite(g); });
}

}  // namespace

double projected_gradient_rms(const Profile& u, const Profile& g, double lower, double upper) {
    double sum = 0.0;
    for (int k = 0; k < kIntervals; ++k) {
        const bool held = (u[k] <= lower && g[k] > 0.0) || (u[k] >= upper && g[k] < 0.0);
        if (!held) sum += g[k] * g[k];
    }
    return std::sqrt(sum / kIntervals);
}

void minimise_exact(const Problem& problem, ExactRun& run,
                    const std::function<void(const ExactRun&)>& report,
                    const BoxQuasiNewton::Settings& method_settings) {
    using namespace settings;
    engine::CostGradient cg(problem.field, problem.x0, problem.grid);
    cg.evaluate(run.u, run.cost, &run.g, &run.traj);
    run.evaluations = 1;
    run.iteration = 0;
    run.finite = finite_point(run);
    report(run);
    if (!run.finite) {
        run.stop = std::isfinite(run.cost) ? kNonFiniteGradient : kNonFiniteStart;
        return;
    }
    // The last iterate reported, for a run that meets a point it may not
    // report.
    auto reported = std::make_unique<Profile>(run.u);
    const char* nonfinite = nullptr;  // what the first such point had

    Scaling scale{problem.lower, problem.upper - problem.lower, 1.0};
    auto s = std::make_unique<Scaled>();
    const auto scaled = [&] {
        s->f = run.cost / scale.cost;
        for (int k = 0; k < kIntervals; ++k) s->g[k] = run.g[k] * scale.span / scale.cost;
    };
    for (int k = 0; k < kIntervals; ++k) s->x[k] = scale.unit(run.u[k]);
    s->evaluated = s->x;

    std::array<double, kIntervals> zero{}, one{};
    one.fill(1.0);
    const auto evaluate_at_x = [&] {
        for (int k = 0; k < kIntervals; ++k) run.u[k] = scale.flow(s->x[k]);
        cg.evaluate(run.u, run.cost, &run.g, &run.traj);
        s->evaluated = s->x;
        ++run.evaluations;
        scaled();
        // Parameters that make no physical sense can give such costs or
        // gradients on the way; the line search then backs off as from a very
        // high cost.
        if (!finite_point(run)) {
            if (run.finite) {
                nonfinite = std::isfinite(run.cost) ? kNonFiniteTrialGradient : kNonFiniteTrial;
            }
            run.finite = false;
            s->f = 1e300;
            s->g.fill(0.0);
        }
    };
    // L-BFGS-B's tests compare consecutive iterates, and late in a run its
    // memory can make it creep: a fresh start from where it stopped, on the
    // cost scaled anew, may still gain far more than the tests allow. So
    // every stop is checked by such a restart, and only one that ends within
    // a couple of iterations ends the run. A warm start from a converged
    // result then ends as quickly.
    bool cap_reached = false;
    while (true) {
        // Each round's cost scaled anew from where it starts.
        scale.cost = std::fabs(run.cost) > 0.0 ? std::fabs(run.cost) * kCostFraction : 1.0;
        scaled();
        BoxQuasiNewton method(zero, one, method_settings);
        const int round_start = run.iteration;
        bool first = true;
        while (true) {
            const BoxQuasiNewton::Ask ask = method.next(s->x, s->f, s->g);
            if (ask == BoxQuasiNewton::Ask::kEvaluate) {
                // The starting point is evaluated already, on the flows as given.
                if (first && s->x == s->evaluated) {
                    scaled();
                } else {
                    evaluate_at_x();
                }
                first = false;
                continue;
            }
            if (ask == BoxQuasiNewton::Ask::kDone) break;
            // A new iterate is the point evaluated last; the method never
            // takes one of those backed off from, but should it, the run
            // ends at the iterate before.
            if (!finite_point(run)) break;
            run.iteration += 1;
            run.step = method.step();
            *reported = run.u;
            report(run);
            if (run.iteration >= kExactIterationCap) {
                cap_reached = true;
                break;
            }
        }
        run.stop = run.finite ? stop_reason(method.task(), cap_reached) : nonfinite;
        // A failed line search returns to the iterate before it.
        if (s->x != s->evaluated) evaluate_at_x();
        if (!finite_point(run)) {
            run.u = *reported;
            cg.evaluate(run.u, run.cost, &run.g, &run.traj);
            ++run.evaluations;
        }
        if (cap_reached || run.stop.rfind("Converged", 0) != 0 ||
            run.iteration - round_start <= kExactConfirmIterations) {
            break;
        }
    }
}

std::string closing_line(const ExactRun& run) {
    return run.stop + " after " + std::to_string(run.iteration) + " iterations, " +
           std::to_string(run.evaluations) + " cost and gradient evaluations";
}

}  // namespace opt
