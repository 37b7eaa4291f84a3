// vantra-control against vantra-plant, both run as child processes on
// 127.0.0.1, the plant 60 times faster than real time on the bundled day.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "estimator/estimator.hpp"
#include "fieldbus/modbus_io.hpp"
#include "fieldbus/register_map.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/plc_maps.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::spit;

namespace {

constexpr double kStart = 39600.0;  // the bundled day's first time
constexpr const char* kSpeed = "60";

class Plant {
  public:
    // The bundled day unless `dir` holds a day of its own.
    Plant(const fs::path& dir, std::vector<std::string> args, const char* speed = kSpeed) {
        if (!fs::exists(dir / "pv.txt")) testing_support::copy_example(dir);
        args.insert(args.begin(), {"--port", "0", "--speed", speed});
        child_ = std::make_unique<Child>(VANTRA_PLANT_EXE, dir, false, args);
        std::string line;
        if (!child_->next_line(line, 20s)) return;
        const std::string key = "vantra-plant: listening on 127.0.0.1:";
        if (line.rfind(key, 0) == 0) port_ = std::stoi(line.substr(key.size()));
    }
    ~Plant() { stop(); }
    int port() const { return port_; }
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        child_->finish(10s);
        child_.reset();
    }
    // Holding registers 0..2 of the default map: setpoint and heartbeat.
    void holding(double& setpoint, int& heartbeat) const {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
        uint16_t words[3] = {};
        const bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 3, words) == 3;
        modbus_close(ctx);
        modbus_free(ctx);
        ASSERT_TRUE(ok);
        const auto map = fieldbus::default_map();
        setpoint = fieldbus::decode(map[fieldbus::Quantity::setpoint], words);
        heartbeat =
            static_cast<int>(fieldbus::decode(map[fieldbus::Quantity::heartbeat], words + 2));
    }

  private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// One control.log line.
struct Line {
    double time = 0.0;
    bool written = false;
    double setpoint = std::nan("");
    double bias = std::nan("");
    std::string status;
};

std::vector<Line> control_log(const fs::path& dir) {
    std::vector<Line> lines;
    std::istringstream in(slurp(dir / "control.log"));
    for (std::string text; std::getline(in, text);) {
        std::istringstream f(text);
        Line l;
        std::string setpoint, outlet, bias, rest;
        f >> l.time >> setpoint >> outlet >> bias;
        for (int k = 0; k < 5; ++k) f >> rest;
        f >> l.status;
        l.written = setpoint != "none";
        if (l.written) l.setpoint = std::stod(setpoint);
        if (bias != "nan") l.bias = std::stod(bias);
        lines.push_back(l);
    }
    return lines;
}

std::vector<estimator::LogRow> plant_log(const fs::path& dir) {
    std::vector<estimator::LogRow> rows;
    estimator::read_log((dir / "plant.log").string(), rows);
    return rows;
}

// The trace's rows: time, true outlet, flow applied, outlet as read.
std::vector<std::array<double, 4>> trace(const fs::path& dir) {
    std::vector<std::array<double, 4>> rows;
    std::istringstream in(slurp(dir / "plant-trace.txt"));
    for (std::string text; std::getline(in, text);) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream f(text);
        std::array<double, 4> r{};
        std::string read;
        f >> r[0] >> r[1] >> r[2] >> read;
        r[3] = read == "nan" ? std::nan("") : std::stod(read);
        rows.push_back(r);
    }
    return rows;
}

class Controller {
  public:
    Controller(const fs::path& dir, const Plant& plant, double until,
               std::vector<std::string> extra = {}, bool long_budget = true)
        : Controller(dir, plant.port(), until, std::move(extra), long_budget) {}
    // Through another port of 127.0.0.1 (a proxy).
    Controller(const fs::path& dir, int port, double until, std::vector<std::string> extra = {},
               bool long_budget = true) {
        if (!fs::exists(dir / "pv.txt")) testing_support::copy_example(dir);
        // At 60 times real time the default budget, half the period, is 0.5 s
        // of wall time: less than a plan may take on a machine busy with the
        // other tests. Most of the period instead, unless the test is of that.
        std::vector<std::string> args = {
            "-C",      dir.string(), "--plant", "127.0.0.1:" + std::to_string(port),
            "--clock", "plant",      "--until", std::to_string(until)};
        if (long_budget) args.insert(args.end(), {"--budget", "55"});
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(VANTRA_CONTROL_EXE, dir, false, args);
    }
    testing_support::Finished finish(std::chrono::milliseconds timeout = 120s) {
        return child_->finish(timeout);
    }
    Child& child() { return *child_; }

