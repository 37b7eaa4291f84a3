// A PLC that answers wrongly, for the client's tests.
#pragma once

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace testing_support {

// A PLC of the test's own on a free port of 127.0.0.1: it answers the first
// request of its one connection the way `fault` says, then waits for the
// client to go or the test to end it.
enum class Fault { none, other_unit, other_transaction, exception, trickle };

class FakePlc {
  public:
    explicit FakePlc(Fault fault) : fault_(fault) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 1);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePlc() {
        done_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0) shutdown(client_, SHUT_RDWR);
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listener_);
    }
    int port() const { return port_; }

  private:
    bool read_all(uint8_t* p, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = recv(client_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void serve() {
        client_ = accept(listener_, nullptr, nullptr);
        if (client_ < 0) return;
        uint8_t req[260];
        if (!read_all(req, 7) || !read_all(req + 7, ((req[4] << 8) | req[5]) - 1u)) return;
        // Read registers: each word 0x4000 (a float32 of 2.0 with the next).
        std::vector<uint8_t> rsp(req, req + 8);
        const int count = (req[10] << 8) | req[11];
        rsp.push_back(static_cast<uint8_t>(2 * count));
        for (int i = 0; i < count; ++i) rsp.insert(rsp.end(), {0x40, 0x00});
        if (fault_ == Fault::other_unit) rsp[6] ^= 1;
        if (fault_ == Fault::other_transaction) rsp[1] ^= 1;
        if (fault_ == Fault::exception) {
            rsp.resize(9);
            rsp[7] |= 0x80;
            rsp[8] = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
        rsp[4] = static_cast<uint8_t>((rsp.size() - 6) >> 8);
        rsp[5] = static_cast<uint8_t>(rsp.size() - 6);
        if (fault_ != Fault::trickle) {
            send(client_, rsp.data(), rsp.size(), MSG_NOSIGNAL);
        } else {
            // A byte every 0.4 s: never silent long enough for a timeout
            // between bytes.
            for (size_t k = 0; k < rsp.size() && !done_; ++k) {
                if (send(client_, &rsp[k], 1, MSG_NOSIGNAL) != 1) return;
                for (int t = 0; t < 40 && !done_; ++t) usleep(10000);
            }
        }
        uint8_t rest[260];
        while (!done_ && recv(client_, rest, sizeof rest, 0) > 0) {
        }
    }
    Fault fault_;
    int listener_ = -1, port_ = 0;
    std::atomic<int> client_{-1};  // taken in the thread, shut down by the test
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace testing_support
