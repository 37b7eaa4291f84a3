// vantra-plant run as a child process at high speed on the bundled day and
// read over Modbus through the fieldbus library, as a controller reads it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fieldbus/modbus_io.hpp"
#include "fieldbus/register_map.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/plc_maps.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ScratchDir;

namespace {

// Runs the vantra-plant executable in a scratch copy of the example and checks what it serves over
// Modbus, the files it writes and its exit status. Plant starts the child and learns its port,
// Client reads and writes through that port, and Table and read_trace supply the values to compare
// with, from extinp.txt and plant-trace.txt. Plant time runs at --speed times wall time, so sleeps
// and timeouts are chosen for each test's speed. A test ends the plant before it reads the trace.
// kStart has to agree with the "--start" "40000" written out in the argument lists.
constexpr double kStart = 40000.0;  // s, in the bundled day

// The plant started in `dir`; the port it printed.
class Plant {
  public:
    // Port 0 lets the system pick a free port, so tests can run side by side; the number is then
    // taken from the first line the child prints. If no line comes within 20 s, or it is a
    // different one, port_ stays 0, which the tests assert against before they connect.
    Plant(const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "0"});
        child_ = std::make_unique<Child>(VANTRA_PLANT_EXE, dir, false, args);
        std::string line;
        if (!child_->next_line(line, 20s)) return;
        const std::string key = "vantra-plant: listening on 127.0.0.1:";
        if (line.rfind(key, 0) == 0) port_ = std::stoi(line.substr(key.size()));
    }
    int port() const { return port_; }
    // Asks for an orderly end and collects exit status and output. The trace is complete only
    // after this returns.
    testing_support::Finished stop() {
        child_->signal(SIGTERM);
        return child_->finish(5s);
    }
    // For runs that end by themselves, through --minutes or the end of the table; no signal is
    // sent.
    testing_support::Finished wait() { return child_->finish(10s); }

  private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// One libmodbus connection, owned for the object's lifetime. A failed connect is only recorded,
// not asserted, because the drop test expects refusals.
class Client {
  public:
    explicit Client(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        connected_ = modbus_connect(ctx_) == 0;
    }
    ~Client() {
        // modbus_free releases the context but does not close the socket, so the close has to come
        // first.
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    bool connected() const { return connected_; }
    modbus_t* ctx() { return ctx_; }
    // A failed read marks the test as failed but still returns s, because gtest's ASSERT macros
    // can only be used in functions that return void. The map must be the one the plant was
    // started with.
    fieldbus::Sample sample(const fieldbus::RegisterMap& map = fieldbus::default_map()) {
        fieldbus::Sample s{};
        std::string error;
        EXPECT_TRUE(fieldbus::read_sample(ctx_, map, s, error)) << error;
        return s;
    }

  private:
    modbus_t* ctx_;
    bool connected_ = false;
};

// A plain TCP connection to the plant, -1 when refused.
int connect_to(int port) {
    // A bare socket, so that tests can send malformed, partial or slow frames, which libmodbus
    // would not do.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the plant closed the connection within `timeout`.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    // Whole seconds and the rest in microseconds: 2000 ms gives 2 and 0, 100 ms gives 0 and
    // 100000.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    // recv returns 0 only when the peer has closed in order. A timeout or a reset gives -1 and a
    // received byte gives 1, and both count as not closed; such a byte is consumed.
    return recv(fd, &byte, 1, 0) == 0;
}

// extinp.txt's rows, interpolated as the loop's sensors read them.
class Table {
  public:
    // Each row is time, irradiance, ambient and inlet. Reading stops at the first row that does
    // not parse in full.
    explicit Table(const fs::path& file) {
        std::ifstream in(file);
        for (std::array<double, 4> r; in >> r[0] >> r[1] >> r[2] >> r[3];) rows_.push_back(r);
    }
    std::array<double, 3> at(double t) const {
        // Finds the first row from index 1 on that is not before t, so that rows_[k - 1] exists;
        // at least two rows are needed. With rows 39600 880 and 39615 881, t = 39607.5 gives w =
        // 0.5 and 880.5. A time outside the table is extrapolated from the nearest pair of rows.
        std::size_t k = 1;
        while (k + 1 < rows_.size() && rows_[k][0] < t) ++k;
        const auto& a = rows_[k - 1];
        const auto& b = rows_[k];
        const double w = (t - a[0]) / (b[0] - a[0]);
        return {a[1] + (b[1] - a[1]) * w, a[2] + (b[2] - a[2]) * w, a[3] + (b[3] - a[3]) * w};
    }
    double last_time() const { return rows_.back()[0]; }

  private:
    std::vector<std::array<double, 4>> rows_;
};

// outlet is the loop's own temperature; outlet_read is what the sensor reported, with its noise or
// the NaN of a fault.
struct TraceLine {
    double time, outlet, flow, outlet_read;
};
// A file that cannot be opened gives an empty vector, so callers check the size before they use
// the lines.
std::vector<TraceLine> read_trace(const fs::path& file) {
    std::ifstream in(file);
    std::vector<TraceLine> lines;
    for (std::string text; std::getline(in, text);) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream f(text);
        TraceLine l{};
        std::string read;
        f >> l.time >> l.outlet >> l.flow >> read;
        // The last field is read as text first, because stream extraction into a double does not
        // accept "nan".
        l.outlet_read = read == "nan" || read == "-nan" ? NAN : std::stod(read);
        lines.push_back(l);
    }
    return lines;
}

