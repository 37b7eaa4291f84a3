#include "optimizer/vantra.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "optimizer/exact.hpp"
#include "optimizer/format.hpp"
#include "optimizer/reader.hpp"
#include "optimizer/reports.hpp"
#include "optimizer/settings.hpp"
#include "optimizer/warm_start.hpp"

namespace opt {

// ---- plain backend ----------------------------------------------------------

void Backend::simulate(const Profile& profile, Trajectory& traj, double& cost) {
    engine::SYSINT(problem_.field, problem_.x0, profile, problem_.grid, traj, cost);
}

void Backend::costates(const Profile& profile, const Trajectory& traj, Costates& costates) {
    engine::COSYINT(problem_.field, profile, traj, problem_.grid, problem_.perturbation, costates);
}

void Backend::gradient(const Profile& profile, const Trajectory& traj, const Costates& costates,
                       Profile& direction, double& mean_sq_gradient, const Profile& activity) {
    engine::GRADCOM(problem_.field, profile, traj, costates, problem_.grid, problem_.perturbation,
                    direction, mean_sq_gradient, problem_.upper, problem_.lower, activity);
}

void Backend::step_costs(const Profile& profile, const Profile& direction,
                         std::span<const double> steps, std::span<double> costs) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CONIMP(profile, steps[i], direction, trial_, problem_.upper, problem_.lower);
        simulate(trial_, scratch_, costs[i]);
    }
}

// ---- start-up -----------------------------------------------------------------

bool read_parameter_values(std::FILE* file, const char* name,
                           std::array<double, model::kParameters>& P, std::string& bad) {
    input::FreeFormatReader reader(file);
    int got = 0;
    switch (reader.read_record(P, got)) {
        case input::FreeFormatReader::Result::kOk:
            return true;
        case input::FreeFormatReader::Result::kEndOfFile:
            throw report::FatalError(std::string(name) + ": end of file after " +
                                     std::to_string(got) + " of 18 values");
        case input::FreeFormatReader::Result::kBadValue:
            bad = input::not_a_number(name, reader);
            return false;
        case input::FreeFormatReader::Result::kReadError:
            break;
    }
    throw report::FatalError(std::string(name) + ": cannot read: " + std::strerror(errno));
}

namespace {

struct ProgramStop {};  // the console message is out; exit status 1

// Opens an input file, creating a missing one empty when asked to. A
// directory or an open failure gives a null pointer.
FilePtr open_input(const std::string& name, bool create_missing) {
    const int flags = O_RDONLY | O_CLOEXEC | (create_missing ? O_CREAT : 0);
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) return FilePtr(nullptr, &std::fclose);
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FilePtr(nullptr, &std::fclose);
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return FilePtr(file, &std::fclose);
}

[[noreturn]] void stop_with(StartUpMessages& messages, const char* text,
                            const std::string& detail = "") {
    messages.input_error(text, detail);
    throw ProgramStop{};
}

// The program's: console lines, the detail of a malformed number on
// standard error before them.
class ConsoleMessages final : public StartUpMessages {
  public:
    void input_error(const std::string& text, const std::string& detail) override {
        if (!detail.empty()) std::fprintf(stderr, "vantra: %s\n", detail.c_str());
        report::console_text(text);
    }
    void warning(const std::string& text) override {
        report::console_text("");
        report::console_text(text);
    }
};

std::string in_folder(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

void read_parameters(const std::string& name, std::array<double, model::kParameters>& P,
                     StartUpMessages& messages, bool create_missing) {
    FilePtr file = open_input(name, create_missing);
    if (!file) stop_with(messages, "  Error reading parameter file");
    std::string bad;
    if (!read_parameter_values(file.get(), name.c_str(), P, bad)) {
        stop_with(messages, "  Error reading parameter file", bad);
    }
}

int read_external_inputs(const std::string& name, std::array<double, engine::kTableRows * 4>& EXT,
                         StartUpMessages& messages, bool create_missing) {
    FilePtr file = open_input(name, create_missing);
    if (!file) stop_with(messages, "  Error reading external input file");
    input::FreeFormatReader reader(file.get());
    int rows = 0;
    while (true) {
        double row[4];
        int got = 0;
        const auto result = reader.read_record(row, got);
        if (result == input::FreeFormatReader::Result::kEndOfFile) break;  // incomplete row dropped
        if (result == input::FreeFormatReader::Result::kBadValue) {
            throw report::FatalError(input::not_a_number(name, reader));
        }
        if (result == input::FreeFormatReader::Result::kReadError) {
            throw report::FatalError(name + ": cannot read: " + std::strerror(errno));
        }
        ++rows;
        if (rows > engine::kTableRows) {
            rows = engine::kTableRows;
            messages.warning(" Warning: Length external data exceeds internal array length");
            break;
        }
        for (int c = 0; c < 4; ++c)
            EXT[static_cast<std::size_t>(c) * engine::kTableRows + rows - 1] = row[c];
    }
    return rows;
}

}  // namespace

