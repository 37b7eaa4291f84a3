// vantra-plant: a simulated collector loop behind a PLC's Modbus registers,
// to commission a controller against (see README, "Running on a plant").
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/isa.hpp"
#include "estimator/estimator.hpp"
#include "fieldbus/modbus_io.hpp"
#include "fieldbus/register_map.hpp"
#include "files/fatal_error.hpp"
#include "files/replace_file.hpp"
#include "files/settings.hpp"
#include "files/start_up.hpp"
#include "files/warm_start.hpp"
#include "vantra-plant/loop.hpp"
#include "vantra-plant/options.hpp"
#include "vantra-plant/server.hpp"

namespace {

constexpr const char kTraceName[] = "plant-trace.txt";
constexpr long kTraceEvery = 20;  // steps: 10 plant seconds

// The one thing the handler touches, of the type a signal handler may write. The loop in run tests
// it on each pass.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// An input that cannot be used: one line, exit status 2.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Start-up errors become InputError and end the run, whereas warnings go to stderr and let it
// continue. The detail is preferred to the text because it stands without the file names in
// where_.
class ThrowingMessages final : public opt::StartUpMessages {
  public:
    explicit ThrowingMessages(std::string where) : where_(std::move(where)) {}
    void input_error(const std::string& text, const std::string& detail) override {
        if (!detail.empty()) throw InputError(detail);
        // Messages may come indented; the leading blanks are cut so that the text follows the
        // prefix directly. A message of nothing but blanks is kept as it is.
        const auto first = text.find_first_not_of(' ');
        throw InputError(where_ + ": " + (first == std::string::npos ? text : text.substr(first)));
    }
    void warning(const std::string& text) override {
        const auto first = text.find_first_not_of(' ');
        std::fprintf(stderr, "vantra-plant: %s\n",
                     first == std::string::npos ? text.c_str() : text.c_str() + first);
    }