// Polls `fn` every 10 ms until it is true or `timeout` has passed.
template <class Fn>
bool eventually(Fn fn, std::chrono::milliseconds timeout = 5000ms) {
    // The steady clock keeps the deadline free of changes to the system time. fn may run past the
    // deadline, as it is not interrupted, and there is no extra try once the time is up.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// gtest builds a new fixture for each test, so each has its own directory and may overwrite the
// example's inputs. Plants started one after another in the same test share it and write the same
// plant-trace.txt, so a trace has to be read before the next plant starts.
class VantraPlant : public ::testing::Test {
  protected:
    void SetUp() override { testing_support::copy_example(dir_.path()); }
    ScratchDir dir_;
};

TEST_F(VantraPlant, ServesTheTableItsClockAndSeveralClients) {
    const double speed = 50.0;
    Plant plant(dir_.path(), {"--speed", "50", "--start", "40000", "--noise", "0"});
    ASSERT_NE(plant.port(), 0);
    // Any unit id is answered: libmodbus' TCP default (255), 1, 7.
    Client a(plant.port()), b(plant.port()), c(plant.port());
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    ASSERT_TRUE(c.connected());
    modbus_set_slave(b.ctx(), 1);
    modbus_set_slave(c.ctx(), 7);
    const Table table(dir_ / "extinp.txt");
    // Taken before the first sample, while the end is taken after the last one: wall is then no
    // shorter than the time between the two clocks, and the upper limit below holds however slow
    // the reads are.
    const auto t0 = std::chrono::steady_clock::now();
    const fieldbus::Sample first = a.sample();
    Client* clients[] = {&a, &b, &c};
    for (int i = 0; i < 6; ++i) {
        // The three connections take turns, two reads each. The expected inputs come from the
        // clock in the same sample, so the time the read took does not matter.
        const fieldbus::Sample s = clients[i % 3]->sample();
        const auto expected = table.at(s.clock);
        EXPECT_NEAR(s.irradiance, expected[0], 1e-3);
        EXPECT_NEAR(s.ambient, expected[1], 1e-4);
        EXPECT_NEAR(s.inlet, expected[2], 1e-4);
        // The flow travels as a float32, so it equals 0.004f widened to a double and not the
        // double 0.004.
        EXPECT_EQ(s.flow, static_cast<double>(0.004f));
        EXPECT_GT(s.outlet, 100.0);
        EXPECT_LT(s.outlet, 400.0);
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    const fieldbus::Sample last = b.sample();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(first.clock, kStart);
    EXPECT_GT(last.clock, first.clock);
    // Never ahead of its speed (a loaded machine may make it lag).
    EXPECT_LE(last.clock - first.clock, speed * wall + 0.5);
    // The sleeps add up to 0.9 s, or 45 plant seconds, which normally gives five trace lines; the
    // check for three leaves room for a machine that lags.
    const testing_support::Finished end = plant.stop();
    EXPECT_EQ(end.exit_status, 0) << end.err;
    // A line every 10 plant seconds from the start, flushed before the exit.
    const auto trace = read_trace(dir_ / "plant-trace.txt");
    ASSERT_GE(trace.size(), 3u);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].time, kStart + 10.0 * static_cast<double>(i));
        EXPECT_EQ(trace[i].outlet, trace[i].outlet_read) << "noise 0";
    }
    // No line may be missing at the end: with a last clock of 40047, the line for 40040 has to be
    // there, as 40040 + 10 is not below 40047.
    EXPECT_GE(trace.back().time + 10.0, last.clock);
}