  private:
    std::unique_ptr<Child> child_;
};

void expect_clean_exit(const testing_support::Finished& f) {
    EXPECT_FALSE(f.timed_out);
    EXPECT_EQ(f.exit_status, 0) << f.err;
}

void expect_safe_setpoints(const std::vector<Line>& lines) {
    for (const auto& l : lines) {
        if (!l.written) continue;
        EXPECT_TRUE(std::isfinite(l.setpoint)) << l.time;
        EXPECT_GE(l.setpoint, 0.002) << l.time;
        EXPECT_LE(l.setpoint, 0.012) << l.time;
    }
}

// Waits until control.log holds `count` lines (or the controller ended).
bool wait_for_lines(const fs::path& dir, std::size_t count, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (control_log(dir).size() >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- the hour -----------------------------------------------------------------------

TEST(ControlPlant, AnHourWithDirtyMirrorsHolds220) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--bias", "-100", "--minutes", "61"});
    ASSERT_GT(plant.port(), 0);
    Controller control(dir.path(), plant, kStart + 3600.0);
    expect_clean_exit(control.finish());
    const auto rows = trace(plant_dir.path());
    double sum = 0.0;
    int n = 0;
    for (const auto& r : rows) {
        if (r[0] < kStart + 15 * 60 || r[0] > kStart + 3600.0) continue;
        sum += std::fabs(r[1] - 220.0);
        ++n;
    }
    ASSERT_GT(n, 250);
    const double mean = sum / n;
    std::printf("mean |outlet - 220| from minute 15 to 60: %.2f degC\n", mean);
    EXPECT_LE(mean, 1.0);
    const auto lines = control_log(dir.path());
    EXPECT_GE(lines.size(), 55u);
    expect_safe_setpoints(lines);
    // The bias found: the last estimates before the cloud near -100.
    int near = 0;
    for (const auto& l : lines) near += l.time < kStart + 44 * 60 && std::fabs(l.bias + 100) < 10;
    EXPECT_GT(near, 20);
    EXPECT_GE(plant_log(dir.path()).size(), 2u);
}

// ---- the scenario days ------------------------------------------------------------------

// tests/control/days: `model`'s pv.txt (empty: the bundled one) and `day`'s
// extinp.txt in `dir`.
void lay_day(const fs::path& dir, const std::string& model, const std::string& day) {
    const fs::path days = VANTRA_DAYS_DIR;
    testing_support::copy_example(dir);
    if (!model.empty())
        fs::copy_file(days / model / "pv.txt", dir / "pv.txt",
                      fs::copy_options::overwrite_existing);
    fs::copy_file(days / day / "extinp.txt", dir / "extinp.txt",
                  fs::copy_options::overwrite_existing);
}

// Mean |true outlet - 220| of the trace from minute `from` to `to`.
double mean_deviation(const fs::path& dir, double from, double to) {
    double sum = 0.0;
    int n = 0;
    for (const auto& r : trace(dir)) {
        if (r[0] < kStart + from * 60 || r[0] > kStart + to * 60) continue;
        sum += std::fabs(r[1] - 220.0);
        ++n;
    }
    EXPECT_GT(n, 0);
    return sum / n;
}

void run_to_end(const std::string& exe, const fs::path& dir, const std::vector<std::string>& args) {
    Child child(exe, dir, false, args);
    const auto f = child.finish(60s);
    ASSERT_FALSE(f.timed_out) << exe;
    ASSERT_EQ(f.exit_status, 0) << exe << ": " << f.err;
}

// The best any controller could do: the exact plan made on the plant's own
// model, state, bias and inputs, run open loop by the plant. Beside it the
// plan of the nominal model, no bias: what the days' mismatch costs.
TEST(ControlPlant, ThePlanOfPerfectKnowledgeHolds220OpenLoop) {
    const struct {
        const char* model;
        const char* bias;
        double perfect_at_most, nominal_at_least;
    } cases[] = {{"loss10", "-100", 0.2, 3.0}, {"transfer", "50", 0.2, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ScratchDir plant, plan, nominal;
        lay_day(plant.path(), c.model, "clear");
        lay_day(plan.path(), c.model, "clear");
        lay_day(nominal.path(), "", "clear");
        const std::vector<std::string> fast = {"--port", "0", "--speed", "1e6", "--noise", "0"};
        const auto with = [&](std::vector<std::string> more) {
            more.insert(more.begin(), fast.begin(), fast.end());
            return more;
        };
        const std::string at = std::to_string(kStart);
        run_to_end(VANTRA_PLANT_EXE, plan.path(),
                   with({"--minutes", "1", "--bias", c.bias, "--state-at", at, "--state-out",
                         "state.txt"}));
        run_to_end(VANTRA_PLANT_EXE, nominal.path(),
                   with({"--minutes", "1", "--state-at", at, "--state-out", "state.txt"}));
        for (const fs::path& d : {plan.path(), nominal.path()}) {
            run_to_end(VANTRA_EXE, d, {"--exact", "--state", "state.txt"});
        }
        run_to_end(VANTRA_PLANT_EXE, plant.path(),
                   with({"--minutes", "61", "--bias", c.bias, "--schedule",
                         (plan / "vantra.dat").string()}));
        const double perfect = mean_deviation(plant.path(), 15, 60);
        run_to_end(VANTRA_PLANT_EXE, plant.path(),
                   with({"--minutes", "61", "--bias", c.bias, "--schedule",
                         (nominal / "vantra.dat").string()}));
        const double open = mean_deviation(plant.path(), 15, 60);
        std::printf("%s: perfect knowledge %.2f, nominal plan %.2f degC\n", c.model, perfect, open);
        EXPECT_LE(perfect, c.perfect_at_most);
        EXPECT_GE(open, c.nominal_at_least);
    }
}

// vantra-control on the scenario days, the plant 60 times faster than real
// time, mean |true outlet - 220| over a stretch.
TEST(ControlPlant, ScenarioDaysHold220) {
    const struct {
        const char* what;
        const char* model;  // the plant's pv.txt; the controller's is the bundled one
        const char* day;    // the plant's extinp.txt; the controller's is the clear day
        std::vector<std::string> plant;
        double until, from, to;  // minutes after 11:00
        double at_most;
    } cases[] = {
        // Heat loss 10 % above pv.txt's, mirrors 100 W/m2 dirtier than the
        // sensors: an outage and a NaN outlet must not cost the bias found.
        // An estimate without memory fitted the window after the outage
        // without the bias: 2.4 degC off on average (0.13 with memory).
        {"an outage and a NaN outlet keep the bias",
         "loss10",
         "clear",
         {"--bias", "-100", "--minutes", "25", "--drop-at", "10", "--drop-for", "120", "--nan-at",
          "16", "--nan-for", "120"},
         24,
         12,
         24,
         0.3},
        // A cloud the forecast does not have (60 % for 7 minutes from minute
        // 28): the plan starts from the irradiance measured, and a period
        // runs as soon as the sun departs from the plan's. Planned on the
        // forecast's sun alone the outlet ran 8 degC off, with the
        // correction at the periods' times 2.1 to 2.8, at once 0.5 to 0.6.
        {"a cloud the forecast does not have",
         "",
         "cloud",
         {"--start", std::to_string(kStart + 20 * 60), "--minutes", "21"},
         40,
         26,
         40,
         1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir plant_dir, dir;
        lay_day(plant_dir.path(), c.model, c.day);
        lay_day(dir.path(), "", "clear");
        Plant plant(plant_dir.path(), c.plant);
        ASSERT_GT(plant.port(), 0);
        Controller control(dir.path(), plant, kStart + c.until * 60);
        expect_clean_exit(control.finish());
        const double mean = mean_deviation(plant_dir.path(), c.from, c.to);
        std::printf("%s: mean |outlet - 220| from minute %g to %g: %.2f degC\n", c.what, c.from,
                    c.to, mean);
        EXPECT_LE(mean, c.at_most);
        expect_safe_setpoints(control_log(dir.path()));
    }
}

// Plans slowed forty times on purpose at 20 times real time: half a period
// is 1.5 s of wall time, and a plan then takes several times that even on a
// machine a few times faster than this one (ten times, as on a slow plant
// computer, overran on only some periods here). A setpoint still goes out
// every period from the first, and the outlet holds once the bias is found.
TEST(ControlPlant, PlansCutAtTheirBudgetStillWriteEveryPeriodAndHold220) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--bias", "-100", "--minutes", "21"}, "20");
    ASSERT_GT(plant.port(), 0);
    ::setenv("VANTRA_CONTROL_SLOW_PLAN", "40", 1);
    Controller control(dir.path(), plant, kStart + 20 * 60, {}, false);
    ::unsetenv("VANTRA_CONTROL_SLOW_PLAN");
    expect_clean_exit(control.finish(240s));
    const auto lines = control_log(dir.path());
    ASSERT_GE(lines.size(), 18u);
    for (const auto& l : lines) EXPECT_TRUE(l.written) << l.time << " " << l.status;
    expect_safe_setpoints(lines);
    int cut = 0;
    for (const auto& l : lines) cut += l.status.find("partial") != std::string::npos;
    EXPECT_GT(cut, 0) << "the plans overran the budget";
    const double mean = mean_deviation(plant_dir.path(), 10, 20);
    std::printf("mean |outlet - 220| from minute 10 to 20: %.2f degC, %d of %zu periods partial\n",
                mean, cut, lines.size());
    EXPECT_LE(mean, 1.0);
}

// ---- faults ---------------------------------------------------------------------------

// A Modbus TCP proxy on 127.0.0.1 in front of `port` that holds every
// answer `least` to `most` wall seconds (in a fixed sequence, in order): a
// slow gateway; and from the PLC's clock reading `step_at` on, has the clock
// (the default map's, input registers 0-1) read `step` s more: a clock set.
// One connection at a time; ended with the object.
class Proxy {
  public:
    struct Faults {
        double least = 0.0, most = 0.0;
        double step_at = HUGE_VAL, step = 0.0;
    };
    Proxy(int port, Faults faults) : target_(port), f_(faults) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Proxy() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    using Clock = std::chrono::steady_clock;
    void serve() {
        int client = -1, plc = -1;
        std::deque<std::pair<Clock::time_point, std::string>> held;
        std::string answer;  // from the PLC, not yet a whole frame
        int answers = 0;
        const auto close_both = [&] {
            if (client >= 0) ::close(client);
            if (plc >= 0) ::close(plc);
            client = plc = -1;
            held.clear();
            answer.clear();
        };
        while (!stop_.load()) {
            pollfd fds[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {plc, POLLIN, 0}};
            ::poll(fds, 3, 5);
            if (fds[0].revents & POLLIN) {
                close_both();
                client = ::accept(listener_, nullptr, nullptr);
                plc = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(target_));
                if (::connect(plc, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close_both();
                continue;
            }
            char buf[4096];
            if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0 || ::write(plc, buf, n) != n) close_both();
            }
            if (plc >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::read(plc, buf, sizeof buf);
                if (n <= 0) {
                    close_both();
                } else {
                    answer.append(buf, n);
                    // Whole frames: the header's length counts from byte 6.
                    while (answer.size() >= 7) {
                        const std::size_t size = 6 + (static_cast<unsigned char>(answer[4]) << 8 |
                                                      static_cast<unsigned char>(answer[5]));
                        if (answer.size() < size) break;
                        std::string frame = answer.substr(0, size);
                        answer.erase(0, size);
                        set_clock(frame);
                        const double share = std::fmod(0.618033988749895 * ++answers, 1.0);
                        const auto hold = std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(f_.least + share * (f_.most - f_.least)));
                        held.emplace_back(Clock::now() + hold, std::move(frame));
                    }
                }
            }
            while (!held.empty() && held.front().first <= Clock::now()) {
                const std::string& out = held.front().second;
                if (::write(client, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                    close_both();
                    break;
                }
                held.pop_front();
            }
        }
        close_both();
    }

    // A read of input registers from 0: its first float32 is the clock.
    void set_clock(std::string& frame) {
        if (frame.size() < 13 || frame[7] != 4 || static_cast<unsigned char>(frame[8]) < 4) return;
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits = bits << 8 | static_cast<unsigned char>(frame[9 + k]);
        float clock;
        std::memcpy(&clock, &bits, sizeof clock);
        stepped_ = stepped_ || clock >= f_.step_at;
        if (!stepped_) return;
        clock = static_cast<float>(clock + f_.step);
        std::memcpy(&bits, &clock, sizeof bits);
        for (int k = 3; k >= 0; --k, bits >>= 8) frame[9 + k] = static_cast<char>(bits & 0xff);
    }

    int target_;
    Faults f_;
    bool stepped_ = false;
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ControlPlant, ADroppedConnectionIsWaitedOutAndASetpointFollows) {
    ScratchDir plant_dir, dir;
    // Dropped and refused from minute 3 for 90 s.
    Plant plant(plant_dir.path(), {"--drop-at", "3", "--drop-for", "90", "--minutes", "12"});
    ASSERT_GT(plant.port(), 0);
    Controller control(dir.path(), plant, kStart + 660.0);
    const auto f = control.finish();
    expect_clean_exit(f);
    EXPECT_NE(f.err.find("lost the PLC"), std::string::npos) << f.err;
    const double down = kStart + 180.0, up = down + 90.0;
    const auto rows = plant_log(dir.path());
    double back = 0.0;
    for (const auto& r : rows) {
        EXPECT_FALSE(r.time > down + 1.0 && r.time < up) << "a sample of the outage: " << r.time;
        if (back == 0.0 && r.time >= up) back = r.time;
    }
    ASSERT_GT(back, 0.0) << "never reconnected";
    const auto lines = control_log(dir.path());
    expect_safe_setpoints(lines);
    bool said = false, followed = false;
    for (const auto& l : lines) {
        said = said || l.status.find("disconnected") != std::string::npos;
        if (l.time > back && !followed) {
            EXPECT_TRUE(l.written) << "the first period after reconnecting, at " << l.time;
            followed = true;
        }
    }
    EXPECT_TRUE(said) << slurp(dir / "control.log");
    EXPECT_TRUE(followed);
}

// Through a gateway that holds every answer 0.2 to 0.45 s (within the 0.5-s
// timeout), at 20 times real time: 4 to 9 plant seconds of a 10-s sample.
// The samples and setpoints go on, on the plant's clock.
TEST(ControlPlant, AGatewayThatAnswersLateStillHasEverySampleAndSetpoint) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "8"}, "20");
    ASSERT_GT(plant.port(), 0);
    Proxy proxy(plant.port(), {.least = 0.2, .most = 0.45});
    ASSERT_GT(proxy.port(), 0);
    Controller control(dir.path(), proxy.port(), kStart + 420.0);
    const auto f = control.finish();
    expect_clean_exit(f);
    const auto rows = plant_log(dir.path());
    EXPECT_GE(rows.size(), 30u) << "of 42 samples:\n" << f.err;
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(rows.back().time, kStart + 390.0) << "the clock behind the plant's";
    const auto lines = control_log(dir.path());
    expect_safe_setpoints(lines);
    int written = 0;
    for (const auto& l : lines) written += l.written;
    EXPECT_GE(written, 5) << slurp(dir / "control.log");
    EXPECT_EQ(f.err.find("too slowly"), std::string::npos) << f.err;
}

