// The view's HTTP server on libmicrohttpd: read-only answers from a Board
// and the page's files, on threads of its own with bounded connections,
// memory and time, so that no client can hold up the control loop or keep
// others out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/board.hpp"

struct MHD_Daemon;
struct MHD_Connection;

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
    std::shared_ptr<const std::string> body;
    std::string etag;  // none when empty
};

// A request as far as the answer depends on it.
struct Request {
    std::string method, path;
    bool http10 = false;
    std::optional<std::string> host;  // the Host header, the last when more were given
    int hosts_given = 0;
    int minutes_given = 0;  // how often the query names `minutes`
    std::optional<std::string> minutes;
    std::string if_none_match;
};

// Which Host headers are answered: the names of the bound address (its
// numbers; localhost for a loopback one; any address's numbers for one of
// all interfaces) and the names given. A page elsewhere whose name was made
// to resolve here (DNS rebinding) sends its own name and is refused.
class Hosts {
  public:
    // False when `address` is not numeric.
    bool set(const std::string& address, std::vector<std::string> names);
    bool allowed(const std::string& host) const;
    bool loopback() const { return loopback_; }

  private:
    std::string bound_;  // as inet_pton gives it, 4 or 16 bytes
    bool any_ = false, loopback_ = false;
    std::vector<std::string> names_;  // lower case
};

// The answers, each rendered once per change of the board and given again
// from memory until the next (with its ETag, 304 to a client that has it).
// GET and HEAD of the page, its files, /api/status, /api/plan,
// /api/history?minutes=N and /metrics; 405 for other methods, 404 for other
// paths, 400 for a bad N or a missing Host, 421 for a Host not answered.
class Answers {
  public:
    Answers(const Board& board, Assets assets, Hosts hosts);
    Reply answer(const Request& r);
    // Answers rendered from the board so far.
    std::uint64_t renders() const;

  private:
    struct Rendered {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> body;
    };
    Reply rendered(const std::string& key, double minutes, std::string (*render)(const View&),
                   const char* type);

    const Board& board_;
    Assets assets_;
    Hosts hosts_;
    std::string tag_;  // this run's, so that a restart's tags differ
    mutable std::mutex mutex_;
    std::map<std::string, Rendered> cache_;
    std::uint64_t renders_ = 0;
};

struct ServerSettings {
    std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
    int port = 0;                       // 0: any free one
    unsigned connections = 256;         // open at once; more wait to be accepted
    unsigned timeout = 10;              // s a connection may sit idle
    // s from a connection's start (or its last answer) to a whole request
    // head: a client trickling bytes is dropped however often it sends.
    unsigned head_timeout = 5;
    std::vector<std::string> hosts;  // Host names answered besides the address's
    // Connections open at once from one client address, so that one host
    // cannot keep the control room's browsers out. None given: 64, or no
    // bound on a loopback address (where every client is this machine).
    std::optional<unsigned> per_address;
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
    std::uint64_t renders() const { return answers_ ? answers_->renders() : 0; }
    void stop();

    // The library's callbacks: what connections are open and since when
    // their request head is awaited (none while a request is answered).
    using Time = std::chrono::steady_clock::time_point;
    void opened(MHD_Connection* c);
    void closed(MHD_Connection* c);
    void awaiting(MHD_Connection* c, std::optional<Time> since);
    Answers& answers() { return *answers_; }

  private:
    void watch();

    const Board& board_;
    Assets assets_;
    ServerSettings settings_;
    std::unique_ptr<Answers> answers_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;

    // Open connections, their sockets and since when a head is awaited: one
    // awaited longer than head_timeout is shut down, and the library closes
    // it; so are those awaited longest while the connections are near their
    // bound.
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watching_ = false;
    struct Watched {
        int fd;
        std::optional<Time> since;
        bool shut = false;  // shut down, the library yet to close it
    };
    std::map<MHD_Connection*, Watched> heads_;
    std::thread watcher_;
};

}  // namespace monitor