TEST_F(VantraPlant, AppliesOnlyValidSetpoints) {
    Plant plant(dir_.path(), {"--speed", "50", "--start", "40000"});
    ASSERT_NE(plant.port(), 0);
    Client c(plant.port());
    ASSERT_TRUE(c.connected());
    const auto map = fieldbus::default_map();
    std::string error;
    uint16_t heartbeat = 0;
    // The heartbeat goes up with every write, by this lambda or the next, so the register shows
    // which write arrived last.
    const auto write = [&](double q) {
        ASSERT_TRUE(fieldbus::write_setpoint(c.ctx(), map, q, ++heartbeat, error)) << error;
    };
    // A controller that writes whatever it has, bound or not.
    const auto write_as_is = [&](double q) {
        // Two words for the float32 setpoint and one for the heartbeat, sent in a single request
        // to holding registers 0 to 2.
        uint16_t words[3];
        fieldbus::encode(map[fieldbus::Quantity::setpoint], q, words);
        words[2] = ++heartbeat;
        ASSERT_EQ(modbus_write_registers(c.ctx(), 0, 3, words), 3);
    };
    write(0.006);
    EXPECT_TRUE(eventually([&] { return c.sample().flow == static_cast<double>(0.006f); }));
    std::this_thread::sleep_for(300ms);  // 15 plant seconds: in the trace
    // 0.012 as a float32 is 0.0120000001: outside, as for a PLC checking in doubles.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), 0.02, 0.001, -0.006,
                             std::numeric_limits<double>::infinity(), 0.0, 0.012}) {
        // A refused value changes nothing that could be waited for, so the test gives the plant 50
        // ms, or 2.5 plant seconds, and then checks that the flow is still the earlier one.
        write_as_is(bad);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(c.sample().flow, static_cast<double>(0.006f)) << "after " << bad;
    }
    uint16_t stored = 0;
    // Refusing a setpoint does not refuse the request: after one good and seven bad writes the
    // register holds heartbeat 8.
    ASSERT_EQ(modbus_read_registers(c.ctx(), 2, 1, &stored), 1);
    EXPECT_EQ(stored, heartbeat);
    write(0.008);
    EXPECT_TRUE(eventually([&] { return c.sample().flow == static_cast<double>(0.008f); }));
    // Each flow has to last longer than the 10 plant seconds between trace lines, or it could fall
    // between two of them; 300 ms is 15.
    std::this_thread::sleep_for(300ms);
    write(0.012);  // the bound goes out as the float32 below it
    EXPECT_TRUE(eventually(
        [&] { return c.sample().flow == static_cast<double>(std::nextafter(0.012f, 0.0f)); }));
    std::this_thread::sleep_for(300ms);
    const testing_support::Finished end = plant.stop();
    EXPECT_EQ(end.exit_status, 0) << end.err;
    std::vector<double> flows;
    // Runs of equal flows collapse to one entry, so a bad setpoint that reached a trace line would
    // show up as an extra one. The trace holds rounded flows: the last one applied is about
    // 0.01199999917 and reads as 0.012.
    for (const TraceLine& l : read_trace(dir_ / "plant-trace.txt")) {
        if (flows.empty() || flows.back() != l.flow) flows.push_back(l.flow);
    }
    EXPECT_EQ(flows, (std::vector<double>{0.004, 0.006, 0.008, 0.012}));
}

TEST_F(VantraPlant, DropRefusesConnectionsForItsWindowThenAccepts) {
    // Plant minute 0.5 for 120 plant seconds: 0.5 s to 2.5 s of wall time.
    Plant plant(dir_.path(),
                {"--speed", "60", "--start", "40000", "--drop-at", "0.5", "--drop-for", "120"});
    ASSERT_NE(plant.port(), 0);
    // Minute 0.5 is 30 s after the start, so the window runs from 40030 to 40150.
    const double from = kStart + 30.0, to = from + 120.0;
    auto c = std::make_unique<Client>(plant.port());
    ASSERT_TRUE(c->connected());
    const auto map = fieldbus::default_map();
    double clock = 0.0;
    std::string error;
    // Polls the connection made before the window until a read fails. Reads that still succeed
    // must carry a clock from before the window, give or take half a second.
    ASSERT_TRUE(eventually([&] {
        const bool ok = fieldbus::read_clock(c->ctx(), map, clock, error);
        if (ok) {
            EXPECT_LT(clock, from + 0.5) << "answered inside the window";
        }
        return !ok;
    }));
    // Remembers that at least one new connection was turned away. Without it the test would also
    // pass if the plant only cut the old connection and accepted the next at once.
    bool refused = false;
    ASSERT_TRUE(eventually([&] {
        // Every try needs a new Client, since the connection is attempted in the constructor.
        c = std::make_unique<Client>(plant.port());
        if (!c->connected()) refused = true;
        return c->connected();
    }));
    EXPECT_TRUE(refused);
    ASSERT_TRUE(fieldbus::read_clock(c->ctx(), map, clock, error)) << error;
    // The first connection accepted again must not come before the window's end, with half a plant
    // second allowed.
    EXPECT_GE(clock, to - 0.5);
    EXPECT_EQ(plant.stop().exit_status, 0);
}

// A peer that sends what is not Modbus does not stop the others being
// served.
TEST_F(VantraPlant, GarbageFromOnePeerLeavesTheOthersServed) {
    Plant plant(dir_.path(), {"--speed", "20", "--start", "40000"});
    ASSERT_NE(plant.port(), 0);
    Client good(plant.port());
    ASSERT_TRUE(good.connected());
    const int fd = connect_to(plant.port());
    ASSERT_GE(fd, 0);
    // Read as a header: protocol id 0x5420, a length past any frame, then
    // function 0x54 of unit 'H'; libmodbus answers an exception or hangs up.
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    // One byte less than the array, to leave out the terminating NUL.
    ASSERT_EQ(send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk - 1));
    // A header whose length field is 0, although a unit id, a function and its arguments follow.
    const unsigned char zero_length[] = {0, 1, 0, 0, 0, 0, 1, 4, 0, 0, 0, 12};
    // The result is not checked, because the plant may already have hung up after the first bytes.
    // MSG_NOSIGNAL turns a broken pipe into an error return; the signal would end the test
    // program.
    send(fd, zero_length, sizeof zero_length, MSG_NOSIGNAL);
    close(fd);
    // Two things are checked: the connection opened before the junk still answers, and a new one
    // is still accepted afterwards.
    const fieldbus::Sample s = good.sample();
    EXPECT_GE(s.clock, kStart);
    Client later(plant.port());
    ASSERT_TRUE(later.connected());
    EXPECT_GE(later.sample().clock, s.clock);
    EXPECT_EQ(plant.stop().exit_status, 0);
}