// The PLC's clock set 10 minutes back at minute 10.5, between periods, the
// estimate goes on through the step, its bias never back at 0 (it read 0.00
// for 4 periods, the outlet down to 214.1 degC), and the outlet holds.
TEST(ControlPlant, APlcClockSetBackCarriesTheBiasThrough) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--bias", "-100", "--minutes", "26"});
    ASSERT_GT(plant.port(), 0);
    Proxy proxy(plant.port(), {.step_at = kStart + 630.0, .step = -600.0});
    ASSERT_GT(proxy.port(), 0);
    Controller control(dir.path(), proxy.port(), kStart + 900.0);
    const auto f = control.finish();
    expect_clean_exit(f);
    EXPECT_NE(f.err.find("the clock went back from"), std::string::npos) << f.err;
    const auto lines = control_log(dir.path());
    expect_safe_setpoints(lines);
    std::size_t step = 0;
    for (std::size_t k = 1; k < lines.size() && step == 0; ++k)
        if (lines[k].time < lines[k - 1].time) step = k;
    ASSERT_GT(step, 0u) << slurp(dir / "control.log");
    ASSERT_GE(lines.size(), step + 8) << slurp(dir / "control.log");
    for (std::size_t k = step - 2; k < lines.size(); ++k) {
        EXPECT_LT(std::fabs(lines[k].bias + 100.0), 30.0) << lines[k].time << "\n"
                                                          << slurp(dir / "control.log");
        EXPECT_TRUE(lines[k].written) << lines[k].time;
    }
    // The true outlet from the step on.
    for (const auto& r : trace(plant_dir.path())) {
        if (r[0] < kStart + 630.0) continue;
        EXPECT_NEAR(r[1], 220.0, 3.0) << "the true outlet at " << r[0];
    }
}

