// vantra_cost: the cost vantra gives a flow schedule, its exact gradient and
// the temperatures, for host scripts and their optimizers,
//   [J, g, X] = vantra_cost(u, p, ext)
//   [J, g, X] = vantra_cost(u, p, ext, x0)
// The run starts as vantra's does: every temperature at 148 (or x0: the 32
// temperatures, optionally followed by the irradiance, ambient and inlet
// biases, as vantra --state reads them), the time grid 60 s apart from the
// first table time, 2 s integration steps.
//
// Every refusal comes before any engine work and before anything that needs
// a destructor exists (see host_call.hpp); the model's own error report
// (fewer than 3 table rows) would leave from deep inside the engine, so the
// row count is refused here first.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "engine/adjoint.hpp"
#include "files/settings.hpp"
#include "files/warm_start.hpp"
#include "gateways/host_call.hpp"

namespace {

using gateway::refuse;

constexpr int kFlows = 0, kParameters = 1, kTable = 2, kState = 3;
constexpr int kMaxResults = 3;
constexpr std::size_t kBiasedState = engine::kTemps + model::kInputs;

template <class... Args>
void refuse_with(const char* format, Args... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    refuse(text);
}

// A column or a row: optimizers hand back the vector in the shape it was
// given in.
bool is_vector(const mxArray* a, std::size_t length) {
    const std::size_t m = mxGetM(a), n = mxGetN(a);
    return (m == length && n == 1) || (m == 1 && n == length);
}

bool check_sizes(int nrhs, const mxArray* const prhs[]) {
    if (!is_vector(prhs[kFlows], engine::kIntervals)) {
        refuse("  Size mismatch argument 1");
        return false;
    }
    // The parameter vector has mobrek's and fyrlan's shape.
    if (mxGetM(prhs[kParameters]) != model::kParameters || mxGetN(prhs[kParameters]) != 1) {
        refuse("  Size mismatch argument 2");
        return false;
    }
    if (mxGetN(prhs[kTable]) != 4) {
        refuse("  Size mismatch argument 3");
        return false;
    }
    const std::size_t rows = mxGetM(prhs[kTable]);
    if (rows < 3) {
        refuse_with("  Argument 3 has %zu rows: more than 2 external data points required", rows);
        return false;
    }
    if (rows > static_cast<std::size_t>(engine::kTableRows)) {
        refuse_with("  Argument 3 has %zu rows: at most %d external data points allowed", rows,
                    engine::kTableRows);
        return false;
    }
    if (nrhs > kState && !is_vector(prhs[kState], engine::kTemps) &&
        !is_vector(prhs[kState], kBiasedState)) {
        refuse("  Size mismatch argument 4");
        return false;
    }
    return true;
}

std::size_t state_length(int nrhs, const mxArray* const prhs[]) {
    return nrhs > kState ? mxGetM(prhs[kState]) * mxGetN(prhs[kState]) : 0;
}

// q^0.8 of the model has no value for a flow at or below zero; a horizon
// without a finite start has no time grid.
bool check_values(const double* u, const double* ext, const double* x0, std::size_t x0_length) {
    for (int k = 0; k < engine::kIntervals; ++k) {
        if (!(u[k] > 0.0) || !std::isfinite(u[k])) {
            refuse_with("  Flow %d of argument 1 is %g: flows must be positive and finite", k + 1,
                        u[k]);
            return false;
        }
    }
    if (!std::isfinite(ext[0])) {
        refuse_with("  First time of argument 3 is %g: it must be finite", ext[0]);
        return false;
    }
    for (std::size_t i = 0; i < x0_length; ++i) {
        if (!std::isfinite(x0[i])) {
            refuse_with("  Entry %zu of argument 4 is %g: the state must be finite", i + 1, x0[i]);
            return false;
        }
    }
    return true;
}

// The initial state as vantra --state gives it: 148 everywhere without x0.
opt::StateFile initial_state(const double* x0, std::size_t length) {
    opt::StateFile state;
    state.temps.fill(settings::kInitialTemperature);
    if (length != 0) opt::state_from_values({x0, length}, state);
    return state;
}

struct Problem {
    engine::Field field;
    engine::FieldState x0{};
    engine::TimeGrid grid{};
    engine::Profile u{};
    engine::Profile g{};
    engine::Trajectory traj;
    std::unique_ptr<engine::CostGradient> cost;  // on field, x0 and grid above
};

// The problem of the last call, kept while the host keeps the plug-in
// loaded: an optimizer calls again and again with the same loop and table,
// and setting up the step table and the gradient's tape costs about as much
// as an evaluation.
std::unique_ptr<Problem> kept;

bool same_problem(const Problem& pr, const double* p, const double* ext, std::size_t rows,
                  const opt::StateFile& x0) {
    if (pr.field.NEXT != static_cast<int>(rows)) return false;
    const auto same = [](const double* a, const double* b, std::size_t n) {
        return std::memcmp(a, b, n * sizeof(double)) == 0;
    };
    if (!same(pr.field.P.data(), p, model::kParameters)) return false;
    if (!same(pr.x0.data(), x0.temps.data(), engine::kTemps)) return false;
    if (pr.field.biased != x0.biased) return false;
    if (!same(pr.field.bias.data(), x0.bias.data(), model::kInputs)) return false;
    for (std::size_t c = 0; c < 4; ++c) {
        if (!same(pr.field.EXT.data() + c * engine::kTableRows, ext + c * rows, rows)) return false;
    }
    return true;
}

// Set up as vantra's start-up does, from the host's arrays; the table keeps
// the engine's leading dimension.
void set_up(Problem& pr, const double* p, const double* ext, std::size_t rows,
            const opt::StateFile& x0) {
    using namespace settings;
    std::copy_n(p, model::kParameters, pr.field.P.begin());
    for (std::size_t c = 0; c < 4; ++c) {
        std::copy_n(ext + c * rows, rows, pr.field.EXT.begin() + c * engine::kTableRows);
    }
    pr.field.NEXT = static_cast<int>(rows);
    pr.field.steps.step = kIntegrationStep;
    pr.field.steps.min_step = kIntegrationStep;
    pr.x0 = x0.temps;
    pr.field.biased = x0.biased;
    pr.field.bias = x0.bias;
    for (int i = 0; i < engine::kTimePoints; ++i) {
        pr.grid[i] = static_cast<double>(i) * kIntervalLength + pr.field.EXT[0];
    }
    pr.cost = std::make_unique<engine::CostGradient>(pr.field, pr.x0, pr.grid);
}

// Writes J, and g and X where not null. False when memory ran out; nothing
// of the computation is left behind then.
bool evaluate(const double* u, const double* p, const double* ext, std::size_t rows,
              const opt::StateFile& x0, double& J, double* g, double* X) {
    try {
        if (!kept || !same_problem(*kept, p, ext, rows, x0)) {
            kept.reset();
            auto pr = std::make_unique<Problem>();
            set_up(*pr, p, ext, rows, x0);
            kept = std::move(pr);
        }
        Problem& pr = *kept;
        std::copy_n(u, engine::kIntervals, pr.u.begin());
        pr.cost->evaluate(pr.u, J, g ? &pr.g : nullptr, X ? &pr.traj : nullptr);
        if (g) std::copy(pr.g.begin(), pr.g.end(), g);
        if (X) std::copy(pr.traj.v.begin(), pr.traj.v.end(), X);
        return true;
    } catch (const std::exception&) {
        kept.reset();
        return false;
    }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 3 && nrhs != 4) return refuse("  VANTRA_COST requires 3 or 4 input arguments.");
    if (nlhs > kMaxResults) return refuse("  VANTRA_COST gives at most 3 output arguments.");
    if (!check_sizes(nrhs, prhs)) return;
    for (int argument = 1; argument <= nrhs; ++argument) {
        if (!gateway::check_class(prhs, argument)) return;
    }
    const double* u = mxGetPr(prhs[kFlows]);
    const double* p = mxGetPr(prhs[kParameters]);
    const double* ext = mxGetPr(prhs[kTable]);
    const std::size_t x0_length = state_length(nrhs, prhs);
    const double* x0 = x0_length ? mxGetPr(prhs[kState]) : nullptr;
    if (!check_values(u, ext, x0, x0_length)) return;

    plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
    double* g = nullptr;
    double* X = nullptr;
    if (nlhs >= 2) {
        plhs[1] = mxCreateDoubleMatrix(engine::kIntervals, 1, mxREAL);
        g = mxGetPr(plhs[1]);
    }
    if (nlhs >= 3) {
        plhs[2] = mxCreateDoubleMatrix(engine::kTimePoints, engine::kTemps, mxREAL);
        X = mxGetPr(plhs[2]);
    }
    const opt::StateFile start = initial_state(x0, x0_length);
    if (!evaluate(u, p, ext, mxGetM(prhs[kTable]), start, *mxGetPr(plhs[0]), g, X)) {
        refuse("  VANTRA_COST: out of memory");
    }
}