// Connections that send nothing lock no one out: beyond 64 the one idle
// longest is closed, and any is closed after --idle seconds without a
// request.
TEST_F(VantraPlant, IdleConnectionsLockNoClientOut) {
    Plant plant(dir_.path(), {"--speed", "20", "--start", "40000"});
    ASSERT_NE(plant.port(), 0);
    // Each asks once (so that the plant has taken it, in this order), then
    // says nothing more.
    std::vector<int> idle;
    for (int k = 0; k < 64; ++k) {
        idle.push_back(connect_to(plant.port()));
        ASSERT_GE(idle.back(), 0);
        // Transaction 1, protocol 0, 6 bytes to follow, unit 1, function 4: read two input
        // registers from address 0. The answer has 13 bytes: 7 of header, the function, a byte
        // count and 4 of data.
        const uint8_t read_clock[] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 2};
        ASSERT_EQ(send(idle.back(), read_clock, sizeof read_clock, MSG_NOSIGNAL), 12);
        uint8_t answer[13];
        ASSERT_EQ(recv(idle.back(), answer, sizeof answer, MSG_WAITALL), 13) << k;
    }
    // The 65th connection. To take it, the plant has to close the one that asked longest ago,
    // which is idle.front().
    Client controller(plant.port());
    ASSERT_TRUE(controller.connected());
    EXPECT_GE(controller.sample().clock, kStart);
    EXPECT_TRUE(closed_by_peer(idle.front(), 2000ms)) << "the one idle longest";
    // Only one place was needed, so the connection that asked last must still be open.
    EXPECT_FALSE(closed_by_peer(idle.back(), 100ms));
    for (const int fd : idle) close(fd);
    EXPECT_EQ(plant.stop().exit_status, 0);

    Plant quick(dir_.path(), {"--speed", "20", "--start", "40000", "--idle", "0.3"});
    ASSERT_NE(quick.port(), 0);
    // Sends nothing at all, so the idle limit has to count from the connection itself and not from
    // a first request.
    const int fd = connect_to(quick.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd, 3000ms));
    close(fd);
    EXPECT_EQ(quick.stop().exit_status, 0);
}

