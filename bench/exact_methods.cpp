// Which bounded quasi-Newton library for the exact mode: each method
// minimises SYSINT's cost of the bundled example from 0.004 everywhere on
// the exact gradient, on the same scaled problem (flows in [0, 1], cost
// over the initial cost). Prints, per method, the evaluations and seconds
// until the cost is within 1e-5 relative of the best known minimum, and
// where the method stops by itself.
#include <unistd.h>
#include <nlopt.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/adjoint.hpp"
#include "methods/exact.hpp"
#include "vantra/vantra.hpp"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

struct Tally {
    int evaluations = 0, to_target = 0;
    double seconds_to_target = 0.0, best = INFINITY;
    Clock::time_point start = Clock::now();
    void saw(double cost, double target) {
        ++evaluations;
        best = std::fmin(best, cost);
        if (to_target == 0 && cost <= target) {
            to_target = evaluations;
            seconds_to_target = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
};

void print(const char* name, const Tally& t, double minimum, const char* why) {
    std::printf("%-28s %6d evals  within 1e-5 after %4d evals %7.3f s  final %.10e (%+.1e)  %s\n",
                name, t.evaluations, t.to_target, t.seconds_to_target, t.best,
                (t.best - minimum) / minimum, why);
}

}  // namespace

int main() {
    auto problem = std::make_unique<opt::Problem>();
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr || ::chdir(VANTRA_EXAMPLE_DIR) != 0 ||
        !opt::start_up(*problem) || ::chdir(here) != 0) {
        std::fprintf(stderr, "cannot load the example from %s\n", VANTRA_EXAMPLE_DIR);
        return 1;
    }
    const opt::Problem& p = *problem;
    Profile start;
    opt::CONINI(start);

    // The best known minimum: L-BFGS-B run to the limit of the arithmetic.
    auto tight = std::make_unique<opt::ExactRun>();
    tight->u = start;
    opt::minimise_exact(p, *tight, [](const opt::ExactRun&) {}, {10, 10.0, 0.0});
    const double minimum = tight->cost;
    const double target = minimum * (1.0 + 1e-5);
    std::printf("minimum %.10e after %d evaluations\n", minimum, tight->evaluations);

    {
        Tally t;
        auto run = std::make_unique<opt::ExactRun>();
        run->u = start;
        // The program's own settings; every evaluation is reported as an iterate or not at
        // all, so count evaluations through the run's counter at each report.
        opt::minimise_exact(p, *run, [&](const opt::ExactRun& r) {
            while (t.evaluations < r.evaluations) t.saw(r.cost, target);
        });
        print("L-BFGS-B 3.0 (vantra --exact)", t, minimum, run->stop.c_str());
    }

    CostGradient cg(p.field, p.x0, p.grid);
    double j0 = 0.0;
    cg.evaluate(start, j0);
    const double span = p.upper - p.lower;
    for (const auto& [algorithm, name] : std::vector<std::pair<nlopt::algorithm, const char*>>{
             {nlopt::LD_LBFGS, "NLopt LD_LBFGS"},
             {nlopt::LD_TNEWTON_PRECOND_RESTART, "NLopt LD_TNEWTON_PRECOND_RESTART"},
             {nlopt::LD_MMA, "NLopt LD_MMA"},
             {nlopt::LD_CCSAQ, "NLopt LD_CCSAQ"},
             {nlopt::LD_SLSQP, "NLopt LD_SLSQP"}}) {
        Tally t;
        auto u = std::make_unique<Profile>();
        auto g = std::make_unique<Profile>();
        nlopt::opt o(algorithm, kIntervals);
        o.set_lower_bounds(0.0);
        o.set_upper_bounds(1.0);
        o.set_ftol_rel(1e-12);
        o.set_maxeval(3000);
        o.set_maxtime(60.0);
        struct Data {
            CostGradient* cg;
            Profile *u, *g;
            Tally* t;
            double lower, span, j0, target;
        } data{&cg, u.get(), g.get(), &t, p.lower, span, j0, target};
        o.set_min_objective(
            [](const std::vector<double>& x, std::vector<double>& grad, void* d) {
                Data& a = *static_cast<Data*>(d);
                for (int k = 0; k < kIntervals; ++k) (*a.u)[k] = a.lower + x[k] * a.span;
                double j = 0.0;
                a.cg->evaluate(*a.u, j, grad.empty() ? nullptr : a.g);
                for (std::size_t k = 0; k < grad.size(); ++k) grad[k] = (*a.g)[k] * a.span / a.j0;
                a.t->saw(j, a.target);
                return j / a.j0;
            },
            &data);
        std::vector<double> x(kIntervals);
        for (int k = 0; k < kIntervals; ++k) x[k] = (start[k] - p.lower) / span;
        double f = 0.0;
        const char* why = "stopped";
        try {
            const nlopt::result r = o.optimize(x, f);
            why = r == nlopt::FTOL_REACHED      ? "FTOL_REACHED"
                  : r == nlopt::MAXEVAL_REACHED ? "MAXEVAL_REACHED"
                  : r == nlopt::MAXTIME_REACHED ? "MAXTIME_REACHED"
                                                : "SUCCESS/other";
        } catch (const std::exception& e) {
            why = e.what();
        }
        print(name, t, minimum, why);
    }
    return 0;
}