TEST(ControlPlant, ANanOutletIsLoggedAsMissingAndNeverBreaksTheLoop) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--nan-at", "2", "--nan-for", "120", "--minutes", "8"});
    ASSERT_GT(plant.port(), 0);
    Controller control(dir.path(), plant, kStart + 420.0);
    expect_clean_exit(control.finish());
    int nans = 0;
    for (const auto& r : plant_log(dir.path())) {
        if (std::isnan(r.outlet)) {
            ++nans;
            EXPECT_GE(r.time, kStart + 119.0);
            EXPECT_LE(r.time, kStart + 241.0);
        }
    }
    EXPECT_GE(nans, 8);
    const auto lines = control_log(dir.path());
    expect_safe_setpoints(lines);
    int written = 0;
    for (const auto& l : lines) written += l.written;
    EXPECT_GE(written, 5);
}

TEST(ControlPlant, AHalfWrittenForecastIsNotUsed) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "10"});
    ASSERT_GT(plant.port(), 0);
    testing_support::copy_example(dir.path());
    const std::string good = slurp(dir / "extinp.txt");
    Controller control(dir.path(), plant, kStart + 540.0);
    ASSERT_TRUE(wait_for_lines(dir.path(), 3));
    // A forecast service caught in the middle of writing the file.
    spit(dir / "extinp.new", good.substr(0, good.size() / 2 + 7));
    fs::rename(dir / "extinp.new", dir / "extinp.txt");
    const std::size_t replaced = control_log(dir.path()).size();
    ASSERT_TRUE(wait_for_lines(dir.path(), replaced + 2));
    spit(dir / "extinp.new", good);
    fs::rename(dir / "extinp.new", dir / "extinp.txt");
    const auto f = control.finish();
    expect_clean_exit(f);
    EXPECT_NE(f.err.find("half-written"), std::string::npos) << f.err;
    const auto lines = control_log(dir.path());
    expect_safe_setpoints(lines);
    int stale = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const bool is_stale = lines[k].status.find("stale-forecast") != std::string::npos;
        stale += is_stale;
        if (is_stale) {
            EXPECT_TRUE(lines[k].written) << "the last good forecast planned on";
            EXPECT_EQ(lines[k].status.find("persistence"), std::string::npos) << lines[k].status;
        }
    }
    EXPECT_GE(stale, 1);
    EXPECT_EQ(lines.back().status.find("stale-forecast"), std::string::npos)
        << "the good file used again";
}

