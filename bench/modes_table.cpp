// Both modes on every day under examples/: iterations, simulations,
// gradients, wall seconds and final cost, the classic run on as many
// threads as vantra would take. Each run writes its
// result files into a scratch folder and its console into /dev/null, as a
// whole vantra run would.
#include <fcntl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/cpus.hpp"
#include "methods/exact.hpp"
#include "methods/fast_backend.hpp"
#include "vantra/vantra.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& work) {
    std::fflush(stdout);
    const int console = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    std::fflush(stdout);
    ::dup2(console, 1);
    ::close(null);
    ::close(console);
    return std::chrono::duration<double>(end - start).count();
}

// The last line of time.dat: iteration count and cost.
void last_line(int& iterations, double& cost) {
    std::FILE* f = std::fopen("time.dat", "rb");
    float it = 0;
    double elapsed = 0, c = 0;
    iterations = 0;
    while (f && std::fscanf(f, "%f %lf %lf", &it, &elapsed, &c) == 3) {
        iterations = static_cast<int>(it);
        cost = c;
    }
    if (f) std::fclose(f);
}

}  // namespace

int main() {
    const fs::path examples = VANTRA_EXAMPLES_DIR;
    const fs::path scratch =
        fs::temp_directory_path() / ("modes_table." + std::to_string(::getpid()));
    std::printf("| day | mode | iterations | simulations | gradients | wall s | final cost |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const char* day :
         {"passing-clouds", "off-grid-start", "sun-up-clock", "chebyshev-block", "bounds-heavy"}) {
        fs::create_directories(scratch);
        fs::copy_file(examples / day / "pv.txt", scratch / "pv.txt",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(examples / day / "extinp.txt", scratch / "extinp.txt",
                      fs::copy_options::overwrite_existing);
        fs::current_path(scratch);
        auto problem = std::make_unique<opt::Problem>();
        opt::start_up(*problem);
        opt::Profile initial;
        opt::CONINI(initial);

        opt::FastBackend backend(*problem, engine::pool_threads());
        const double classic_s = seconds_of([&] { opt::run(*problem, backend, initial); });
        int iterations = 0;
        double cost = 0.0;
        last_line(iterations, cost);
        // The initial and every accepted profile are simulated by the driver;
        // the backend counts those it did not have kept.
        std::printf("| %s | classic | %d | %ld | %d | %.3f | %.9E |\n", day, iterations,
                    backend.simulations(), iterations, classic_s, cost);

        const double exact_s = seconds_of([&] { opt::run_exact(*problem, initial); });
        auto run = std::make_unique<opt::ExactRun>();
        run->u = initial;
        opt::minimise_exact(*problem, *run, [](const opt::ExactRun&) {});
        std::printf("| %s | exact | %d | %d | %d | %.3f | %.9E |\n", day, run->iteration,
                    run->evaluations, run->evaluations, exact_s, run->cost);
    }
    fs::current_path(examples);
    fs::remove_all(scratch);
    return 0;
}
