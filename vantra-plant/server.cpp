#include "vantra-plant/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fieldbus/modbus_io.hpp"

namespace plant {

namespace {

// Beyond this many connections a new one is closed at once: select() takes
// descriptors below FD_SETSIZE only.
constexpr std::size_t kMaxClients = 64;

double seconds_until(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(deadline.tv_sec - now.tv_sec) +
           static_cast<double>(deadline.tv_nsec - now.tv_nsec) * 1e-9;
}

bool writes_holding(int function) {
    return function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS ||
           function == MODBUS_FC_WRITE_AND_READ_REGISTERS ||
           function == MODBUS_FC_MASK_WRITE_REGISTER;
}

}  // namespace

Server::Server(const fieldbus::RegisterMap& map, int port) : port_(port) {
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
// exception answers (to a request it cannot parse), and waits the byte
// timeout for the rest of a frame begun: one peer's garbage would stall every
// other client that long. On 127.0.0.1 a frame comes whole.
modbus_t* Server::new_context(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) {
        throw ListenError("port " + std::to_string(port) + ": " + modbus_strerror(errno));
    }
    modbus_set_response_timeout(ctx, 0, 1000);
    modbus_set_byte_timeout(ctx, 0, 50000);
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
    for (const int fd : clients_) close(fd);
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

void Server::accept_client() {
    int s = listener_;
    const int fd = modbus_tcp_accept(ctx_, &s);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients || fd >= FD_SETSIZE) {
        close(fd);
        return;
    }
    clients_.push_back(fd);
}

void Server::answer(std::size_t client, const std::function<void()>& on_write) {
    const int fd = clients_[client];
    modbus_set_socket(ctx_, fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const int n = modbus_receive(ctx_, query);
    bool gone = n < 0;
    if (n > 0) {
        gone = modbus_reply(ctx_, query, n, mapping_) < 0;
        if (writes_holding(query[modbus_get_header_length(ctx_)])) on_write();
    }
    if (gone) {
        close(fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(client));
    }
}

void Server::serve_until(const timespec& deadline, const sigset_t& unblocked,
                         const std::function<void()>& on_write) {
    for (;;) {
        const double left = seconds_until(deadline);
        if (left <= 0.0) return;
        fd_set readable;
        FD_ZERO(&readable);
        int top = -1;
        if (listener_ >= 0) {
            FD_SET(listener_, &readable);
            top = listener_;
        }
        for (const int fd : clients_) {
            FD_SET(fd, &readable);
            if (fd > top) top = fd;
        }
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left);
        wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
        const int ready = pselect(top + 1, &readable, nullptr, nullptr, &wait, &unblocked);
        if (ready < 0) return;  // a signal: the caller looks at it
        if (ready == 0) return;
        // Answer the clients first: accept_client() may add one.
        for (std::size_t i = clients_.size(); i-- > 0;) {
            if (FD_ISSET(clients_[i], &readable)) answer(i, on_write);
        }
        if (listener_ >= 0 && FD_ISSET(listener_, &readable)) accept_client();
    }
}

}  // namespace plant