TEST(ControlPlant, ARestartedControllerReadsItsLogBackAndEstimatesAtOnce) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "10"});
    ASSERT_GT(plant.port(), 0);
    {
        Controller first(dir.path(), plant, kStart + 240.0);
        expect_clean_exit(first.finish());
    }
    const std::size_t before = control_log(dir.path()).size();
    const std::size_t rows = plant_log(dir.path()).size();
    ASSERT_GE(rows, 20u);
    // Killed in the middle of a line.
    std::ofstream(dir / "plant.log", std::ios::app) << "40000.000 0.0040";
    Controller second(dir.path(), plant, kStart + 420.0);
    const auto f = second.finish();
    expect_clean_exit(f);
    EXPECT_NE(f.err.find("incomplete"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("read back"), std::string::npos) << f.err;
    const auto lines = control_log(dir.path());
    ASSERT_GT(lines.size(), before);
    const Line& restart = lines[before];
    EXPECT_TRUE(restart.written) << "the first period of the new run";
    EXPECT_EQ(restart.status, "ok");
    EXPECT_GT(plant_log(dir.path()).size(), rows) << "appended, readable";
}

TEST(ControlPlant, SigtermEndsTheRunWithoutASetpoint) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "30"});
    ASSERT_GT(plant.port(), 0);
    for (const int sig : {SIGTERM, SIGINT}) {
        Controller control(dir.path(), plant, kStart + 1800.0);
        const std::size_t before = control_log(dir.path()).size();
        ASSERT_TRUE(wait_for_lines(dir.path(), before + 3));
        control.child().signal(sig);
        // Within 2 s; a loaded machine gets some slack.
        const auto f = control.finish(10s);
        expect_clean_exit(f);
        double setpoint = 0.0;
        int heartbeat = 0;
        plant.holding(setpoint, heartbeat);
        // The heartbeat starts at 1 in every run: this run's writes, all logged.
        int this_run = 0;
        const auto lines = control_log(dir.path());
        for (std::size_t k = before; k < lines.size(); ++k) this_run += lines[k].written;
        EXPECT_EQ(heartbeat, this_run) << "one write per logged setpoint, none on the way out";
        EXPECT_NEAR(setpoint, lines.back().written ? lines.back().setpoint : setpoint, 1e-8)
            << "float32 on the wire";
        EXPECT_EQ(slurp(dir / "plant.log").back(), '\n');
        EXPECT_EQ(slurp(dir / "control.log").back(), '\n');
    }
}

