// The view's page load while others hold and poll it: a board with 12 hours
// of history that changes every second, 300 idle connections from one
// address (opened again when closed) and 40 clients polling
// /api/history?minutes=720, and the time a browser's load of the page (its
// files and the three answers, on fresh connections, six at once) takes
// meanwhile.
// usage: view_bench [IDLE [POLLERS [LOADS]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "monitor/board.hpp"
#include "monitor/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a connection of its own, read to the server's close: the
// bytes of the answer, 0 when none came within 30 s.
std::size_t get(int port, const std::string& path) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    const std::string head =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    char buf[65536];
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_count = argc > 1 ? std::atoi(argv[1]) : 300;
    const int pollers = argc > 2 ? std::atoi(argv[2]) : 40;
    const int loads = argc > 3 ? std::atoi(argv[3]) : 10;
    monitor::Board board("bench");
    board.connection(true);
    // 12 hours of samples and periods with values of every digit.
    double t = 25200.0;
    for (int k = 0; k < 4320; ++k, t += 10.0) {
        board.sample({t, 0.004 + k * 1.3e-7, 219.0 + k * 1.7e-3, 600.0 + k * 0.071});
        if (k % 6 == 0) {
            monitor::Period p;
            p.time = t;
            p.setpoint = 0.004 + k * 1.1e-7;
            p.outlet_estimated = 219.5 + k * 1.3e-3;
            p.irradiance_bias = -40.0 + k * 0.013;
            p.fit_rms = 0.3;
            p.compute_seconds = 0.4;
            board.period(p);
        }
    }
    monitor::Assets assets = {{"/", {"text/html", std::string(2500, 'h')}},
                              {"/view.js", {"text/javascript", std::string(9000, 'j')}},
                              {"/view.css", {"text/css", std::string(2600, 'c')}},
                              {"/uPlot.iife.min.js", {"text/javascript", std::string(50000, 'u')}},
                              {"/uPlot.min.css", {"text/css", std::string(2000, 'u')}}};
    monitor::Server server(board, assets, {});
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "view_bench: %s\n", error.c_str());
        return 1;
    }
    const int port = server.port();
    std::atomic<bool> stop{false};
    // The loop: a sample every second of wall time (a plant at 10 times).
    std::thread loop([&] {
        double now = t;
        while (!stop.load()) {
            board.sample({now, 0.005, 220.0, 800.0});
            now += 10.0;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    // Idle connections opened again as soon as the server closes one.
    std::vector<int> idle;
    for (int k = 0; k < idle_count; ++k) idle.push_back(connect_to(port));
    std::thread reopen([&] {
        while (!stop.load()) {
            for (int& fd : idle) {
                pollfd p{fd, POLLIN, 0};
                char c;
                if (fd >= 0 && ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
                    ::close(fd);
                    fd = connect_to(port);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<long> polled{0};
    std::vector<std::thread> polling;
    for (int k = 0; k < pollers; ++k) {
        polling.emplace_back([&] {
            while (!stop.load())
                if (get(port, "/api/history?minutes=720") > 0) ++polled;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<std::string> page = {
        "/",        "/view.css",   "/uPlot.min.css",          "/uPlot.iife.min.js",
        "/view.js", "/api/status", "/api/history?minutes=60", "/api/plan"};
    std::vector<double> times;
    for (int l = 0; l < loads; ++l) {
        const auto began = Clock::now();
        std::atomic<std::size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> browser;
        for (int c = 0; c < 6; ++c) {
            browser.emplace_back([&] {
                for (std::size_t i; (i = next++) < page.size();)
                    if (get(port, page[i]) == 0) ++failed;
            });
        }
        for (auto& b : browser) b.join();
        times.push_back(seconds(began, Clock::now()));
        if (failed > 0) std::printf("load %d: %d requests unanswered\n", l, failed.load());
    }
    const long answered = polled.load();
    stop.store(true);
    for (auto& p : polling) p.join();
    loop.join();
    reopen.join();
    for (int fd : idle)
        if (fd >= 0) ::close(fd);
    std::sort(times.begin(), times.end());
    std::printf(
        "%d idle, %d pollers of minutes=720 (%ld answered): page load median %.3f s, "
        "max %.3f s over %d loads; %llu renders\n",
        idle_count, pollers, answered, times[times.size() / 2], times.back(), loads,
        static_cast<unsigned long long>(server.renders()));
    return 0;
}