// A client that sends its frame a byte every 30 ms (libmodbus waits 50 ms
// for each next byte) keeps no other waiting: every read of the controller
// is answered within its 0.5 s meanwhile, and the slow one too in the end.
TEST_F(VantraPlant, AClientSendingSlowlyStallsNoOther) {
    Plant plant(dir_.path(), {"--speed", "20", "--start", "40000"});
    ASSERT_NE(plant.port(), 0);
    Client controller(plant.port());
    ASSERT_TRUE(controller.connected());
    fieldbus::set_answer_timeout(controller.ctx(), 0.5);
    const int slow = connect_to(plant.port());
    ASSERT_GE(slow, 0);
    // Write 25 registers from 100: past the holding table, an exception.
    std::vector<uint8_t> frame(7 + 6 + 50, 0);
    // The length 57 counts the unit id, 6 bytes of function, address, count and byte count, and 50
    // of data for 25 registers. With the 6 bytes before the unit id the frame has 63 bytes; the
    // data stays zero.
    const uint8_t head[] = {0, 9, 0, 0, 0, 57, 1, 16, 0, 100, 0, 25, 50};
    std::copy(std::begin(head), std::end(head), frame.begin());
    std::atomic<bool> sent{false};
    // 63 bytes at 30 ms each take about 1.9 s, during which the main thread keeps reading. The
    // flag is atomic because both threads use it.
    std::thread dribble([&] {
        for (const uint8_t b : frame) {
            send(slow, &b, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(30ms);
        }
        sent = true;
    });
    int reads = 0;
    while (!sent) {
        const auto start = std::chrono::steady_clock::now();
        controller.sample();
        // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not
        // been joined, which terminates the program.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        ++reads;
        std::this_thread::sleep_for(20ms);
    }
    dribble.join();
    // Shows that the reads really ran alongside the slow frame, which leaves time for many more
    // than 20.
    EXPECT_GT(reads, 20);
    uint8_t answer[9] = {};
    timeval tv{2, 0};
    setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // An exception answer is 7 bytes of header, the function with its high bit set, here 0x90, and
    // a code. The timeout keeps a missing answer from blocking the test.
    EXPECT_EQ(recv(slow, answer, sizeof answer, MSG_WAITALL), 9);
    EXPECT_EQ(answer[7], 16 | 0x80);
    close(slow);
    EXPECT_EQ(plant.stop().exit_status, 0);
}

TEST_F(VantraPlant, NanOutletForItsWindow) {
    Plant plant(dir_.path(),
                {"--speed", "60", "--start", "40000", "--nan-at", "0.25", "--nan-for", "60"});
    ASSERT_NE(plant.port(), 0);
    Client c(plant.port());
    ASSERT_TRUE(c.connected());
    // Minute 0.25 is 15 s after the start: the window runs from 40015 to 40075, or 0.25 s to 1.25
    // s of wall time at speed 60.
    const double from = kStart + 15.0, to = from + 60.0;
    int nans = 0, after = 0;
    EXPECT_TRUE(eventually([&] {
        const fieldbus::Sample s = c.sample();
        // Samples within 0.1 s of either edge are not judged. The polling goes on until four
        // samples after the window have been seen, so that the recovery is checked too.
        if (s.clock > from + 0.1 && s.clock < to - 0.1) {
            EXPECT_TRUE(std::isnan(s.outlet)) << s.clock;
            ++nans;
        } else if (s.clock < from - 0.1 || s.clock > to + 0.1) {
            EXPECT_TRUE(std::isfinite(s.outlet)) << s.clock;
            if (s.clock > to) ++after;
        }
        return after > 3;
    }));
    // Without a sample inside the window the checks above would pass without testing the fault.
    EXPECT_GT(nans, 0);
    EXPECT_EQ(plant.stop().exit_status, 0);
    int traced = 0;
    for (const TraceLine& l : read_trace(dir_ / "plant-trace.txt")) {
        // The fault is in the reading only; the loop's own outlet stays finite throughout.
        EXPECT_TRUE(std::isfinite(l.outlet));
        if (l.time >= from && l.time < to) {
            EXPECT_TRUE(std::isnan(l.outlet_read)) << l.time;
            ++traced;
        }
    }
    // Trace lines fall on every tenth second from 40000, so the window holds 40020, 40030, 40040,
    // 40050, 40060 and 40070.
    EXPECT_EQ(traced, 6);
}

TEST_F(VantraPlant, ServesAMapOfScaledLowFirstIntegers) {
    // The map has to be in place before the plant starts. The test then reads the same file, so
    // both sides decode the registers alike.
    testing_support::spit(dir_ / "plc.map", testing_support::kScaledLowFirstMap);
    Plant plant(dir_.path(), {"--speed", "20", "--start", "40000", "--map", "plc.map"});
    ASSERT_NE(plant.port(), 0);
    Client c(plant.port());
    ASSERT_TRUE(c.connected());
    const auto map = fieldbus::read_map((dir_ / "plc.map").string());
    const Table table(dir_ / "extinp.txt");
    const fieldbus::Sample s = c.sample(map);
    const auto expected = table.at(s.clock);
    // The clock is whole seconds: the inputs may be half a second apart.
    EXPECT_NEAR(s.irradiance, expected[0], 0.6);
    EXPECT_NEAR(s.ambient, expected[1], 0.06);
    EXPECT_NEAR(s.inlet, expected[2], 0.06);
    EXPECT_NEAR(s.flow, 0.004, 1e-12);
    EXPECT_NEAR(std::round(s.outlet * 10.0), s.outlet * 10.0, 1e-9) << "tenths";
    EXPECT_GT(s.outlet, 100.0);
    // The clock's low word first, as the PLC's raw registers hold it.
    uint16_t raw[2] = {};
    ASSERT_EQ(modbus_read_input_registers(c.ctx(), 0, 2, raw), 2);
    // Times in this day fit the low word: 40000 is raw[0] = 40000 and raw[1] = 0. With the words
    // swapped, the value would be far above the limit checked below.
    const long seconds = static_cast<long>(raw[0]) | (static_cast<long>(raw[1]) << 16);
    EXPECT_GE(seconds, 40000);
    EXPECT_LT(seconds, 40000 + 3600);
    std::string error;
    ASSERT_TRUE(fieldbus::write_setpoint(c.ctx(), map, 0.0072, 7, error)) << error;
    uint16_t held[2] = {};
    ASSERT_EQ(modbus_read_registers(c.ctx(), 10, 2, held), 2);
    // The setpoint's scale is 0.00001, so 0.0072 is held as 720, with the heartbeat in the
    // register after it.
    EXPECT_EQ(held[0], 720);
    EXPECT_EQ(held[1], 7);
    EXPECT_TRUE(eventually([&] { return std::fabs(c.sample(map).flow - 0.0072) < 1e-12; }));
    EXPECT_EQ(plant.stop().exit_status, 0);
}

TEST_F(VantraPlant, EndsAfterItsMinutesOrTheTable) {
    const Table table(dir_ / "extinp.txt");
    struct Case {
        std::vector<std::string> args;
        double last_trace;
    };
    // 25 s before the table ends there is room for trace lines at 0, 10 and 20 s; the next would
    // lie past the last row.
    const double near_end = table.last_time() - 25.0;
    char start[32];
    std::snprintf(start, sizeof start, "%.1f", near_end);
    const Case cases[] = {
        {{"--speed", "200", "--start", "40000", "--minutes", "0.5"}, kStart + 30.0},
        {{"--speed", "200", "--start", start}, near_end + 20.0},
    };
    // Both runs write the same trace file, so each is waited for and read before the next one
    // starts.
    for (const Case& c : cases) {
        Plant plant(dir_.path(), c.args);
        ASSERT_NE(plant.port(), 0);
        const testing_support::Finished end = plant.wait();
        EXPECT_FALSE(end.timed_out);
        EXPECT_EQ(end.exit_status, 0) << end.err;
        const auto trace = read_trace(dir_ / "plant-trace.txt");
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().time, c.last_trace);
    }
}