// A FIFO as estimate.txt is no memory: said once, set aside, a memory of
// the controller's own in its place, and SIGTERM ends the run as ever (the
// controller waited for a writer that never came, SIGTERM or not).
TEST(ControlPlant, AFifoAsTheMemoryIsSetAsideAndSigtermStillEnds) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "30"});
    ASSERT_GT(plant.port(), 0);
    testing_support::copy_example(dir.path());
    ASSERT_EQ(::mkfifo((dir / "estimate.txt").c_str(), 0600), 0);
    Controller control(dir.path(), plant, kStart + 1800.0);
    ASSERT_TRUE(wait_for_lines(dir.path(), 4));
    control.child().signal(SIGTERM);
    const auto f = control.finish(10s);
    expect_clean_exit(f);
    const std::string says =
        "estimate.txt: cannot open: not a regular file: not used, set aside as "
        "estimate.txt.rejected\n";
    std::size_t count = 0;
    for (auto at = f.err.find(says); at != std::string::npos; at = f.err.find(says, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << f.err;
    EXPECT_TRUE(fs::is_fifo(dir / "estimate.txt.rejected"));
    EXPECT_TRUE(fs::is_regular_file(dir / "estimate.txt"));
}

TEST(ControlPlant, ScaledIntegersLowWordFirst) {
    ScratchDir plant_dir, dir;
    const std::string map = testing_support::kScaledLowFirstMap;
    spit(plant_dir / "plc.map", map);
    spit(dir / "plc.map", map);
    Plant plant(plant_dir.path(), {"--map", "plc.map", "--minutes", "8"});
    ASSERT_GT(plant.port(), 0);
    Controller control(dir.path(), plant, kStart + 420.0, {"--map", "plc.map"});
    expect_clean_exit(control.finish());
    const auto rows = plant_log(dir.path());
    ASSERT_GE(rows.size(), 30u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.time, std::round(r.time)) << "a clock of whole seconds";
        EXPECT_GT(r.outlet, 150.0);
        EXPECT_LT(r.outlet, 300.0);
        EXPECT_GT(r.irradiance, 500.0);
    }
    const auto lines = control_log(dir.path());
    expect_safe_setpoints(lines);
    int ok = 0;
    for (const auto& l : lines) ok += l.written && l.status == "ok";
    EXPECT_GE(ok, 4);
    // The plant applied them: its flow left the initial 0.004.
    bool moved = false;
    for (const auto& r : trace(plant_dir.path())) moved = moved || std::fabs(r[2] - 0.004) > 1e-4;
    EXPECT_TRUE(moved);
}

