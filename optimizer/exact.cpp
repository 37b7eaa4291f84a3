#include "optimizer/exact.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/adjoint.hpp"
#include "optimizer/format.hpp"
#include "optimizer/lbfgsb.hpp"
#include "optimizer/report_writer.hpp"
#include "optimizer/reports.hpp"
#include "optimizer/settings.hpp"

namespace opt {

namespace {

using engine::kIntervals;

// The flows as the method sees them: [lower, upper] mapped onto [0, 1], and
// the cost divided by that of the initial schedule, so that the tolerances
// mean the same on every day.
struct Scaling {
    double lower, span, cost;
    double flow(double x) const {
        return std::fmin(std::fmax(x * span + lower, lower), span + lower);
    }
    double unit(double u) const { return (u - lower) / span; }
};

// Everything of one exact run that outlives a single evaluation.
struct ExactState {
    Profile u{}, g{};
    Trajectory traj{};
    double cost = 0.0;
    std::array<double, kIntervals> x{}, x_evaluated{}, gx{};
    double f = 0.0;
    int evaluations = 0;
};

// RMS over the intervals of the gradient with the entries removed that push
// a flow sitting on a bound further out.
double projected_gradient_rms(const Profile& u, const Profile& g, double lower, double upper) {
    double sum = 0.0;
    for (int k = 0; k < kIntervals; ++k) {
        const bool held = (u[k] <= lower && g[k] > 0.0) || (u[k] >= upper && g[k] < 0.0);
        if (!held) sum += g[k] * g[k];
    }
    return std::sqrt(sum / kIntervals);
}

std::string stop_reason(const std::string& task, int cap_reached) {
    if (cap_reached) {
        return "Stopped: iteration limit of " + std::to_string(cap_reached) + " reached";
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

}  // namespace

void run_exact(const Problem& problem, const Profile& initial) {
    using namespace settings;
    engine::CostGradient cg(problem.field, problem.x0, problem.grid);
    auto s = std::make_unique<ExactState>();
    s->u = initial;
    cg.evaluate(s->u, s->cost, &s->g, &s->traj);
    s->evaluations = 1;
    report::write_sizes(problem.field.steps.step, problem.perturbation, problem.lower,
                        problem.upper);
    double start_time = 0.0, line_time = 0.0, end_time = 0.0;
    CLOCKSEC(start_time);
    report::console_text(" ");
    report::console_text("Iteration    Costs");
    report::console_line(report::progress_line(0, s->cost));
    std::fflush(stdout);

    const Scaling scale{problem.lower, problem.upper - problem.lower,
                        std::fabs(s->cost) > 0.0 ? std::fabs(s->cost) : 1.0};
    const auto scaled = [&] {
        s->f = s->cost / scale.cost;
        for (int k = 0; k < kIntervals; ++k) s->gx[k] = s->g[k] * scale.span / scale.cost;
    };
    for (int k = 0; k < kIntervals; ++k) s->x[k] = scale.unit(s->u[k]);
    s->x_evaluated = s->x;
    scaled();

    std::array<double, kIntervals> zero{}, one{};
    one.fill(1.0);
    BoxQuasiNewton method(zero, one, {kExactMemory, kExactFactr, kExactPgtol});
    ReportWriter writer(problem.grid);
    int iteration = 0, cap_reached = 0;
    bool first = true;
    while (true) {
        const BoxQuasiNewton::Ask ask = method.next(s->x, s->f, s->gx);
        if (ask == BoxQuasiNewton::Ask::kEvaluate) {
            // The starting point is evaluated already, on the flows as given.
            if (!(first && s->x == s->x_evaluated)) {
                for (int k = 0; k < kIntervals; ++k) s->u[k] = scale.flow(s->x[k]);
                cg.evaluate(s->u, s->cost, &s->g, &s->traj);
                s->x_evaluated = s->x;
                ++s->evaluations;
            }
            first = false;
            scaled();
            continue;
        }
        if (ask == BoxQuasiNewton::Ask::kDone) break;
        // A new iterate is the point evaluated last.
        iteration += 1;
        CLOCKSEC(line_time);
        if (iteration % 20 == 1) {
            report::console_text("Iteration    Costs          Average dH/du  Alpha");
        }
        report::console_line(report::progress_line(
            iteration, s->cost, projected_gradient_rms(s->u, s->g, problem.lower, problem.upper),
            method.step()));
        std::fflush(stdout);
        writer.post(iteration, elapsed_seconds(start_time, line_time), s->cost, s->u, s->traj);
        if (iteration >= kExactIterationCap) {
            cap_reached = kExactIterationCap;
            break;
        }
    }
    writer.finish();
    CLOCKSEC(end_time);
    report::console_text(stop_reason(method.task(), cap_reached) + " after " +
                         std::to_string(iteration) + " iterations, " +
                         std::to_string(s->evaluations) + " cost and gradient evaluations");
    report::console_line(" Computation time in seconds:" +
                         report::free_double_field(elapsed_seconds(start_time, end_time)));
    std::fflush(stdout);
}

}  // namespace opt
