// The view's HTTP server against clients in the test: what it answers to
// which request, and the clients it drops or refuses so that none can tie
// it up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/board.hpp"
#include "monitor/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking IPv4 client that owns one descriptor from construction to destruction; copying is
// deleted because two owners would close the same number twice. A failed connect does not throw
// but shows in connected(). On loopback the kernel can complete a connect before the server
// accepts it, so connected() does not mean that the server has taken the connection.
class Socket {
  public:
    // From 127.0.0.1, or another loopback address `from` (127.0.0.2: another host).
    explicit Socket(int port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Binding before connect fixes the source address the server sees. The port in `b` stays
        // 0, so the kernel picks a free one.
        if (from) {
            sockaddr_in b{};
            b.sin_family = AF_INET;
            inet_pton(AF_INET, from, &b.sin_addr);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b), 0) << from;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool connected() const { return connected_; }
    // Tests write to connections the server may already have dropped: MSG_NOSIGNAL turns that into
    // an error return where SIGPIPE would end the whole test run. The result is discarded on
    // purpose, and a short write is not retried.
    void send(const std::string& text) {
        (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Whether the server has closed it (without waiting).
    bool closed_now() {
        pollfd p{fd_, POLLIN, 0};
        // With a zero wait, nothing readable means still open. An end of stream or a reset also
        // makes the socket readable, and the recv below tells them from data.
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[256];
        // This consumes what it reads: if the server sent bytes before closing, a call takes up to
        // 256 of them and returns false, and a later call finds the end.
        return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    }
    // Everything until the server closes or `timeout` passes; `closed` says which.
    std::string receive(std::chrono::milliseconds timeout, bool& closed) {
        std::string got;
        const auto end = Clock::now() + timeout;
        closed = false;
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            // The cast rounds down, so with 0.4 ms left the wait would be 0 and the loop would
            // spin; the added 1 prevents that. A timeout or an interrupted poll goes back to the
            // loop's own check of the deadline.
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly end and a negative result an error such as a reset. Both count as
            // closed, and what arrived before is still returned.
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// A request as it is sent, on a connection of its own: the whole answer.
std::string send_whole(int port, const std::string& text, const char* from = nullptr) {
    Socket s(port, from);
    EXPECT_TRUE(s.connected());
    s.send(text);
    bool closed = false;
    // Reading ends when the server closes, so `text` should ask for Connection: close or be
    // something the server closes on by itself. On a connection kept alive this would take the
    // full 5 s.
    return s.receive(5000ms, closed);
}

// One request with the view's own Host.
std::string request(int port, const std::string& head) {
    // `head` must end each of its lines with \r\n, because Host is appended directly after it.
    // Nothing follows the blank line, so a request that announces a Content-Length here never
    // sends its body.
    return send_whole(port, head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The value of the first header spelled exactly as `name`, or "" when there is none. The leading
// \r\n ties the match to the start of a line; the 4 added to the name's length are that \r\n and
// the ": ", so for ETag the value starts 8 characters after the match.
std::string header_of(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// Everything after the first blank line, as sent: chunked encoding would not be undone. An answer
// without a blank line gives "", the same as an empty body.
std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A running server with two fixed pages and a board the tests can go on changing. The board is
// declared before the server because the server answers from it: members are destroyed in reverse
// order, so the server goes first.
struct Served {
    monitor::Board board{"9.9"};
    monitor::Server server;
    explicit Served(monitor::ServerSettings s = {})
        : server(board,
                 {{"/", {"text/html; charset=utf-8", "<p>page</p>"}},
                  {"/view.js", {"text/javascript", "go();"}}},
                 s) {
        // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be
        // used in a constructor. Tests that need the port ask the server for it after this.
        std::string error;
        EXPECT_TRUE(server.start(error)) << error;
        // The metrics leave out the sample gauges while the PLC is not connected, so both calls
        // are needed for the outlet of 219.5 to be found in /metrics.
        board.connection(true);
        board.sample({39600.0, 0.005, 219.5, 850.0});
    }
};

// Each row goes over a connection of its own. The POST row announces 3 bytes that are never sent,
// so the 405 has to come from the head alone.
TEST(MonitorHttp, WhatEachRequestIsAnswered) {
    Served v;
    const int port = v.server.port();
    ASSERT_GT(port, 0);
    const struct {
        std::string head;
        const char* status;
        const char* has;  // in the answer, head or body
    } cases[] = {
        {"GET / HTTP/1.1\r\n", "200", "<p>page</p>"},
        {"GET /view.js HTTP/1.1\r\n", "200", "Content-Type: text/javascript"},
        {"GET /api/status HTTP/1.1\r\n", "200", "\"outlet\":219.5"},
        {"GET /api/status?x=1 HTTP/1.1\r\n", "200", "Content-Type: application/json"},
        {"GET /api/plan HTTP/1.1\r\n", "200", "\"flows\":[]"},
        {"GET /api/history?minutes=30 HTTP/1.1\r\n", "200", "\"time\":[39600]"},
        {"GET /api/history HTTP/1.1\r\n", "200", "\"samples\""},
        {"GET /api/history?minutes=-3 HTTP/1.1\r\n", "400", "minutes"},
        {"GET /metrics HTTP/1.1\r\n", "200", "vantra_control_outlet_celsius 219.5"},
        {"GET /metrics HTTP/1.1\r\n", "200", "Content-Type: text/plain; version=0.0.4"},
        {"GET /index.html HTTP/1.1\r\n", "404", "not found"},
        {"GET /api/status/ HTTP/1.1\r\n", "404", "not found"},
        {"GET /../../etc/passwd HTTP/1.1\r\n", "404", ""},
        {"POST /api/status HTTP/1.1\r\nContent-Length: 3\r\n", "405", "Allow: GET, HEAD"},
        {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n", "405", "Allow: GET, HEAD"},
        {"DELETE /metrics HTTP/1.1\r\n", "405", "Allow: GET, HEAD"},
        {"OPTIONS * HTTP/1.1\r\n", "405", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = request(port, c.head);
        // The first 12 characters are "HTTP/1.1 " (9) and the status (3). An empty `has` is found
        // in any string, so those rows check the status only.
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.head << answer;
        EXPECT_NE(answer.find(c.has), std::string::npos) << c.head << answer;
    }
}

TEST(MonitorHttp, HeadAnswersTheHeadWithoutTheBody) {
    Served v;
    for (const char* path : {"/", "/api/status", "/metrics"}) {
        const std::string get =
            request(v.server.port(), std::string("GET ") + path + " HTTP/1.1\r\n");
        const std::string head =
            request(v.server.port(), std::string("HEAD ") + path + " HTTP/1.1\r\n");
        EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << path;
        EXPECT_EQ(body_of(head), "") << path;
        // HEAD must announce the length GET would send. The two answers can be compared because
        // nothing publishes to the board between the requests.
        const std::string length = "Content-Length: " + std::to_string(body_of(get).size());
        EXPECT_NE(head.find(length), std::string::npos) << path << head;
    }
}

TEST(MonitorHttp, AnAddressThatCannotBeUsedIsSaid) {
    monitor::Board board("v");
    // Even localhost is refused: start() takes numeric addresses only and says so in the error.
    // The empty string is refused in the same way.
    for (const char* address : {"localhost", "300.1.1.1", ""}) {
        monitor::ServerSettings s;
        s.address = address;
        monitor::Server server(board, {}, s);
        std::string error;
        EXPECT_FALSE(server.start(error)) << address;
        EXPECT_NE(error.find("numeric"), std::string::npos) << error;
    }
    // `taken` stays alive to the end of the test and holds its port, so `second`, on the same
    // address and port, must fail to listen and name both in its error.
    Served taken;
    monitor::ServerSettings s;
    s.port = taken.server.port();
    monitor::Server second(board, {}, s);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(s.port)), std::string::npos)
        << error;
}

TEST(MonitorHttp, ConnectionsBeyondTheLimitWaitAndIdleOnesAreDropped) {
    monitor::ServerSettings s;
    s.connections = 4;
    s.timeout = 2;
    Served v(s);
    std::vector<std::unique_ptr<Socket>> idle;
    for (int k = 0; k < 4; ++k) idle.push_back(std::make_unique<Socket>(v.server.port()));
    // The connects return as soon as the kernel has them; the pause gives the server time to take
    // all four before the fifth arrives.
    std::this_thread::sleep_for(200ms);
    // A fifth is not served while the four are open...
    Socket fifth(v.server.port());
    fifth.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // The 200 ms pause and this 1 s wait add up to about 1.2 s, inside the 2 s timeout, so the
    // four idle connections still hold their places and the fifth gets no byte.
    EXPECT_EQ(fifth.receive(1000ms, closed), "");
    // ...the idle ones are dropped after the timeout, and then there is room.
    for (auto& i : idle) {
        i->receive(5000ms, closed);
        EXPECT_TRUE(closed);
    }
    const std::string answer = request(v.server.port(), "GET /api/status HTTP/1.1\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
}

// Connections that say nothing take no room from a browser's: with more
// idle ones open than the server takes, those idle longest are closed to
// keep room, long before any timeout would.
TEST(MonitorHttp, IdleConnectionsBeyondTheBoundMakeRoomForRequests) {
    monitor::ServerSettings s;
    s.connections = 16;
    // With both timeouts at 60 s and at most 5 s spent on each request, no idle connection can
    // expire during the test. An answer then shows that the server closed idle ones to make room,
    // with 24 opened against a bound of 16.
    s.timeout = 60;
    s.head_timeout = 60;
    Served v(s);
    std::vector<std::unique_ptr<Socket>> idle;
    for (int k = 0; k < 24; ++k) idle.push_back(std::make_unique<Socket>(v.server.port()));
    std::this_thread::sleep_for(200ms);
    for (int k = 0; k < 3; ++k) {
        const std::string answer = request(v.server.port(), "GET /api/status HTTP/1.1\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << "request " << k << ": " << answer;
    }
}

TEST(MonitorHttp, AClientSendingAByteASecondHoldsUpNoOther) {
    Served v;
    Socket slow(v.server.port());
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
    std::size_t sent = 0;
    for (int k = 0; k < 3; ++k) {
        slow.send(head.substr(sent++, 1));
        const auto before = Clock::now();
        const std::string answer = request(v.server.port(), "GET /metrics HTTP/1.1\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
        // Sleeping until a fixed point after `before`, not for a second, keeps the pace at one
        // byte a second however long the request took. Only "GET" is sent in the three rounds, so
        // the slow head stays unfinished throughout.
        std::this_thread::sleep_until(before + 1s);
    }
    // A header that never ends runs into the connection's memory limit.
    Socket endless(v.server.port());
    endless.send("GET / HTTP/1.1\r\nX-Long: ");
    // 80 times 1024 is 81920 bytes of one header value. The server may close midway, and the
    // remaining sends then fail without effect.
    for (int k = 0; k < 80; ++k) endless.send(std::string(1024, 'a'));
    bool closed = false;
    const std::string answer = endless.receive(5000ms, closed);
    EXPECT_TRUE(closed);
    // The status is not pinned down: closing with unread input can reset the connection and lose
    // an error answer on its way. What must hold is that the connection ends and no 200 comes.
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
}

// The loop publishes while clients read: every answer is whole, and the
// history it gives stays in order (ThreadSanitizer runs this too).
TEST(MonitorHttp, AnswersWholeWhileTheLoopPublishes) {
    Served v;
    std::atomic<bool> stop{false};
    // Stands in for the control loop: a sample about every 200 µs, every sixth with a period and a
    // plan, and the connection flipping each time so that the sample gauges come and go in
    // /metrics. It uses `v` and `stop` by reference and so has to be joined before they go.
    std::thread loop([&] {
        for (int k = 0; !stop.load(); ++k) {
            v.board.sample({39600.0 + k, 0.005, 219.0, 800.0});
            if (k % 6 == 0) {
                monitor::Period p;
                p.time = 39600.0 + k;
                p.setpoint = 0.005;
                p.compute_seconds = 0.1;
                v.board.period(p);
                v.board.plan({{1.0, 2.0}, {0.004}, {219.0, 220.0}});
            }
            v.board.connection(k % 2 == 0);
            v.board.message(k, "note " + std::to_string(k));
            std::this_thread::sleep_for(200us);
        }
    });
    for (int k = 0; k < 30; ++k) {
        const char* path = k % 3 == 0 ? "/metrics" : k % 3 == 1 ? "/api/history" : "/api/status";
        const std::string answer =
            request(v.server.port(), std::string("GET ") + path + " HTTP/1.1\r\n");
        ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << path;
        const std::string body = body_of(answer);
        // An answer cut short, or with a length taken from another state of the board, fails here.
        // The last character is a second check: /metrics ends with a line end, the JSON answers
        // with a closing brace.
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
        EXPECT_EQ(body.back(), path[1] == 'm' ? '\n' : '}') << path;
    }
    stop.store(true);
    loop.join();
}

// A page elsewhere whose name was made to resolve to the view (DNS
// rebinding) sends its own name as Host: only the names of the bound address
// and those given are answered.
TEST(MonitorHttp, OnlyTheViewsOwnHostNamesAreAnswered) {
    const struct {
        const char* address;
        const char* host;
        bool allowed;
    } names[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.1", "localhost", true},
        {"127.0.0.1", "LocalHost.:8080", true},
        {"127.0.0.1", "scada.plant", true},
        {"127.0.0.1", "SCADA.plant.", true},
        {"127.0.0.1", "evil.example", false},
        {"127.0.0.1", "127.0.0.1.evil.example", false},
        {"127.0.0.1", "localhost.evil.example", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "[::1]", false},
        {"127.0.0.1", "127.0.0.1:80x", false},
        {"127.0.0.1", "127.0.0.1:", false},
        {"127.0.0.1", "", false},
        {"::1", "[::1]:8080", true},
        {"::1", "[0:0::1]", true},
        {"::1", "localhost", true},
        {"::1", "::1", false},
        {"::1", "127.0.0.1", false},
        {"0.0.0.0", "192.168.7.20:8080", true},
        {"0.0.0.0", "localhost", true},
        {"0.0.0.0", "evil.example", false},
        {"::", "192.168.7.20:8080", true},
        {"::", "[fe80::1]", true},
        {"::", "evil.example", false},
        {"192.168.7.20", "192.168.7.20", true},
        {"192.168.7.20", "localhost", false},
        {"192.168.7.20", "scada.plant", true},
    };
    for (const auto& c : names) {
        // The rule is tried without a socket, so the table can use addresses this machine does not
        // have.
        monitor::Hosts hosts;
        ASSERT_TRUE(hosts.set(c.address, {"scada.plant"}));
        EXPECT_EQ(hosts.allowed(c.host), c.allowed) << c.host << " on " << c.address;
    }

    // The same rule through the server itself. These requests carry their own Host lines, or none,
    // and so go through send_whole(), not request(), which would add another.
    monitor::ServerSettings settings;
    settings.hosts = {"scada.plant"};
    Served v(settings);
    const struct {
        std::string request;
        const char* status;
    } requests[] = {
        {"GET /api/status HTTP/1.1\r\nHost: scada.plant:8080\r\n", "200"},
        // One Host decides, not the first of two.
        {"GET /api/status HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n", "400"},
        {"GET /api/status HTTP/1.1\r\nHost: evil.example\r\nhost: localhost\r\n", "400"},
        {"GET /api/status HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n", "400"},
        {"GET /api/status HTTP/1.1\r\nHost: evil.example\r\n", "421"},
        {"GET / HTTP/1.1\r\nHost: evil.example:8080\r\n", "421"},
        {"GET /metrics HTTP/1.1\r\n", "400"},
        {"GET /metrics HTTP/1.0\r\n", "200"},
    };
    for (const auto& r : requests) {
        const std::string answer =
            send_whole(v.server.port(), r.request + "Connection: close\r\n\r\n");
        // Skipping 9 characters leaves the HTTP version out of the comparison; one of the requests
        // is HTTP/1.0, which may come without a Host.
        EXPECT_EQ(answer.substr(9, 3), r.status) << r.request << answer;
        // A refusal must not carry the board's data along: "outlet" is a key of the status answer.
        if (r.status[0] != '2') {
            EXPECT_EQ(answer.find("\"outlet\""), std::string::npos) << answer;
        }
    }
}

// An absent `minutes` takes the default, but one given without a value is an error, as is one
// given twice, even with equal values. 5%00 decodes to a 5 and a NUL, which a C string function
// would read as plain 5. Unknown parameters are ignored.
TEST(MonitorHttp, HistoryMinutesGivenOnceAsADecimalNumber) {
    Served v;
    const struct {
        const char* query;
        const char* status;
    } cases[] = {
        {"minutes=30", "200"},
        {"minutes=0.5", "200"},
        {"", "200"},
        {"minutes=0x10", "400"},
        {"minutes=5%00", "400"},
        {"minutes=5%20", "400"},
        {"minutes", "400"},
        {"minutes=", "400"},
        {"minutes=1e2", "400"},
        {"minutes=30&minutes=60", "400"},
        {"minutes=30&minutes=30", "400"},
        {"x=1&minutes=30", "200"},
    };
    for (const auto& c : cases) {
        const std::string answer =
            request(v.server.port(), std::string("GET /api/history?") + c.query + " HTTP/1.1\r\n");
        EXPECT_EQ(answer.substr(9, 3), c.status) << c.query << answer;
    }
}

// Clients polling as fast as they can cost one rendering per change of the
// board; one that has the answer is told so (304) without it.
TEST(MonitorHttp, EachAnswerIsRenderedOncePerChangeOfTheBoard) {
    Served v;
    for (const char* path : {"/api/history?minutes=720", "/api/status", "/metrics"}) {
        const auto get = [&](const std::string& extra) {
            return request(v.server.port(), std::string("GET ") + path + " HTTP/1.1\r\n" + extra);
        };
        // renders() counts over all paths, so the count is taken afresh for each one. The first
        // request adds 1, the five repeats and the 304 add none, and the request after the message
        // adds 1 more: before + 2.
        const std::uint64_t before = v.server.renders();
        const std::string first = get("");
        const std::string tag = header_of(first, "ETag");
        // Without this, two missing tags would compare equal below and the repeats would prove
        // nothing.
        ASSERT_FALSE(tag.empty()) << first;
        for (int k = 0; k < 5; ++k) EXPECT_EQ(header_of(get(""), "ETag"), tag) << path;
        EXPECT_EQ(v.server.renders(), before + 1) << path;
        const std::string again = get("If-None-Match: " + tag + "\r\n");
        EXPECT_EQ(again.substr(0, 12), "HTTP/1.1 304") << again;
        EXPECT_EQ(body_of(again), "") << path;
        // A change of the board: a new answer, whole to a client with the old.
        v.board.message(39600.0, "a change");
        const std::string changed = get("If-None-Match: " + tag + "\r\n");
        EXPECT_EQ(changed.substr(0, 12), "HTTP/1.1 200") << changed;
        EXPECT_NE(header_of(changed, "ETag"), tag);
        EXPECT_EQ(v.server.renders(), before + 2) << path;
    }
}

// 130 clients each trickling a request head that never ends, opened again
// when dropped: each is dropped within the head's time, however often it
// sends, and a browser's request is answered meanwhile.
TEST(MonitorHttp, SlowHeadsAreDroppedAndOthersAnsweredMeanwhile) {
    monitor::ServerSettings s;
    s.head_timeout = 2;
    Served v(s);
    const int port = v.server.port();
    constexpr int kSlow = 130;
    // `slow` and `opened` share the index k. The main thread fills them before `drip` starts and
    // leaves them alone until it is joined; in between the two threads share only the atomics.
    std::vector<std::unique_ptr<Socket>> slow;
    std::vector<Clock::time_point> opened;
    std::atomic<int> dropped_late{0}, dropped{0};
    std::atomic<bool> stop{false};
    for (int k = 0; k < kSlow; ++k) {
        slow.push_back(std::make_unique<Socket>(port));
        slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
        opened.push_back(Clock::now());
    }
    std::thread drip([&] {
        while (!stop.load()) {
            for (int k = 0; k < kSlow; ++k) {
                if (slow[k]->closed_now()) {
                    // Generous: the server looks every 0.1 s, a busy machine later.
                    if (Clock::now() - opened[k] > 8s) ++dropped_late;
                    ++dropped;
                    // The replacement starts a new head at once, and `opened` is reset with it so
                    // that each connection's age is measured from its own start.
                    slow[k] = std::make_unique<Socket>(port);
                    slow[k]->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
                    opened[k] = Clock::now();
                } else {
                    // Each byte lengthens the X-Pad value and never ends the head. It also keeps
                    // the connection from being idle, so only a limit on the whole head's time can
                    // drop it.
                    slow[k]->send("a");
                }
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    for (int k = 0; k < 6; ++k) {
        std::this_thread::sleep_for(1s);
        const std::string answer = request(port, "GET / HTTP/1.1\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << "probe " << k << ": " << answer;
    }
    stop.store(true);
    drip.join();
    // The probes take at least 6 s against a head time of 2 s, enough for about two rounds of
    // drops, so asking for 130 in total leaves a slow machine some margin.
    EXPECT_GE(dropped.load(), kSlow) << "each slow client dropped at least once";
    EXPECT_EQ(dropped_late.load(), 0);
}

// One host's connections are bounded apart: another (127.0.0.2 here) still
// gets the page while the first holds all it may.
TEST(MonitorHttp, OneHostCannotTakeEveryConnection) {
    monitor::ServerSettings s;
    s.per_address = 4;
    Served v(s);
    const int port = v.server.port();
    std::vector<std::unique_ptr<Socket>> held;
    for (int k = 0; k < 4; ++k) held.push_back(std::make_unique<Socket>(port));
    // Gives the server time to count the four against their address before the fifth comes.
    std::this_thread::sleep_for(200ms);
    Socket fifth(port);
    fifth.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool closed = false;
    // Over the limit for one address the connection is closed without any HTTP answer, unlike the
    // limit on all connections, where a further one is left waiting.
    EXPECT_EQ(fifth.receive(2000ms, closed), "");
    EXPECT_TRUE(closed) << "a fifth from the same host is refused at once";
    const std::string answer = send_whole(
        port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
}

}  // namespace