TEST(ControlPlant, ASecondControllerOnTheFolderIsRefusedAndAHangupIgnored) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "30"});
    ASSERT_GT(plant.port(), 0);
    Controller first(dir.path(), plant, kStart + 1800.0);
    ASSERT_TRUE(wait_for_lines(dir.path(), 2));
    Controller second(dir.path(), plant, kStart + 1800.0);
    const auto refused = second.finish(10s);
    EXPECT_EQ(refused.exit_status, 2) << refused.err;
    EXPECT_EQ(refused.err, "vantra-control: " + dir.path().string() +
                               ": in use by another vantra-control (PID " +
                               std::to_string(first.child().pid()) + ")\n");
    // A hangup (the terminal closed) leaves the first running.
    first.child().signal(SIGHUP);
    const std::size_t before = control_log(dir.path()).size();
    ASSERT_TRUE(wait_for_lines(dir.path(), before + 2)) << "still controlling";
    first.child().signal(SIGTERM);
    expect_clean_exit(first.finish(10s));
    // One writer: one line per period, rows in order.
    const auto lines = control_log(dir.path());
    for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_GT(lines[k].time, lines[k - 1].time);
    const auto rows = plant_log(dir.path());
    for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_GT(rows[k].time, rows[k - 1].time);
}

TEST(ControlPlant, WritesThePlcRefusesKeepTheConnection) {
    // The controller's map puts the setpoint where the plant has no register:
    // every write is answered with an exception, the reads are as usual.
    ScratchDir plant_dir, dir;
    spit(dir / "plc.map",
         "clock      input   0   float32 high-first\n"
         "flow       input   2   float32 high-first\n"
         "outlet     input   4   float32 high-first\n"
         "irradiance input   6   float32 high-first\n"
         "ambient    input   8   float32 high-first\n"
         "inlet      input   10  float32 high-first\n"
         "setpoint   holding 100 float32 high-first\n"
         "heartbeat  holding 102 uint16  high-first\n");
    Plant plant(plant_dir.path(), {"--minutes", "5"});
    ASSERT_GT(plant.port(), 0);
    Controller control(dir.path(), plant, kStart + 240.0, {"--map", "plc.map"});
    const auto f = control.finish();
    expect_clean_exit(f);
    EXPECT_EQ(f.err.find("lost the PLC"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("the PLC refuses the setpoint: writing holding registers 100..102"),
              std::string::npos)
        << f.err;
    const auto lines = control_log(dir.path());
    ASSERT_GE(lines.size(), 4u);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        EXPECT_TRUE(lines[k].written) << "the setpoint sent, at " << lines[k].time;
        EXPECT_EQ(lines[k].status, "write-refused") << lines[k].time;
    }
    EXPECT_GE(plant_log(dir.path()).size(), 20u) << "sampled all along";
}