TEST_F(VantraPlant, AnAlmostStoppedPlantStillServesAndEnds) {
    // The next step's wall time would overflow a timespec: no spinning past
    // the signal, clients still served.
    Plant plant(dir_.path(), {"--speed", "1e-300", "--start", "40000"});
    ASSERT_NE(plant.port(), 0);
    Client client(plant.port());
    ASSERT_TRUE(client.connected());
    // One plant second takes 1e300 s of wall time at this speed, so the clock must still show the
    // start exactly.
    EXPECT_EQ(client.sample().clock, kStart);
    const testing_support::Finished end = plant.stop();
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_status, 0) << end.err;
}

TEST_F(VantraPlant, RunsAScheduleOpenLoopAndWritesItsTrueState) {
    // 180 flows, one a minute from the start; setpoints are not listened to.
    std::string flows;
    // Cycles through 0.003 to 0.009. These are whole thousandths, so the six decimals of
    // std::to_string lose nothing.
    const auto flow_of = [](int j) { return 0.003 + 0.001 * (j % 7); };
    for (int j = 0; j < 180; ++j) flows += std::to_string(flow_of(j)) + "\n";
    testing_support::spit(dir_ / "flows.txt", flows);
    Plant plant(dir_.path(), {"--speed", "1e6", "--start", "40000", "--minutes", "10", "--bias",
                              "-50", "--noise", "0", "--schedule", "flows.txt", "--state-at",
                              "40300", "--state-out", "state.txt"});
    ASSERT_NE(plant.port(), 0);
    const testing_support::Finished end = plant.wait();
    EXPECT_EQ(end.exit_status, 0) << end.err;
    const auto trace = read_trace(dir_ / "plant-trace.txt");
    // Ten minutes are 600 s, a line every 10 s with both ends included.
    ASSERT_EQ(trace.size(), 61u);
    double outlet_at = NAN;
    for (const auto& l : trace) {
        // The minute a line falls in picks its flow, and a line on the minute already shows the
        // new one: 40060 gives j = 1 and 0.004.
        const int j = static_cast<int>((l.time - kStart) / 60.0);
        EXPECT_NEAR(l.flow, flow_of(j), 1e-9) << l.time;
        // Without such a line outlet_at stays NaN, and the comparison with the state file fails.
        if (l.time == 40300.0) outlet_at = l.outlet;
    }
    // 16 metal, 16 fluid (the last the outlet), then the plant's own biases.
    std::ifstream in(dir_ / "state.txt");
    std::vector<double> state;
    for (double v; in >> v;) state.push_back(v);
    ASSERT_EQ(state.size(), 35u);
    EXPECT_NEAR(state[31], outlet_at, 1e-4);
    EXPECT_GT(state[15], state[0]) << "metal warms along the tube";
    EXPECT_EQ(state[32], -50.0);
    EXPECT_EQ(state[33], 0.0);
    EXPECT_EQ(state[34], 0.0);

    // A time the run does not reach: said, exit 2.
    Plant short_run(dir_.path(), {"--speed", "1e6", "--start", "40000", "--minutes", "1",
                                  "--state-at", "40300", "--state-out", "late.txt"});
    // One minute from 40000 ends at 40060, before the state asked for at 40300. The plant must say
    // so and leave no state file behind.
    const testing_support::Finished late = short_run.wait();
    EXPECT_EQ(late.exit_status, 2);
    EXPECT_NE(late.err.find("--state-at 40300: the run ended at 40060"), std::string::npos)
        << late.err;
    EXPECT_FALSE(fs::exists(dir_ / "late.txt"));
}

