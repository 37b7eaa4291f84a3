// The view's HTTP server on libmicrohttpd: read-only answers from a Board
// and the page's files, on threads of its own with bounded connections,
// memory and idle time, so that no client can hold up the control loop.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "monitor/board.hpp"

struct MHD_Daemon;

namespace monitor {

struct Asset {
    std::string type;  // Content-Type
    std::string body;
};
// The page's files by request path ("/" is index.html).
using Assets = std::map<std::string, Asset>;

// The page's files from `dir`, as installed with the program. False with the
// file named in `error` when one is missing or unreadable.
bool load_assets(const std::string& dir, Assets& assets, std::string& error);

struct Reply {
    int status = 200;
    std::string type;
    std::string body;
};

// The answer to one request, apart from the network: GET and HEAD of the
// page, its files, /api/status, /api/plan, /api/history?minutes=N and
// /metrics; 405 for other methods, 404 for other paths, 400 for a bad N.
Reply answer(const std::string& method, const std::string& path, const char* minutes,
             const Board& board, const Assets& assets);

struct ServerSettings {
    std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
    int port = 0;                       // 0: any free one
    unsigned connections = 128;         // open at once; more are refused
    unsigned timeout = 10;              // s a connection may sit idle
};

class Server {
  public:
    Server(const Board& board, Assets assets, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and serves on a thread of the library's. False with the
    // reason when the address cannot be used.
    bool start(std::string& error);
    int port() const { return port_; }
    void stop();

  private:
    const Board& board_;
    Assets assets_;
    ServerSettings settings_;
    std::pair<const Board*, const Assets*> context_{};  // what the library's thread reads
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};

}  // namespace monitor