void CONINI(Profile& profile) {
    profile.fill(settings::kInitialFlow);
}

void read_day(const std::string& folder, engine::Field& field, StartUpMessages& messages,
              bool create_missing) {
    read_parameters(in_folder(folder, "pv.txt"), field.P, messages, create_missing);
    field.NEXT =
        read_external_inputs(in_folder(folder, "extinp.txt"), field.EXT, messages, create_missing);
}

void set_up(Problem& problem, StartUpMessages& messages) {
    using namespace settings;
    engine::Field& field = problem.field;
    if (field.NEXT < 3) stop_with(messages, "  More than 2 external data points required");

    problem.x0.fill(kInitialTemperature);
    for (int i = 0; i < engine::kTemps; ++i) problem.perturbation[i] = kTemperaturePerturbation;
    problem.perturbation[32] = kFlowPerturbation;
    problem.upper = kUpperFlow;
    problem.lower = kLowerFlow;
    field.steps.step = kIntegrationStep;
    field.steps.min_step = field.steps.step;
    for (int i = 0; i < engine::kTimePoints; ++i) {
        problem.grid[i] = static_cast<double>(i) * kIntervalLength + field.EXT[0];
    }
    if (problem.grid[engine::kIntervals] > field.EXT[field.NEXT - 1]) {
        messages.warning(" Warning: Final time exceeds external input data");
    }
    if (field.steps.step > kIntervalLength) {
        field.steps.step = kIntervalLength;
        field.steps.min_step = kIntervalLength;
    }
}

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
    const int hundredths = static_cast<int>(now.tv_nsec / 1000000) / 10;
    T = static_cast<double>(local.tm_hour * 360 + local.tm_min * 6) * 10.0 +
        static_cast<double>(local.tm_sec) + static_cast<double>(hundredths) / 100.0;
}

double elapsed_seconds(double start, double end) {
    double d = end - start;
    if (d < 0.0) d += 86400.0;  // the clock restarts at midnight
    return d;
}

// ---- run phases -----------------------------------------------------------------

namespace {

class DirectionCosts : public StepCosts {
  public:
    DirectionCosts(Backend& backend, const Profile& profile, const Profile& direction)
        : backend_(backend), profile_(profile), direction_(direction) {}
    void costs(std::span<const double> steps, std::span<double> out) override {
        backend_.step_costs(profile_, direction_, steps, out);
    }
    int batch_hint() const override { return backend_.batch_hint(); }

  private:
    Backend& backend_;
    const Profile& profile_;
    const Profile& direction_;
};

// The driver's program-wide state of one run.
struct RunState {
    Profile control{};
    Profile trial{};
    Profile direction{};
    Profile activity{};
    Trajectory traj{};
    Costates costates{};
    double cost = 0.0;
    double reference = 0.0;
    double mean_sq_gradient = 0.0;
    double step = 0.0;
    ScanEnds scan{};
    int iteration = 0;
    int improved = 0;
    int small_decreases = 0;
    int weak_local = 0;
    int stop = 0;
};

}  // namespace

namespace {

// The program's reports: the progress table on the console, sizes.dat once,
// vantra.dat and time.dat after every iteration.
class ConsoleAndFiles final : public RunObserver {
  public:
    explicit ConsoleAndFiles(const Problem& problem) : problem_(problem) {}
    void started(const Profile&, const Trajectory&, double cost) override {
        report::write_sizes(problem_.field.steps.step, problem_.perturbation, problem_.lower,
                            problem_.upper);
        CLOCKSEC(start_time_);
        report::progress_table_start(cost);
    }
    void stopped(const std::string& line) override { report::console_text(line); }
    void searched() override { CLOCKSEC(line_time_); }
    bool iterated(const IterationReport& r) override {
        report::progress_report(r.iteration, r.cost, r.gradient, r.step);
        report::SAVSOL(r.control, r.traj, problem_.grid, settings::kProfileFileName);
        report::update_progress_log(r.iteration, elapsed_seconds(start_time_, line_time_), r.cost);
        return true;
    }
    void finished() override {
        double end_time = 0.0;
        CLOCKSEC(end_time);
        report::computation_time(elapsed_seconds(start_time_, end_time));
    }

  private:
    const Problem& problem_;
    double start_time_ = 0.0, line_time_ = 0.0;
};

}  // namespace

bool run(const Problem& problem, Backend& backend, const Profile& initial) {
    ConsoleAndFiles observer(problem);
    return run(problem, backend, initial, observer);
}

