#include "monitor/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "monitor/render.hpp"

namespace monitor {

namespace {

constexpr const char* kJson = "application/json";

struct PageFile {
    const char* name;
    const char* type;
};
constexpr PageFile kPageFiles[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"view.js", "text/javascript; charset=utf-8"},
    {"view.css", "text/css; charset=utf-8"},
    {"uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"uPlot.min.css", "text/css; charset=utf-8"},
};

MHD_Result respond(void* cls, MHD_Connection* connection, const char* url, const char* method,
                   const char*, const char*, size_t*, void**) {
    const auto* server = static_cast<const std::pair<const Board*, const Assets*>*>(cls);
    const char* minutes = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "minutes");
    const Reply reply = answer(method, url, minutes, *server->first, *server->second);
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

bool load_assets(const std::string& dir, Assets& assets, std::string& error) {
    for (const PageFile& f : kPageFiles) {
        const std::string path = dir + "/" + f.name;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in || in.bad()) {
            error = path + ": cannot read it: " + std::strerror(errno);
            return false;
        }
        const std::string key = std::string("/") + f.name;
        assets[key == "/index.html" ? "/" : key] = Asset{f.type, body.str()};
    }
    return true;
}

Reply answer(const std::string& method, const std::string& path, const char* minutes,
             const Board& board, const Assets& assets) {
    if (method != "GET" && method != "HEAD") return {405, "text/plain", "GET or HEAD only\n"};
    if (path == "/api/status") return {200, kJson, status_json(board.copy())};
    if (path == "/api/plan") return {200, kJson, plan_json(board.copy())};
    if (path == "/api/history") {
        double m = 0.0;
        if (!parse_minutes(minutes, m)) {
            return {400, "text/plain", "minutes: a number above 0 and up to 720 expected\n"};
        }
        return {200, kJson, history_json(board.copy(m))};
    }
    if (path == "/metrics") {
        return {200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(board.copy())};
    }
    const auto file = assets.find(path);
    if (file != assets.end()) return {200, file->second.type, file->second.body};
    return {404, "text/plain", "not found\n"};
}

Server::Server(const Board& board, Assets assets, ServerSettings settings)
    : board_(board), assets_(std::move(assets)), settings_(std::move(settings)) {}

Server::~Server() {
    stop();
}

bool Server::start(std::string& error) {
    sockaddr_storage address{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, settings_.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(settings_.port));
    } else if (inet_pton(AF_INET6, settings_.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(settings_.port));
        flags |= MHD_USE_IPv6;
    } else {
        error = "'" + settings_.address + "' is not a numeric IPv4 or IPv6 address";
        return false;
    }
    context_ = {&board_, &assets_};
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(settings_.port), nullptr, nullptr, &respond, &context_,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
        settings_.connections, MHD_OPTION_CONNECTION_TIMEOUT, settings_.timeout,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024), MHD_OPTION_END);
    if (!daemon_) {
        error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) +
                ": " + std::strerror(errno);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : settings_.port;
    return true;
}

void Server::stop() {
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace monitor