// A long day run as a chain of open-loop runs, each from the state the one
// before wrote at its start, is the same loop as one run: the state carries
// the temperatures, not a fresh warm-up.
TEST_F(VantraPlant, ARunFromAWrittenStateGoesOnAsTheRunBefore) {
    std::string first, second;
    const auto flow_of = [](int j) { return 0.003 + 0.001 * (j % 5); };
    for (int j = 0; j < 180; ++j) {
        first += std::to_string(flow_of(j)) + "\n";
        // The second run starts five minutes into the first, so its entry j has to be the first
        // run's entry j + 5. At 40360, one run uses its entry 6 and the other its entry 1, and
        // both are 0.004.
        second += std::to_string(flow_of(j + 5)) + "\n";
    }
    testing_support::spit(dir_ / "first.txt", first);
    testing_support::spit(dir_ / "second.txt", second);
    Plant whole(dir_.path(),
                {"--speed", "1e6", "--start", "40000", "--minutes", "10", "--noise", "0",
                 "--schedule", "first.txt", "--state-at", "40300", "--state-out", "state.txt"});
    ASSERT_EQ(whole.wait().exit_status, 0);
    // Read now, because the second run writes its own trace to the same file.
    const auto one = read_trace(dir_ / "plant-trace.txt");
    Plant rest(dir_.path(), {"--speed", "1e6", "--start", "40300", "--minutes", "5", "--noise", "0",
                             "--schedule", "second.txt", "--state-in", "state.txt"});
    const testing_support::Finished end = rest.wait();
    ASSERT_EQ(end.exit_status, 0) << end.err;
    const auto chained = read_trace(dir_ / "plant-trace.txt");
    ASSERT_GE(chained.size(), 30u);
    for (const auto& l : chained) {
        // Lines are matched by their time and not by position, since the second trace begins at
        // 40300, in the middle of the first.
        const auto same = std::find_if(one.begin(), one.end(),
                                       [&](const TraceLine& o) { return o.time == l.time; });
        ASSERT_NE(same, one.end()) << l.time;
        EXPECT_NEAR(l.outlet, same->outlet, 1e-4) << l.time;
    }

    // A schedule of 180 numbers is not a state, which has 35; the message must name the file.
    Plant wrong(dir_.path(), {"--speed", "1e6", "--minutes", "1", "--state-in", "first.txt"});
    const testing_support::Finished refused = wrong.wait();
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("first.txt"), std::string::npos) << refused.err;
}

// A noisy irradiance sensor: the reading scatters about the table, the loop
// absorbs the clean sun (its trace is that of a run without the noise).
TEST_F(VantraPlant, IrradianceNoiseIsOnTheReadingOnly) {
    const Table table(dir_ / "extinp.txt");
    std::vector<double> off;
    {
        Plant plant(dir_.path(), {"--speed", "20", "--start", "40000", "--noise", "0",
                                  "--irradiance-noise", "60", "--seed", "7"});
        ASSERT_NE(plant.port(), 0);
        Client c(plant.port());
        ASSERT_TRUE(c.connected());
        for (int i = 0; i < 40; ++i) {
            const fieldbus::Sample s = c.sample();
            // The deviation from the table at the sample's own clock, which leaves the sensor's
            // noise.
            off.push_back(s.irradiance - table.at(s.clock)[0]);
            std::this_thread::sleep_for(30ms);
        }
        EXPECT_EQ(plant.stop().exit_status, 0);
    }
    double sum = 0.0, squares = 0.0;
    for (double d : off) {
        sum += d;
        squares += d * d;
    }
    // The standard deviation as the root of the mean square less the squared mean, so a constant
    // offset alone would give a spread near 0.
    const double mean = sum / off.size(), spread = std::sqrt(squares / off.size() - mean * mean);
    // 40 draws of a deviation of 60: within a wide margin of it, not zero.
    EXPECT_GT(spread, 30.0);
    EXPECT_LT(spread, 100.0);
    // Has to be read before the second plant replaces the file.
    const auto noisy = read_trace(dir_ / "plant-trace.txt");
    Plant clean(dir_.path(),
                {"--speed", "1e6", "--start", "40000", "--minutes", "3", "--noise", "0"});
    ASSERT_EQ(clean.wait().exit_status, 0);
    const auto quiet = read_trace(dir_ / "plant-trace.txt");
    ASSERT_GE(noisy.size(), 2u);
    // The runs differ in length, so only the lines both have are compared. They must be equal to
    // the last digit written, although the speeds differ.
    for (std::size_t i = 0; i < std::min(noisy.size(), quiet.size()); ++i) {
        EXPECT_EQ(noisy[i].outlet, quiet[i].outlet) << noisy[i].time;
    }
}

