/*
 * Carries out a whole run once the options are known: VANTRA enters the directory, reads the
 * option files, sets up the problem, picks the initial profile and starts the classic or the exact
 * run. Both runs write sizes.dat, take the start time and print the iteration-0 line before they
 * create a ReportWriter; they then print and post each iteration, and finish the writer before the
 * computation time is printed. Failures travel up as exceptions, and VANTRA alone turns them into
 * an exit status.
 */
#include "vantra/vantra.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "files/warm_start.hpp"
#include "methods/exact.hpp"
#include "methods/method_settings.hpp"
#include "vantra/console.hpp"
#include "vantra/report_writer.hpp"
#include "vantra/result_files.hpp"

namespace opt {

namespace {

struct ProgramStop {};  // the console message is out; exit status 1

// The program's: console lines, the detail of a malformed number on
// standard error before them.
class ConsoleMessages final : public StartUpMessages {
  public:
    void input_error(const std::string& text, const std::string& detail) override {
        if (!detail.empty()) std::fprintf(stderr, "vantra: %s\n", detail.c_str());
        report::console_text(text);
    }
    void warning(const std::string& text) override {
        // An empty text still gets its leading blank, so a line holding one blank sets the warning
        // off from what came before.
        report::console_text("");
        report::console_text(text);
    }
};

}  // namespace

// Returns no value but true; a failure has to leave as an exception, which is why VANTRA ignores
// the result.
bool start_up(Problem& problem) {
    ConsoleMessages messages;
    read_day("", problem.field, messages, true);
    set_up(problem, messages);
    return true;
}

// ---- clock ----------------------------------------------------------------------

void CLOCKSEC(double& T) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    // Cuts off rather than rounds: 987654321 ns becomes 987 ms and then 98 hundredths.
    const int hundredths = static_cast<int>(now.tv_nsec / 1000000) / 10;
    // At 13:05:07.98 the hours and minutes give 4710 * 10 = 47100, and the total is 47107.98.
    T = static_cast<double>(local.tm_hour * 360 + local.tm_min * 6) * 10.0 +
        static_cast<double>(local.tm_sec) + static_cast<double>(hundredths) / 100.0;
}

double elapsed_seconds(double start, double end) {
    double d = end - start;
    // A start of 86390 and an end of 20 give -86370, corrected to 30 seconds. One day is added at
    // most, so the result is meaningful for spans shorter than a day.
    if (d < 0.0) d += 86400.0;  // the clock restarts at midnight
    return d;
}

namespace {

// The program's reports: the progress table on the console, sizes.dat once,
// vantra.dat and time.dat after every iteration, off the optimizer's path.
class ConsoleAndFiles final : public RunObserver {
  public:
    explicit ConsoleAndFiles(const Problem& problem) : problem_(problem) {}
    void started(const Profile&, const Trajectory&, double cost) override {
        report::write_sizes(problem_.field.steps.step, problem_.perturbation, problem_.lower,
                            problem_.upper, streams_);
        // Taken after sizes.dat is written, so that write does not count towards the elapsed
        // times.
        CLOCKSEC(start_time_);
        report::progress_table_start(cost);
        // Every iteration, as its line is printed, unless the disk falls behind.
        writer_ =
            std::make_unique<ReportWriter>(problem_.grid, streams_, std::chrono::milliseconds(0));
    }
    void stopped(const std::string& line) override { report::console_text(line); }
    // iterated logs this time instead of reading the clock itself, which keeps its wait for the
    // disk out of that iteration's time.dat entry.
    void searched() override { CLOCKSEC(line_time_); }
    bool iterated(const IterationReport& r) override {
        // Settling before each post leaves nothing pending to be replaced, so no iteration of the
        // classic run is skipped in the files.
        writer_->settle();
        report::progress_report(r.iteration, r.cost, r.gradient, r.step);
        writer_->post(r.iteration, elapsed_seconds(start_time_, line_time_), r.cost, r.control,
                      r.traj);
        return true;
    }
    void finished() override {
        // The writer does not exist if the run ended before started was called. Finishing it first
        // means the computation time includes the last write.
        if (writer_) writer_->finish();
        double end_time = 0.0;
        CLOCKSEC(end_time);
        report::computation_time(elapsed_seconds(start_time_, end_time));
    }