bool run(const Problem& problem, Backend& backend, const Profile& initial, RunObserver& observer) {
    using namespace settings;
    auto s = std::make_unique<RunState>();
    s->control = initial;
    const bool bounds_active = problem.upper != problem.lower;

    backend.simulate(s->control, s->traj, s->cost);
    s->stop = 0;
    s->improved = 0;
    s->iteration = 0;
    s->small_decreases = 0;
    s->reference = s->cost;
    observer.started(s->control, s->traj, s->cost);
    // Nothing that is not a finite number is reported or written: the run
    // ends on it, and the files keep the last iteration before it.
    const auto stop_on = [&](const char* why) {
        observer.stopped(std::string(why) + " after " + std::to_string(s->iteration) +
                         " iterations");
        observer.finished();
        return false;
    };
    if (!std::isfinite(s->cost)) return stop_on(kNonFiniteStart);

    while (s->stop == 0) {
        if (kSteepestDescent != 0) s->mean_sq_gradient = 0.0;
        if (s->improved == 0 || s->small_decreases >= kRestartLimit) {
            s->mean_sq_gradient = 0.0;
            s->small_decreases = 0;
            if (kSteepestDescent == 0 && bounds_active) s->activity.fill(0.0);
        }
        backend.costates(s->control, s->traj, s->costates);
        backend.gradient(s->control, s->traj, s->costates, s->direction, s->mean_sq_gradient,
                         s->activity);
        if (!std::isfinite(s->mean_sq_gradient) ||
            !std::all_of(s->direction.begin(), s->direction.end(),
                         [](double d) { return std::isfinite(d); })) {
            return stop_on(kNonFiniteGradient);
        }
        s->weak_local = 0;
        DirectionCosts candidates(backend, s->control, s->direction);
        if (s->improved == 1 && s->small_decreases == 0) {
            LOCLINE(candidates, kStepFactor, kLocalSearchLimit, s->step);
            refinement_scan(candidates, s->step);
            CONIMP(s->control, s->step, s->direction, s->trial, problem.upper, problem.lower);
            backend.simulate(s->trial, s->traj, s->cost);
            if (s->reference - s->cost < kSmallDecrease * std::fabs(s->reference)) {
                s->weak_local = 1;
            }
        }
        if (s->small_decreases != 0 || s->improved == 0 || s->weak_local == 1) {
            wide_scan(candidates, s->direction, s->scan, s->step);
        }
        observer.searched();
        CONIMP(s->control, s->step, s->direction, s->trial, problem.upper, problem.lower);
        backend.simulate(s->trial, s->traj, s->cost);
        if (s->reference - s->cost > std::fabs(kAcceptance * s->reference)) {
            CONIMP(s->control, s->step, s->direction, s->control, problem.upper, problem.lower);
            s->improved = 1;
        } else {
            if (s->improved == 0) s->stop = 1;
            s->improved = 0;
        }
        backend.simulate(s->control, s->traj, s->cost);
        // A trial's cost of -inf passes the acceptance test.
        if (!std::isfinite(s->cost)) return stop_on(kNonFiniteTrial);
        s->iteration += 1;
        if (s->improved == 1) {
            if (s->reference - s->cost < std::fabs(kSmallDecrease * s->reference)) {
                s->small_decreases += 1;
            } else {
                s->small_decreases = 0;
            }
            s->reference = s->cost;
        }
        if (kSteepestDescent == 0 && bounds_active) {
            WEIGIMP(s->control, problem.upper, problem.lower, s->activity);
        }
        const IterationReport report{s->iteration, s->cost,    std::sqrt(s->mean_sq_gradient),
                                     s->step,      s->control, s->traj};
        if (!observer.iterated(report)) s->stop = 1;
    }
    observer.finished();
    return true;
}

int VANTRA(const Options& options) {
    auto problem = std::make_unique<Problem>();
    auto schedule = std::make_unique<ScheduleFile>();
    auto state = std::make_unique<StateFile>();
    try {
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
            apply_state(*state, problem->field, problem->x0);
            problem->from_state = true;
        }
        Profile initial;
        if (options.schedule_file.empty()) {
            CONINI(initial);
        } else {
            schedule_on_grid(*schedule, problem->grid, problem->lower, problem->upper, initial);
        }
        if (options.exact) {
            if (!run_exact(*problem, initial)) throw ProgramStop{};
        } else {
            std::unique_ptr<Backend> backend = make_backend(*problem);
            if (!run(*problem, *backend, initial)) throw ProgramStop{};
        }
    } catch (const ProgramStop&) {
        std::fflush(stdout);
        return 1;
    } catch (const report::FatalError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "vantra: %s\n", e.what());
        return 2;
    }
    return 0;
}

}  // namespace opt