TEST_F(VantraPlant, UnusableInputsExitTwoNamingTheFile) {
    // One start that must fail: the arguments, a file to put in place beforehand if there is one,
    // and the text the error has to contain.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string file, text;  // written to `file` first when not empty
        std::string message;     // expected in the one line on standard error
        bool fifo = false;       // `file` a FIFO that no one writes, instead
    };
    // The setpoint case swaps only that line's scale, found by the heartbeat line after it, for
    // scale 0.00015 and offset 0.00004. The lower bound 0.002 then rounds to raw 13 and reads back
    // as 0.00199, below the bound. The case without a heartbeat cuts the same map off where that
    // line begins.
    const Case cases[] = {
        {"unknown option", {"--sped", "2"}, "", "", "unknown option '--sped'"},
        {"speed not a number", {"--speed", "fast"}, "", "", "--speed: 'fast' is not a number"},
        {"speed zero", {"--speed", "0"}, "", "", "--speed: '0' is not positive"},
        {"idle zero", {"--idle", "0"}, "", "", "--idle: '0' is not positive"},
        {"setpoint outside the bounds",
         {"--map", "plc.map"},
         "plc.map",
         std::string(testing_support::kScaledLowFirstMap)
             .replace(std::string(testing_support::kScaledLowFirstMap).find("0.00001\nheartbeat"),
                      7, "0.00015 0.00004"),
         "plc.map: line 8: setpoint cannot carry the flows 0.002 to 0.012: 0.002 reads back"},
        {"half a fault", {"--drop-at", "3"}, "", "", "--drop-at and --drop-for go together"},
        {"a state without its file",
         {"--state-at", "40000"},
         "",
         "",
         "--state-at and --state-out go together"},
        {"a state before the start",
         {"--state-at", "100", "--state-out", "s.txt"},
         "",
         "",
         "--state-at 100: outside the run's"},
        {"a state over pv.txt",
         {"--state-at", "40000", "--state-out", "pv.txt"},
         "",
         "",
         "pv.txt: the output is the input pv.txt"},
        {"missing schedule", {"--schedule", "absent.dat"}, "", "", "absent.dat: cannot open"},
        {"short schedule",
         {"--schedule", "flows.txt"},
         "flows.txt",
         "0.004 0.005\n",
         "flows.txt: 2 numbers"},
        {"port too big", {"--port", "70000"}, "", "", "--port: '70000' is more than 65535"},
        {"start outside the day", {"--start", "10"}, "", "", "--start 10: outside"},
        {"missing map", {"--map", "absent.map"}, "", "", "absent.map: cannot be read"},
        {"bad map",
         {"--map", "plc.map"},
         "plc.map",
         "clock input 0 real high-first\n",
         "plc.map: line 1: unknown type 'real'"},
        {"map without heartbeat",
         {"--map", "plc.map"},
         "plc.map",
         std::string(testing_support::kScaledLowFirstMap)
             .substr(0, std::string(testing_support::kScaledLowFirstMap).find("heartbeat")),
         "plc.map: line 8: no line for heartbeat"},
        {"bad extinp.txt",
         {},
         "extinp.txt",
         "39600 880 27 152\n39615 881 27 152\n39630 x 27 1\n",
         "extinp.txt: line 3: 'x' is not a number"},
        {"short extinp.txt",
         {},
         "extinp.txt",
         "39600 880 27 152\n39615 881 27 152\n",
         "extinp.txt: 2 rows: more than 2 required"},
        {"times backwards",
         {},
         "extinp.txt",
         "39600 880 27 152\n39615 881 27 152\n39610 881 27 152\n",
         "extinp.txt: row 3: time 39610 not after 39615"},
        {"bad pv.txt", {}, "pv.txt", "0.62\n0.031\nwet\n", "pv.txt: line 3: 'wet' is not a number"},
        {"no pv.txt", {"-C", "elsewhere"}, "", "", "elsewhere/pv.txt: No such file or directory"},
        {"pv.txt a FIFO", {}, "pv.txt", "", "pv.txt: not a regular file", true},
        {"map a FIFO",
         {"--map", "plc.map"},
         "plc.map",
         "",
         "plc.map: cannot be read: not a regular file",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that a file spoiled by one does not reach the next.
        ScratchDir dir;
        testing_support::copy_example(dir.path());
        if (c.fifo) {
            // mkfifo fails on a path that exists, so the example's own file goes first. Opening a
            // FIFO that has no writer normally blocks, so a plant that simply opened it would hang
            // until the time limit below.
            fs::remove(dir / c.file);
            ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0600), 0);
        } else if (!c.file.empty()) {
            testing_support::spit(dir / c.file, c.text);
        }
        // Child is used directly, because Plant would add its own --port and wait for a line that
        // must not come here.
        Child child(VANTRA_PLANT_EXE, dir.path(), false, c.args);
        const testing_support::Finished end = child.finish(10s);
        EXPECT_EQ(end.exit_status, 2);
        EXPECT_EQ(end.out, "") << "never listened";
        // Only the first line is judged. If the output has no newline, find gives npos and substr
        // takes all of it.
        const std::string first_line = end.err.substr(0, end.err.find('\n'));
        EXPECT_NE(first_line.find(c.message), std::string::npos) << end.err;
        EXPECT_EQ(first_line.rfind("vantra-plant: ", 0), 0u) << end.err;
    }
}

TEST_F(VantraPlant, PortInUseExitsTwoNamingIt) {
    Plant first(dir_.path(), {});
    ASSERT_NE(first.port(), 0);
    const std::string port = std::to_string(first.port());
    // Plant would put --port 0 in front, so the second one is a bare Child that asks for the port
    // the first was given.
    Child second(VANTRA_PLANT_EXE, dir_.path(), false, {"--port", port});
    const testing_support::Finished end = second.finish(10s);
    EXPECT_EQ(end.exit_status, 2) << end.err;
    EXPECT_NE(end.err.find("vantra-plant: port " + port + ": "), std::string::npos) << end.err;
    // The failed start must not have disturbed the plant that holds the port.
    EXPECT_EQ(first.stop().exit_status, 0);
}

}  // namespace
