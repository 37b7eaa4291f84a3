// The simulated loop's Modbus TCP server on 127.0.0.1: several clients at
// once through ppoll(), any unit id answered. Each connection's bytes are
// gathered on its own until a frame is whole (non-blocking sockets), so that
// a client sending slowly stalls no other; libmodbus answers the frames.
#pragma once

#include <modbus/modbus.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "fieldbus/register_map.hpp"

namespace plant {

// The port cannot be listened on; what() names it and the reason.
struct ListenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
  public:
    // At most this many connections: a new one beyond closes the one idle
    // longest.
    static constexpr std::size_t kMaxClients = 64;

    // Listens on 127.0.0.1:port (0: a free port, see port()). A connection
    // without a whole request for `idle` wall seconds is closed.
    Server(const fieldbus::RegisterMap& map, int port, double idle);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    modbus_mapping_t* mapping() { return mapping_; }

    // Answers requests until the monotonic `deadline` or a signal that
    // `unblocked` lets through. `on_write` runs after every request that
    // wrote holding registers has been answered.
    void serve_until(const timespec& deadline, const sigset_t& unblocked,
                     const std::function<void()>& on_write);

    // A dropped network: every connection closed and new ones refused (the
    // listening socket closed), until listen_again().
    void drop();
    // False while the port cannot be had again; call again later.
    bool listen_again();
    bool listening() const { return listener_ >= 0; }

  private:
    static modbus_t* new_context(int port);
    void open_listener();
    struct Client {
        int fd;
        timespec active;  // connected, or its last whole request
        int have = 0;     // bytes of the frame gathered so far
        std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> frame{};
    };
    void accept_client();
    // False when the client is to be closed.
    bool take_bytes(Client& c, const std::function<void()>& on_write);
    bool answer(Client& c, int length, const std::function<void()>& on_write);
    void close_client(std::size_t k);

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int port_ = 0;
    int listener_ = -1;
    double idle_;
    std::vector<Client> clients_;
};

}  // namespace plant
