// vantra-control: the receding-horizon controller of one collector loop over
// Modbus TCP.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/isa.hpp"
#include "fieldbus/modbus_io.hpp"
#include "fieldbus/register_map.hpp"
#include "files/fatal_error.hpp"
#include "files/start_up.hpp"
#include "files/warm_start.hpp"
#include "monitor/board.hpp"
#ifdef VANTRA_VIEW_DIR
#include "monitor/said.hpp"
#include "monitor/server.hpp"
#endif
#include "vantra-control/bus_modbus.hpp"
#include "vantra-control/options.hpp"

#ifndef VANTRA_VERSION
#define VANTRA_VERSION "unknown"
#endif

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void on_stop(int) {
    stop_requested.store(true);
}

// A request or a connection attempt may take this long: short enough that a
// stop is honoured within 2 s, long enough for a PLC on a busy network.
constexpr double kTimeout = 0.5;

#ifdef VANTRA_VIEW_DIR
// The page's files, installed beside bin/ (the build tree is laid out the
// same way).
std::string view_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / VANTRA_VIEW_DIR).string();
}

// The operator's view on --http: a server of its own threads that reads the
// board the loop publishes to.
std::unique_ptr<monitor::Server> start_view(const control::Options& o,
                                            const monitor::Board& board) {
    monitor::Assets assets;
    std::string error;
    if (!monitor::load_assets(view_dir(), assets, error)) throw report::FatalError(error);
    monitor::ServerSettings settings;
    settings.address = o.http_address;
    settings.port = o.http_port;
    settings.hosts = o.http_hosts;
    auto server = std::make_unique<monitor::Server>(board, std::move(assets), settings);
    if (!server->start(error)) throw report::FatalError("--http: " + error);
    const bool v6 = o.http_address.find(':') != std::string::npos;
    std::fprintf(stderr, "vantra-control: the view on http://%s%s%s:%d/\n", v6 ? "[" : "",
                 o.http_address.c_str(), v6 ? "]" : "", server->port());
    return server;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (engine::refuse_unrunnable_isa("vantra-control")) return 2;
    control::Options o;
    std::string error;
    if (!control::parse_options({argv + 1, argv + argc}, o, error)) {
        std::fprintf(stderr, "vantra-control: %s\n%s", error.c_str(), control::kUsage);
        return 2;
    }
    if (o.help) {
        std::fputs(control::kUsage, stdout);
        std::fputs(control::kHelp, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("vantra-control %s\n", VANTRA_VERSION);
        return 0;
    }
    // With the system clock a TIME already passed is known before anything
    // is read, created or contacted.
    if (!o.settings.plant_clock) {
        const std::string passed =
            control::until_passed(o.settings, control::system_time_of_day(o.settings.utc_offset));
        if (!passed.empty()) {
            std::fprintf(stderr, "vantra-control: %s\n", passed.c_str());
            return 2;
        }
    }
    // Tests only: plans stretched as on a machine that many times slower.
    if (const char* slow = std::getenv("VANTRA_CONTROL_SLOW_PLAN")) {
        char* end = nullptr;
        const double v = std::strtod(slow, &end);
        if (end == slow || *end != '\0' || !(v >= 1.0 && v <= 1000.0)) {
            std::fprintf(stderr,
                         "vantra-control: VANTRA_CONTROL_SLOW_PLAN=%s: not a number from 1 to "
                         "1000\n",
                         slow);
            return 2;
        }
        o.settings.slow_plan = v;
    }
    control::Parameters P{};
    fieldbus::RegisterMap map = fieldbus::default_map();
    monitor::Limits limits;
    limits.sample = o.settings.sample;
    limits.period = o.settings.period;
    monitor::Board board(VANTRA_VERSION, limits);
#ifdef VANTRA_VIEW_DIR
    // Declared before the view and kept to the end: every line said, to the
    // last, reaches standard error through it.
    monitor::SaidToBoard said(board);
    std::unique_ptr<monitor::Server> view;
#endif
    try {
        if (!fieldbus::usable_unit(o.unit)) {
            throw report::FatalError("--unit " + std::to_string(o.unit) +
                                     ": libmodbus cannot address it over TCP (0 to 247, or 255)");
        }
        if (!o.directory.empty() && ::chdir(o.directory.c_str()) != 0) {
            throw report::FatalError(o.directory +
                                     ": cannot change to it: " + std::strerror(errno));
        }
        if (!o.map_file.empty()) map = fieldbus::read_map(o.map_file);
        opt::read_parameter_file("pv.txt", P);
        if (o.http) {
#ifdef VANTRA_VIEW_DIR
            if (!said.start(error)) throw report::FatalError(error);
            view = start_view(o, board);
            o.settings.board = &board;
#else
            throw report::FatalError(
                "--http: this build has no view (configured without libmicrohttpd or npm, or "
                "with VANTRA_BUILD_VIEW off)");
#endif
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantra-control: %s\n", e.what());
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A controller outlives the terminal or session that started it, and has
    // nothing to reload: a hangup is no reason to stop controlling.
    ::signal(SIGHUP, SIG_IGN);

    control::ModbusBus bus(o.host, o.port, o.unit, map, kTimeout);
    try {
        return control::run_controller(o.settings, P, bus, stop_requested);
    } catch (const report::FatalError& e) {
        std::fprintf(stderr, "vantra-control: %s\n", e.what());
        return 2;
    }
}