// ---- what ends the program at start ----------------------------------------------------

// With the system clock an --until already passed is known at once: one
// line, before plant.log is read, the PLC tried or a log or the lock made.
TEST(ControlPlant, AnUntilAlreadyPassedIsRefusedBeforeAnythingIsTouched) {
    ScratchDir dir;
    testing_support::copy_example(dir.path());
    spit(dir / "plant.log", "39000 0.004 220.5 900 25 150\n");
    const auto before = testing_support::entries(dir.path());
    // Nothing listens on port 1: trying it would be said.
    Child child(VANTRA_CONTROL_EXE, dir.path(), false, {"--plant", "127.0.0.1:1", "--until", "0"});
    const auto f = child.finish(10s);
    EXPECT_EQ(f.exit_status, 2);
    EXPECT_EQ(f.err.rfind("vantra-control: --until 0.0 s (00:00:00) has already passed: the clock "
                          "reads ",
                          0),
              0u)
        << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
    EXPECT_EQ(testing_support::entries(dir.path()), before);
}

TEST(ControlPlant, UnusableStartEndsWithStatus2AndNothingWritten) {
    ScratchDir plant_dir, dir;
    Plant plant(plant_dir.path(), {"--minutes", "10"});
    ASSERT_GT(plant.port(), 0);
    const std::string at = "127.0.0.1:" + std::to_string(plant.port());
    testing_support::copy_example(dir.path());
    spit(dir / "unknown-type.map", "clock input 0 real high-first\n");
    spit(dir / "missing.map",
         "clock input 0 float32 high-first\nflow input 2 float32 high-first\n");
    fs::create_directory(dir / "nopv");
    // What is no file of a few lines: read on, they would never end or never come.
    fs::create_symlink("/dev/zero", dir / "zero.map");
    ASSERT_EQ(::mkfifo((dir / "fifo.map").c_str(), 0600), 0);
    spit(dir / "binary.map", "clock input 0 \x01\x1b[2Jfloat32 high-first\n");
    spit(dir / "huge.map", std::string(2 << 20, '#'));
    fs::create_directory(dir / "fifopv");
    ASSERT_EQ(::mkfifo((dir / "fifopv" / "pv.txt").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"-C", dir.path().string(), "--plant", at, "--map", "unknown-type.map"},
         "unknown-type.map: line 1"},
        {{"-C", dir.path().string(), "--plant", at, "--map", "missing.map"}, "missing.map: line"},
        {{"-C", dir.path().string(), "--plant", at, "--map", "absent.map"}, "absent.map"},
        {{"-C", (dir / "nopv").string(), "--plant", at}, "pv.txt"},
        {{"-C", dir.path().string(), "--plant", at, "--map", "zero.map"},
         "zero.map: cannot be read: not a regular file"},
        {{"-C", dir.path().string(), "--plant", at, "--map", "fifo.map"},
         "fifo.map: cannot be read: not a regular file"},
        {{"-C", dir.path().string(), "--plant", at, "--map", "binary.map"},
         "binary.map: line 1: unknown type '\\x01\\x1b[2Jfloat32'"},
        {{"-C", dir.path().string(), "--plant", at, "--map", "huge.map"},
         "huge.map: cannot be read: larger than 1048576 bytes"},
        {{"-C", (dir / "fifopv").string(), "--plant", at}, "pv.txt: not a regular file"},
        {{"-C", dir.path().string(), "--plant", at, "--until", "24:00"}, "--until"},
        {{"-C", (dir / "absent").string(), "--plant", at}, "absent: cannot change to it"},
        {{"-C", dir.path().string(), "--plant", at, "--period", "-1"}, "--period"},
        {{"-C", dir.path().string()}, "--plant"},
        // Unit ids libmodbus cannot address over TCP: every request would go
        // out as unit 255.
        {{"-C", dir.path().string(), "--plant", at, "--unit", "248"}, "--unit 248: libmodbus"},
        {{"-C", dir.path().string(), "--plant", at, "--unit", "254"}, "--unit 254: libmodbus"},
    };
    for (const auto& c : cases) {
        Child child(VANTRA_CONTROL_EXE, dir.path(), false, c.args);
        const auto f = child.finish(10s);
        EXPECT_EQ(f.exit_status, 2) << c.says;
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find("vantra-control: "), 0u) << f.err;
    }
    double setpoint = 0.0;
    int heartbeat = -1;
    plant.holding(setpoint, heartbeat);
    EXPECT_EQ(heartbeat, 0) << "nothing written to the PLC";
    EXPECT_FALSE(fs::exists(dir / "control.log"));
}

}  // namespace