  private:
    std::string where_;
};

void check_readable(const std::string& path) {
    // Non-blocking: a FIFO is refused when read, not waited on here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw InputError(path + ": " + std::strerror(errno));
    ::close(fd);
}

// An empty folder means the current directory, so no slash is put in front of the name.
std::string in_folder(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// pv.txt and extinp.txt of `folder`, as vantra reads them; extinp.txt must
// hold rows of readings, times increasing.
engine::Field read_day(const std::string& folder) {
    const std::string pv = in_folder(folder, "pv.txt"), ext = in_folder(folder, "extinp.txt");
    check_readable(pv);
    check_readable(ext);
    auto field = std::make_unique<engine::Field>();
    try {
        ThrowingMessages messages(pv + " or " + ext);
        opt::read_day(folder, *field, messages, false);
    } catch (const report::FatalError& e) {
        throw InputError(e.what());
    }
    if (field->NEXT < 3) {
        throw InputError(ext + ": " + std::to_string(field->NEXT) + " rows: more than 2 required");
    }
    // The first column of EXT holds the times, and a marker in its second place tells a series
    // from rows of readings. It has to be ruled out before the times are compared.
    if (field->EXT[1] == model::kChebyshevMarker) {
        throw InputError(ext + ": a Chebyshev series: the plant needs rows of readings");
    }
    for (int r = 1; r < field->NEXT; ++r) {
        // The negated comparison refuses equal times and nan as well as falling ones. The message
        // counts rows from 1 and prints 17 digits, so that two times that differ in the last bits
        // do not look the same.
        if (!(field->EXT[r] > field->EXT[r - 1])) {
            char text[200];
            std::snprintf(text, sizeof text, "%s: row %d: time %.17g not after %.17g", ext.c_str(),
                          r + 1, field->EXT[r], field->EXT[r - 1]);
            throw InputError(text);
        }
    }
    return *field;
}

// The flow of a schedule run open loop at plant time `t`: a vantra.dat's
// interval that holds t (its first before it, its last after it), or of a
// list of flows the interval of kIntervalLength counted from the start.
double scheduled_flow(const opt::ScheduleFile& s, double start, double t) {
    int j = 0;
    if (s.timed) {
        j = opt::interval_at(s, t);
    } else {
        const double k = std::floor((t - start) / settings::kIntervalLength);
        // Clamped while still a double, since converting one out of int's range is undefined. With
        // t 2.5 intervals after the start, floor gives 2 and the third flow; before the start it
        // is the first, past the end the last.
        j = static_cast<int>(std::clamp(k, 0.0, static_cast<double>(engine::kIntervals - 1)));
    }
    // A schedule is held to the plant's bounds instead of being refused: 0.015 runs as 0.012. A
    // setpoint from a controller is treated differently, see on_write.
    return std::clamp(s.flows[j], plant::kLowerFlow, plant::kUpperFlow);
}

// The true state as vantra --state reads it, with the plant's own bias.
void write_state(const std::string& name, const plant::Loop& loop, double bias) {
    estimator::EstimateResult state;
    state.temps = loop.temperatures();
    // Ambient and inlet have zero bias because the loop is built with a bias on irradiance alone.
    state.bias = {bias, 0.0, 0.0};
    report::replace_file(name, estimator::state_text(state));
}

timespec monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec plus_seconds(timespec t, double s) {
    const double whole = std::floor(s);
    t.tv_sec += static_cast<time_t>(whole);
    t.tv_nsec += static_cast<long>((s - whole) * 1e9);
    // Both parts are below a second, so one carry is enough: 10.8 s plus 1.5 s gives 11 s and
    // 1300000000 ns, which becomes 12 s and 300000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

double seconds_since(const timespec& t0) {
    const timespec now = monotonic_now();
    // The nanosecond difference may be negative and still adds up: from 5.9 s to 7.1 s is 2 minus
    // 0.8, or 1.2 s.
    return static_cast<double>(now.tv_sec - t0.tv_sec) +
           static_cast<double>(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

// Reads and checks the inputs, builds the loop, opens the port and the trace, then alternates
// between stepping the plant up to the wall clock and serving Modbus requests. Refused input
// leaves as an exception, which main turns into status 2; a run that reaches its end or is stopped
// by a signal returns 0.
int run(const plant::Options& o) {
    const fieldbus::RegisterMap map =
        o.map.empty() ? fieldbus::default_map() : fieldbus::read_map(o.map);
    std::optional<opt::ScheduleFile> schedule;
    if (!o.schedule.empty()) {
        const std::string inputs[] = {o.schedule, in_folder(o.folder, "pv.txt"),
                                      in_folder(o.folder, "extinp.txt")};
        // A state file must not overwrite what the run reads, so its name is checked before the
        // long work starts. The schedule joins the list when there is one.
        if (!o.state_out.empty()) report::check_outputs({&o.state_out, 1}, inputs);
        schedule.emplace();
        try {
            opt::read_schedule_file(o.schedule, *schedule);
        } catch (const report::FatalError& e) {
            throw InputError(e.what());
        }
    } else if (!o.state_out.empty()) {
        const std::string inputs[] = {in_folder(o.folder, "pv.txt"),
                                      in_folder(o.folder, "extinp.txt")};
        report::check_outputs({&o.state_out, 1}, inputs);
    }
    const engine::Field day = read_day(o.folder);
    const double first = day.EXT[0], last = day.EXT[day.NEXT - 1];
    const double start = o.start.value_or(first);
    // A start equal to the last row is refused too, as there would be nothing left to run. Put
    // this way round, the test also fails for nan.
    if (!(start >= first && start < last)) {
        char text[200];
        std::snprintf(text, sizeof text, "--start %.17g: outside %s's %.17g to %.17g", start,
                      in_folder(o.folder, "extinp.txt").c_str(), first, last);
        throw InputError(text);
    }
    if (o.state_at && !(*o.state_at >= start && *o.state_at <= last)) {
        char text[200];
        std::snprintf(text, sizeof text, "--state-at %.17g: outside the run's %.17g to %.17g",
                      *o.state_at, start, last);
        throw InputError(text);
    }
    // Without a length the comparison in the loop is never met, and the run goes on to the end of
    // the table or a signal.
    const double length = o.minutes ? *o.minutes * 60.0 : std::numeric_limits<double>::infinity();

    auto loop = std::make_unique<plant::Loop>(day, start, o.bias, plant::kInitialFlow);
    if (!o.state_in.empty()) {
        opt::StateFile state;
        try {
            opt::read_state_file(o.state_in, state);
        } catch (const report::FatalError& e) {
            throw InputError(e.what());
        }
        // Temperatures alone are taken from the file; the bias stays the one given for this plant.
        loop->set_temperatures(state.temps);
    }

    // Listening first: a plant that cannot serve leaves the last trace alone.
    plant::Server server(map, o.port, o.idle);
    const std::string trace_path = in_folder(o.folder, kTraceName);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(
        std::fopen(trace_path.c_str(), "w"), &std::fclose);
    std::FILE* trace = trace_file.get();
    if (trace == nullptr) throw InputError(trace_path + ": " + std::strerror(errno));
    std::fprintf(trace, "# time outlet flow outlet_read\n");
    std::fflush(trace);

    // The setpoint register holds the loop's initial flow before the first request is served.
    fieldbus::store_setpoint(server.mapping(), map, loop->flow());
    std::printf("vantra-plant: listening on 127.0.0.1:%d\n", server.port());
    // Flushed at once: through a pipe the line would otherwise sit in the buffer, and a script
    // waiting for the port would not see it.
    std::fflush(stdout);

    std::mt19937_64 random(o.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    // A generator of its own: the outlet's noise stays that of the same seed
    // without it.
    std::mt19937_64 sun_random(o.seed ^ 0x9e3779b97f4a7c15ULL);
    std::normal_distribution<double> sun_noise(0.0, 1.0);
    double outlet_read = loop->outlet();
    double irradiance_noise = 0.0;
    const auto draw = [&] {
        const double since = loop->time() - start;
        // Drawn before the nan window is looked at, so a spell of missing readings uses up as many
        // random numbers as a normal one and the noise after it is unchanged.
        const double n = o.noise > 0.0 ? o.noise * noise(random) : 0.0;
        outlet_read =
            o.nan.contains(since) ? std::numeric_limits<double>::quiet_NaN() : loop->outlet() + n;
        if (o.irradiance_noise > 0.0) irradiance_noise = o.irradiance_noise * sun_noise(sun_random);
    };
    const auto write_trace = [&] {
        std::fprintf(trace, "%.1f %.4f %.6f %.4f\n", loop->time(), loop->outlet(), loop->flow(),
                     outlet_read);
        std::fflush(trace);
    };
    const auto publish = [&] {
        const plant::Inputs in = loop->sensors();
        // Clients get the noisy outlet and the irradiance without the plant's bias; the true
        // outlet goes to the trace.
        fieldbus::publish(
            server.mapping(), map,
            {loop->time(), loop->flow(), outlet_read, in[0] + irradiance_noise, in[1], in[2]});
    };
    bool state_written = false;
    const auto state_now = [&] {
        // Written once, at the first step that reaches the time asked for: with steps of 0.5 s, a
        // time 0.7 s after the start is met at 1.0 s.
        if (!o.state_at || state_written || loop->time() < *o.state_at) return;
        write_state(o.state_out, *loop, o.bias);
        state_written = true;
    };
    const auto on_write = [&] {
        if (schedule) return;  // open loop: the schedule alone sets the flow
        const double q = fieldbus::setpoint_of(server.mapping(), map);
        const double flow = plant::accepted_flow(q);
        // A refused setpoint comes back as nan and the loop keeps its present flow.
        if (!std::isnan(flow)) loop->set_flow(flow);
    };

    sigset_t blocked, unblocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // Both signals stay blocked while the plant steps, and serve_until is given a mask that admits
    // them. One that arrives after g_stop was tested then stays pending until that mask applies,
    // instead of slipping by just before the wait.
    sigprocmask(SIG_BLOCK, &blocked, &unblocked);
    // The mask saved above may have had them blocked already, inherited from the parent process.
    sigdelset(&unblocked, SIGTERM);
    sigdelset(&unblocked, SIGINT);

    // Set ahead of the first trace line and publication, so both show the schedule's flow and not
    // the initial one.
    if (schedule) loop->set_flow(scheduled_flow(*schedule, start, loop->time()));
    draw();
    write_trace();
    state_now();
    publish();
    bool dropped = false, relisten_warned = false;
    // Taken after the warm-up and the file reading, so their duration does not count as plant
    // time.
    const timespec wall0 = monotonic_now();
    bool done = false;
    while (!g_stop && !done) {
        // Plant time due by now: at speed 10, 3 s of wall time make 30 s, or 60 steps. After a
        // delay the inner loop catches up on the steps missed.
        const double target = start + o.speed * seconds_since(wall0);
        while (!done && loop->time() + plant::kStep <= target) {
            loop->step();
            if (schedule) loop->set_flow(scheduled_flow(*schedule, start, loop->time()));
            draw();
            if (loop->steps() % kTraceEvery == 0) write_trace();
            state_now();
            const double since = loop->time() - start;
            const bool drop_now = o.drop.contains(since);
            // Acts on entering a window, not on each step inside it.
            if (drop_now && !dropped) {
                server.drop();
                dropped = true;
            }
            if (!drop_now && dropped) {
                // If the port cannot be taken back, dropped stays true and the next step outside a
                // window tries again; the warning is given once.
                dropped = !server.listen_again();
                if (dropped && !relisten_warned) {
                    std::fprintf(stderr, "vantra-plant: port %d taken: listening again later\n",
                                 server.port());
                    relisten_warned = true;
                }
            }
            // Also stops when one more step would pass the table's last row, beyond which there
            // are no readings.
            done = since >= length || loop->time() + plant::kStep > last;
        }
        // Once per batch of steps, so clients see the latest state and not those in between. It
        // comes before the break so that the registers end on the final one.
        publish();
        if (done) break;
        // At most a second ahead: a plant slowed down to almost nothing would
        // put its next step past what a timespec holds, and spin.
        const double next =
            std::min((loop->time() + plant::kStep - start) / o.speed, seconds_since(wall0) + 1.0);
        server.serve_until(plus_seconds(wall0, next), unblocked, on_write);
    }
    // The state asked for was never reached, which counts as an error unless a signal cut the run
    // short.
    if (o.state_at && !state_written && !g_stop) {
        char text[200];
        std::snprintf(text, sizeof text, "--state-at %.17g: the run ended at %.17g, before it",
                      *o.state_at, loop->time());
        throw InputError(text);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, ahead of the model code that an unsupported processor could not run.
    if (engine::refuse_unrunnable_isa("vantra-plant")) return 2;
    plant::Options options;
    try {
        options = plant::parse_options({argv + 1, argv + argc});
    } catch (const plant::UsageError& e) {
        std::fprintf(stderr, "vantra-plant: %s\n%s", e.what(), plant::kUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(plant::kUsage, stdout);
        std::fputs(plant::kHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("vantra-plant %s\n", VANTRA_VERSION);
        return 0;
    }
    // The flags stay zero, without SA_RESTART, so that a signal interrupts a wait instead of
    // having it resumed.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a client that has hung up then fails with an error rather than ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(options);
    } catch (const fieldbus::MapError& e) {
        std::fprintf(stderr, "vantra-plant: %s\n", e.what());
    } catch (const InputError& e) {
        std::fprintf(stderr, "vantra-plant: %s\n", e.what());
    } catch (const plant::ListenError& e) {
        std::fprintf(stderr, "vantra-plant: %s\n", e.what());
    } catch (const report::FatalError& e) {
        std::fprintf(stderr, "vantra-plant: %s\n", e.what());
    }
    // Reached after one of the handlers above; a normal end has already returned from run.
    return 2;
}