  private:
    const Problem& problem_;
    double start_time_ = 0.0, line_time_ = 0.0;
    report::KeptStreams streams_;
    std::unique_ptr<ReportWriter> writer_;  // declared last: it writes through streams_
};

}  // namespace

bool run(const Problem& problem, Backend& backend, const Profile& initial) {
    ConsoleAndFiles observer(problem);
    return run(problem, backend, initial, observer);
}

bool run_exact(const Problem& problem, const Profile& initial) {
    auto run = std::make_unique<ExactRun>();
    run->u = initial;
    double start_time = 0.0, line_time = 0.0, end_time = 0.0;
    report::KeptStreams streams;
    std::unique_ptr<ReportWriter> writer;
    minimise_exact(problem, *run, [&](const ExactRun& r) {
        // Iteration 0 has to be the first call: it creates the writer that the later calls and the
        // finish below use without a check.
        if (r.iteration == 0) {
            report::write_sizes(problem.field.steps.step, problem.perturbation, problem.lower,
                                problem.upper, streams);
            CLOCKSEC(start_time);
            report::progress_table_start(r.cost);
            writer = std::make_unique<ReportWriter>(problem.grid, streams);
            return;
        }
        CLOCKSEC(line_time);
        report::progress_report(r.iteration, r.cost,
                                projected_gradient_rms(r.u, r.g, problem.lower, problem.upper),
                                r.step);
        // Posts without settling, so a newer iteration may replace one still waiting to be
        // written. A failed write surfaces at a later post or at finish, and the exception leaves
        // through the minimiser.
        writer->post(r.iteration, elapsed_seconds(start_time, line_time), r.cost, r.u, r.traj);
    });
    // A write failure is rethrown here, before the closing line and the computation time are
    // printed.
    writer->finish();
    CLOCKSEC(end_time);
    report::console_text(closing_line(*run));
    report::computation_time(elapsed_seconds(start_time, end_time));
    return run->finite;
}

int VANTRA(const Options& options) {
    auto problem = std::make_unique<Problem>();
    auto schedule = std::make_unique<ScheduleFile>();
    auto state = std::make_unique<StateFile>();
    try {
        // Changing directory comes before any file is opened, so relative option files, the inputs
        // and the result files all resolve there.
        if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
            throw report::FatalError(options.directory +
                                     ": cannot change to it: " + std::strerror(errno));
        }
        // The files of the options first: a bad one ends the run before
        // pv.txt or extinp.txt are even created.
        if (!options.state_file.empty()) read_state_file(options.state_file, *state);
        if (!options.schedule_file.empty()) read_schedule_file(options.schedule_file, *schedule);
        start_up(*problem);
        if (!options.state_file.empty()) {
            // The state was read before start_up but can only be applied now, on top of the field
            // that start_up has filled.
            apply_state(*state, problem->field, problem->x0);
            problem->from_state = true;
        }
        Profile initial;
        if (options.schedule_file.empty()) {
            CONINI(initial);
        } else {
            // Needs the grid and the bounds, so it also has to wait until start_up has set up the
            // problem.
            schedule_on_grid(*schedule, problem->grid, problem->lower, problem->upper, initial);
        }
        if (options.exact) {
            if (!run_exact(*problem, initial)) throw ProgramStop{};
        } else {
            std::unique_ptr<Backend> backend = make_backend(*problem);
            if (!run(*problem, *backend, initial)) throw ProgramStop{};
        }
    } catch (const StartUpStopped&) {
        // The message went to the console before the throw, so only the flush and the status
        // remain.
        std::fflush(stdout);
        return 1;
    } catch (const ProgramStop&) {
        std::fflush(stdout);
        return 1;
    } catch (const report::FatalError& e) {
        // Flushes the table first, so the error follows it when stdout and stderr go to the same
        // place.
        std::fflush(stdout);
        std::fprintf(stderr, "vantra: %s\n", e.what());
        return 2;
    }
    return 0;
}

}  // namespace opt
