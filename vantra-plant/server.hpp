// The simulated loop's Modbus TCP server on 127.0.0.1: several clients at
// once through select(), any unit id answered, libmodbus doing the framing.
#pragma once

#include <modbus/modbus.h>
#include <signal.h>
#include <time.h>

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
    // Listens on 127.0.0.1:port (0: a free port, see port()).
    Server(const fieldbus::RegisterMap& map, int port);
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
    void accept_client();
    void answer(std::size_t client, const std::function<void()>& on_write);

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int port_ = 0;
    int listener_ = -1;
    std::vector<int> clients_;
};

}  // namespace plant
