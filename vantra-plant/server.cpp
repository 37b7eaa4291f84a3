#include "vantra-plant/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fieldbus/modbus_io.hpp"

namespace plant {

namespace {

// Frames one client may have answered per look at the sockets: one that
// sends without pause does not keep the others waiting.
constexpr int kFramesPerTurn = 8;

constexpr int kHeader = 7;  // MBAP header: transaction, protocol, length, unit

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

double seconds_between(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

bool writes_holding(int function) {
    return function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS ||
           function == MODBUS_FC_WRITE_AND_READ_REGISTERS ||
           function == MODBUS_FC_MASK_WRITE_REGISTER;
}

// The whole frame's length from its header, 0 for a header that is not
// Modbus TCP's.
int frame_length(const uint8_t* header) {
    const int protocol = (header[2] << 8) | header[3];
    const int length = (header[4] << 8) | header[5];  // unit id and PDU
    if (protocol != 0 || length < 2 || kHeader - 1 + length > MODBUS_TCP_MAX_ADU_LENGTH) return 0;
    return kHeader - 1 + length;
}

// Whether the PDU is as long as its function says: libmodbus answers from the
// fields it finds there.
bool consistent(const uint8_t* pdu, int length) {
    switch (pdu[0]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return length == 5;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return length >= 6 && length == 6 + pdu[5];
        case MODBUS_FC_MASK_WRITE_REGISTER:
            return length == 7;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            return length >= 10 && length == 10 + pdu[9];
        default:
            return true;  // answered "illegal function"
    }
}

}  // namespace

Server::Server(const fieldbus::RegisterMap& map, int port, double idle) : port_(port), idle_(idle) {
    mapping_ = fieldbus::new_mapping(map);
    if (mapping_ == nullptr) throw ListenError("out of memory for the registers");
    try {
        open_listener();
    } catch (const ListenError&) {
        if (ctx_ != nullptr) modbus_free(ctx_);
        modbus_mapping_free(mapping_);
        throw;
    }
}

Server::~Server() {
    drop();
    if (ctx_ != nullptr) modbus_free(ctx_);
    modbus_mapping_free(mapping_);
}

// libmodbus sleeps the response timeout before it flushes after some
// exception answers (to a request it cannot parse): one peer's garbage would
// stall every other client that long.
modbus_t* Server::new_context(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) {
        throw ListenError("port " + std::to_string(port) + ": " + modbus_strerror(errno));
    }
    modbus_set_response_timeout(ctx, 0, 1000);
    return ctx;
}

void Server::open_listener() {
    if (ctx_ == nullptr) ctx_ = new_context(port_);
    const int fd = modbus_tcp_listen(ctx_, 16);
    if (fd < 0) {
        throw ListenError("port " + std::to_string(port_) + ": " + modbus_strerror(errno));
    }
    listener_ = fd;
    if (port_ == 0) {
        // Listen again on the same port after a drop.
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        modbus_free(ctx_);
        ctx_ = nullptr;
        ctx_ = new_context(port_);
    }
}

void Server::drop() {
    for (const Client& c : clients_) close(c.fd);
    clients_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
}

bool Server::listen_again() {
    if (listener_ >= 0) return true;
    try {
        open_listener();
    } catch (const ListenError&) {
        return false;
    }
    return true;
}

void Server::close_client(std::size_t k) {
    close(clients_[k].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(k));
}

void Server::accept_client() {
    int s = listener_;
    const int fd = modbus_tcp_accept(ctx_, &s);
    if (fd < 0) return;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    if (clients_.size() >= kMaxClients) {
        // Idle connections do not lock the others out.
        const auto oldest = std::min_element(
            clients_.begin(), clients_.end(), [](const Client& a, const Client& b) {
                return seconds_between(a.active, b.active) > 0.0;  // a before b
            });
        close_client(static_cast<std::size_t>(oldest - clients_.begin()));
    }
    clients_.push_back({fd, monotonic_now()});
}

bool Server::answer(Client& c, int length, const std::function<void()>& on_write) {
    if (!consistent(c.frame.data() + kHeader, length - kHeader)) return false;
    // libmodbus reads the fields where the function puts them: nothing of an
    // earlier frame past this one's end.
    std::fill(c.frame.begin() + length, c.frame.end(), uint8_t{0});
    modbus_set_socket(ctx_, c.fd);
    const bool sent = modbus_reply(ctx_, c.frame.data(), length, mapping_) >= 0;
    if (writes_holding(c.frame[kHeader])) on_write();
    c.active = monotonic_now();
    return sent;
}

bool Server::take_bytes(Client& c, const std::function<void()>& on_write) {
    for (int frames = 0; frames < kFramesPerTurn;) {
        // The header first, then the rest of the frame it announces.
        const int length = c.have < kHeader ? kHeader : frame_length(c.frame.data());
        if (length == 0) return false;  // not Modbus TCP
        if (c.have == length && length > kHeader) {
            if (!answer(c, length, on_write)) return false;
            c.have = 0;
            ++frames;
            continue;
        }
        const ssize_t n =
            recv(c.fd, c.frame.data() + c.have, static_cast<std::size_t>(length - c.have), 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.have += static_cast<int>(n);
    }
    return true;
}

void Server::serve_until(const timespec& deadline, const sigset_t& unblocked,
                         const std::function<void()>& on_write) {
    std::vector<pollfd> fds;
    for (;;) {
        const timespec now = monotonic_now();
        double left = seconds_between(now, deadline);
        if (left <= 0.0) return;
        for (std::size_t k = clients_.size(); k-- > 0;) {
            const double idle_left = idle_ - seconds_between(clients_[k].active, now);
            if (idle_left <= 0.0) {
                close_client(k);
            } else {
                left = std::min(left, idle_left);
            }
        }
        fds.clear();
        for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left);
        wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
        const int ready = ppoll(fds.data(), fds.size(), &wait, &unblocked);
        if (ready < 0) return;  // a signal: the caller looks at it
        if (ready == 0) continue;
        // The clients first, from the last: closing one moves none before it.
        for (std::size_t k = clients_.size(); k-- > 0;) {
            if (fds[k].revents == 0) continue;
            if (!take_bytes(clients_[k], on_write)) close_client(k);
        }
        if (listener_ >= 0 && (fds.back().revents & POLLIN) != 0) accept_client();
    }
}

}  // namespace plant
