// Evaluates the field model directly, for comparing the plug-ins with it
// digit for digit. Reads from standard input: the 18 parameters, the row
// count n and n rows of the table (4 numbers each), then cases "T U DIMX x..."
// until the end. Prints one line per case: DXDT's DIMX values (entries past
// 33 stay 0, as in the plug-in) followed by YOUT's 4, each with 17 digits.
//
// `model_probe cost DIR [STATE]`: vantra's start-up on pv.txt and extinp.txt
// of DIR (from the state file STATE, as vantra --state reads it, when
// given), then SYSINT on the 180 flows read from standard input. Prints "cost J",
// then the 181 rows of 32 temperatures, each with 17 digits.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "files/warm_start.hpp"
#include "model/field_model.hpp"
#include "vantra/vantra.hpp"

namespace {

int simulate_run(const char* dir, const char* state_file) {
    engine::Profile u{};
    for (double& v : u) std::cin >> v;
    if (!std::cin || ::chdir(dir) != 0) return 2;
    const auto problem = std::make_unique<opt::Problem>();
    const auto traj = std::make_unique<engine::Trajectory>();
    double cost = 0.0;
    try {
        opt::StateFile state;
        if (state_file) opt::read_state_file(state_file, state);
        if (!opt::start_up(*problem)) return 2;
        if (state_file) opt::apply_state(state, problem->field, problem->x0);
    } catch (...) {
        return 2;
    }
    engine::SYSINT(problem->field, problem->x0, u, problem->grid, *traj, cost);
    std::printf("cost %.17g\n", cost);
    for (int k = 0; k < engine::kTimePoints; ++k) {
        for (int i = 0; i < engine::kTemps; ++i) std::printf("%.17g ", traj->at(k, i));
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "cost") == 0) {
        return simulate_run(argv[2], argc == 4 ? argv[3] : nullptr);
    }
    std::vector<double> p(model::kParameters);
    for (double& v : p) std::cin >> v;
    std::size_t rows = 0;
    std::cin >> rows;
    std::vector<double> ext(rows * 4);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < 4; ++c) std::cin >> ext[c * rows + r];
    if (!std::cin) return 2;

    const int n = static_cast<int>(rows);
    double T = 0, U = 0;
    int dimx = 0;
    while (std::cin >> T >> U >> dimx) {
        if (dimx != model::kStates && dimx != model::kStatesBiased) return 2;
        std::vector<double> x(static_cast<std::size_t>(dimx));
        for (double& v : x) std::cin >> v;
        std::vector<double> dx(x.size(), 0.0);
        double y[model::kOutputs] = {};
        model::DXDT(T, x, dimx, nullptr, {&U, 1}, model::Params(p.data(), model::kParameters), ext,
                    n, n, dx, nullptr, 0);
        model::YOUT(T, x, dimx, nullptr, {&U, 1}, model::Params(p.data(), model::kParameters), ext,
                    n, n, y);
        for (double v : dx) std::printf("%.17g ", v);
        for (double v : y) std::printf("%.17g ", v);
        std::printf("\n");
    }
    return 0;
}
