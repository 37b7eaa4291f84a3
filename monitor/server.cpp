/*
 * Answers HTTP requests with the board's views and the page's files, through libmicrohttpd. Each
 * request is gathered from the library's callbacks, checked for its Host and method, and answered
 * from a cache that renders again only when the board's generation has moved on. Beside this, a
 * watcher thread keeps track of how long each connection has awaited a request head and shuts down
 * those that wait too long or crowd out new ones. The callbacks use both the answers and the watch
 * list, so start() sets these up before the daemon and stop() ends the daemon before the watcher.
 */
#include "monitor/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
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
// The only files read from the asset directory and served: a request's path is looked up among the
// loaded names and never joined to a directory.
constexpr PageFile kPageFiles[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"view.js", "text/javascript; charset=utf-8"},
    {"view.css", "text/css; charset=utf-8"},
    {"uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"uPlot.min.css", "text/css; charset=utf-8"},
};

// Every `minutes` of the query, with its bytes after a %00 kept, so that
// "5%00" is not taken for 5.
MHD_Result query_value(void* cls, MHD_ValueKind, const char* key, size_t, const char* value,
                       size_t value_size) {
    auto* r = static_cast<Request*>(cls);
    if (std::strcmp(key, "minutes") == 0) {
        ++r->minutes_given;
        // A key without a value gives an empty text, not an absent one: parse_minutes refuses the
        // first and takes the default for the second.
        r->minutes = value ? std::string(value, value_size) : std::string();
    }
    return MHD_YES;
}

// Every Host header: the one that decides must be the only one.
MHD_Result header_value(void* cls, MHD_ValueKind, const char* key, size_t, const char* value,
                        size_t value_size) {
    auto* r = static_cast<Request*>(cls);
    // Header names are compared without regard to case, unlike the query's key above.
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++r->hosts_given;
        r->host = value ? std::string(value, value_size) : std::string();
    }
    return MHD_YES;
}

// The first call for a request comes once its head is whole.
MHD_Result respond(void* cls, MHD_Connection* connection, const char* url, const char* method,
                   const char* version, const char*, size_t*, void** request_context) {
    auto* server = static_cast<Server*>(cls);
    // The context is null on a request's first call. With the head in, the connection no longer
    // counts as waiting, so the watcher leaves it alone while it is answered. The pointer stored
    // serves only as a mark that this was done.
    if (!*request_context) {
        server->awaiting(connection, std::nullopt);
        *request_context = server;
    }
    Request r;
    r.method = method;
    r.path = url;
    r.http10 = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &header_value, &r);
    if (const char* tags = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_IF_NONE_MATCH)) {
        r.if_none_match = tags;
    }
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &query_value, &r);
    const Reply reply = server->answers().answer(r);
    const std::string& body = *reply.body;
    // The library sends after this function has returned, when `reply` may have let go of its
    // body; hence the copy.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
    // Kept by the browser, but asked again each time: a 304 while the board
    // has not changed.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    if (!reply.etag.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, reply.etag.c_str());
    }
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // The queued response has a reference of its own; this gives up only the one from its
    // creation.
    MHD_destroy_response(response);
    return queued;
}

// A request answered: the next head on the connection is awaited from now.
void completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto* server = static_cast<Server*>(cls);
    server->awaiting(connection, std::chrono::steady_clock::now());
}

void notified(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) server->opened(connection);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) server->closed(connection);
}

std::shared_ptr<const std::string> text(const char* t) {
    return std::make_shared<const std::string>(t);
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, so the byte goes through unsigned
    // char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A name without the dot that may end it.
std::string bare_name(std::string s) {
    s = lower(std::move(s));
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The bytes of a numeric address, empty when it is not one.
std::string address_bytes(const std::string& text, bool v6) {
    // Room for an IPv6 address, the longer of the two; IPv4 fills 4 bytes.
    unsigned char bytes[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) return "";
    return std::string(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4);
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
        // The start page is kept under "/" alone, so a request for "/index.html" finds nothing.
        const std::string key = std::string("/") + f.name;
        assets[key == "/index.html" ? "/" : key] = Asset{f.type, body.str()};
    }
    return true;
}

// Names are brought to the form that allowed() compares: lower case, without a final dot. False
// means that the address is not numeric, and the names are then left as they were.
bool Hosts::set(const std::string& address, std::vector<std::string> names) {
    const bool v6 = address.find(':') != std::string::npos;
    bound_ = address_bytes(address, v6);
    if (bound_.empty()) return false;
    any_ = bound_.find_first_not_of('\0') == std::string::npos;
    loopback_ = v6 ? bound_ == std::string(15, '\0') + '\1' : bound_[0] == 127;
    names_.clear();
    for (auto& n : names) names_.push_back(bare_name(std::move(n)));
    return true;
}

// Splits the header into name and port, then accepts a numeric address that is the bound one,
// "localhost" where loopback is reachable, or a configured name. "[::1]:8080" is split into "::1"
// and ":8080", and "Plant.:8080" is compared as "plant".
bool Hosts::allowed(const std::string& host) const {
    std::string name, port;
    bool bracketed = false;
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        port = host.substr(close + 1);
        bracketed = true;
    } else if (host.find(':') != host.rfind(':')) {
        return false;  // an IPv6 address goes in brackets
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        // The port keeps its colon, so a length of 2 to 6 below means a colon and one to five
        // digits: "plant:" is refused. The number is not compared with the port listened on.
        if (colon != std::string::npos) port = host.substr(colon);
    }
    if (!port.empty() && (port.size() < 2 || port.size() > 6 ||
                          port.find_first_not_of("0123456789", 1) != std::string::npos)) {
        return false;
    }
    name = bare_name(name);
    if (name.empty()) return false;
    // Brackets decide the family: inside them only IPv6 is tried, without them only IPv4.
    const std::string bytes = address_bytes(name, bracketed);
    // All interfaces of a dual-stack socket take IPv4 clients too.
    if (!bytes.empty()) return any_ || bytes == bound_;
    // Brackets are for addresses, so what they hold is not tried as a name.
    if (bracketed) return false;
    if (name == "localhost") return loopback_ || any_;
    for (const auto& n : names_)
        if (n == name) return true;
    return false;
}

Answers::Answers(const Board& board, Assets assets, Hosts hosts)
    : board_(board), assets_(std::move(assets)), hosts_(std::move(hosts)) {
    // The start time marks this run's ETags. Generations count from 0 again after a restart, and
    // without the mark a browser could be told that its copy from an earlier run is still current.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char tag[32];
    std::snprintf(tag, sizeof tag, "%llx",
                  static_cast<unsigned long long>(
                      std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    tag_ = tag;
}

std::uint64_t Answers::renders() const {
    std::lock_guard lock(mutex_);
    return renders_;
}

Reply Answers::rendered(const std::string& key, double minutes, std::string (*render)(const View&),
                        const char* type) {
    // Held through the rendering, so requests that arrive together for a changed board render it
    // once and the later ones find it in the cache.
    std::lock_guard lock(mutex_);
    const std::uint64_t now = board_.generation();
    auto found = cache_.find(key);
    if (found == cache_.end() || found->second.generation != now) {
        // A bounded number of distinct histories kept: any N may be asked.
        if (found == cache_.end() && cache_.size() >= 16) cache_.clear();
        const View v = board_.copy(minutes);
        Rendered& r = cache_[key];
        // The generation comes from the copy, not from `now`: the board may have changed in
        // between, and the ETag must belong to what was rendered.
        r.generation = v.generation;
        // A new string each time, never a change to the old one, which a Reply given out earlier
        // may still hold.
        r.body = std::make_shared<const std::string>(render(v));
        ++renders_;
        // `found` may still be the end from before the entry was made.
        found = cache_.find(key);
    }
    return {200, type, found->second.body,
            "\"" + tag_ + "-" + std::to_string(found->second.generation) + "\""};
}

Reply Answers::answer(const Request& r) {
    constexpr const char* kText = "text/plain; charset=utf-8";
    // HTTP/1.1 demands a Host header, while an HTTP/1.0 client may leave it out and is then let
    // through without the check of names.
    if (!r.host && !r.http10) return {400, kText, text("a Host header is required\n"), ""};
    if (r.hosts_given > 1) return {400, kText, text("one Host header is required\n"), ""};
    if (r.host && !hosts_.allowed(*r.host)) {
        return {421, kText,
                text("this view answers to the names of its address and those given with "
                     "--http-host\n"),
                ""};
    }
    if (r.method != "GET" && r.method != "HEAD")
        return {405, kText, text("GET or HEAD only\n"), ""};
    Reply reply;
    if (r.path == "/api/status") {
        reply = rendered("status", 0.0, &status_json, kJson);
    } else if (r.path == "/api/plan") {
        reply = rendered("plan", 0.0, &plan_json, kJson);
    } else if (r.path == "/api/history") {
        double m = 0.0;
        if (r.minutes_given > 1 || !parse_minutes(r.minutes, m)) {
            return {400, kText,
                    text("minutes: once, a decimal number above 0 and up to 720 expected\n"), ""};
        }
        // 17 digits keep different numbers apart, while "5" and "5.0" parse to the same double and
        // share an entry.
        char key[48];
        std::snprintf(key, sizeof key, "history %.17g", m);
        reply = rendered(key, m, &history_json, kJson);
    } else if (r.path == "/metrics") {
        reply = rendered("metrics", 0.0, &metrics_text, "text/plain; version=0.0.4; charset=utf-8");
    } else {
        // The body is lent from `assets_` through a shared_ptr that owns nothing, so `assets_`
        // must outlive the replies and stay unchanged.
        const auto file = assets_.find(r.path);
        if (file == assets_.end()) return {404, kText, text("not found\n"), ""};
        // The files do not change while the program runs.
        reply = {200, file->second.type,
                 std::shared_ptr<const std::string>(std::shared_ptr<void>(), &file->second.body),
                 "\"" + tag_ + "-page\""};
    }
    // If-None-Match may list several tags, or put W/ before one, so the tag is searched for within
    // it. Its quotes are part of the search: a tag ending in -1 does not match one ending in -12.
    if (!reply.etag.empty() && r.if_none_match.find(reply.etag) != std::string::npos) {
        reply.status = 304;
        reply.body = text("");
    }
    return reply;
}

Server::Server(const Board& board, Assets assets, ServerSettings settings)
    : board_(board), assets_(std::move(assets)), settings_(std::move(settings)) {}

Server::~Server() {
    stop();
}

bool Server::start(std::string& error) {
    // Zeroed, and large enough for either family; `v4` and `v6` are two ways to see the same
    // bytes.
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
    Hosts hosts;
    hosts.set(settings_.address, settings_.hosts);
    // A limit of 0 is none. On loopback the clients tend to share one address, so a limit for each
    // address would hold for all of them together. This is asked before `hosts` is moved away.
    const unsigned per_address = settings_.per_address.value_or(hosts.loopback() ? 0 : 64);
    answers_ = std::make_unique<Answers>(board_, assets_, std::move(hosts));
    {
        // Set before the thread starts, which would otherwise find false and end at once.
        std::lock_guard lock(watch_mutex_);
        watching_ = true;
    }
    watcher_ = std::thread([this] { watch(); });
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(settings_.port), nullptr, nullptr, &respond, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
        settings_.connections, MHD_OPTION_CONNECTION_TIMEOUT, settings_.timeout,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address, MHD_OPTION_NOTIFY_COMPLETED, &completed,
        this, MHD_OPTION_NOTIFY_CONNECTION, &notified, this, MHD_OPTION_END);
    if (!daemon_) {
        // Kept at once, since the calls inside stop() may change errno.
        const int e = errno;
        stop();
        error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) +
                ": " + std::strerror(e);
        return false;
    }
    // With port 0 the system chooses one, and only the daemon can tell which.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : settings_.port;
    return true;
}

// May be called again, as the destructor does after a failed start or an earlier stop: each step
// first looks whether there is anything to end.
void Server::stop() {
    // The library closes every connection (and says so) before it returns.
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    {
        std::lock_guard lock(watch_mutex_);
        watching_ = false;
    }
    watch_wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void Server::opened(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    std::lock_guard lock(watch_mutex_);
    // The wait counts from the opening, so a connection that never sends a byte is timed too.
    heads_[c] = {info->connect_fd, std::chrono::steady_clock::now()};
    // Past the watcher's threshold it is woken now instead of at its next round: with 64
    // connections, from the 57th on.
    if (heads_.size() > settings_.connections - settings_.connections / 8) watch_wake_.notify_one();
}

// Said before the library closes the socket: an entry present is an open one.
void Server::closed(MHD_Connection* c) {
    // The watcher shuts sockets down under this same lock, so it cannot hit a descriptor number
    // that was closed and given to another connection.
    std::lock_guard lock(watch_mutex_);
    heads_.erase(c);
}

// No time means that a request is being answered, which the watcher does not count as waiting. A
// connection without an entry is passed over.
void Server::awaiting(MHD_Connection* c, std::optional<Time> since) {
    std::lock_guard lock(watch_mutex_);
    const auto found = heads_.find(c);
    if (found != heads_.end()) found->second.since = since;
}

void Server::watch() {
    const auto limit = std::chrono::seconds(settings_.head_timeout);
    // Connections that say nothing take no room from those that do: an
    // eighth of the connections is kept free for new ones, by closing those
    // that have awaited a request head the longest (idle ones; a browser's
    // kept open between its requests, which it opens again when it needs).
    const std::size_t most = settings_.connections - settings_.connections / 8;
    const auto grace = std::chrono::milliseconds(500);
    // The pointers lead into `heads_` and hold only while the lock is kept, from the gathering to
    // the last shutdown of a round; the list is emptied before the next.
    std::vector<std::pair<Time, Watched*>> awaiting;
    std::unique_lock lock(watch_mutex_);
    while (watching_) {
        // The lock is free during the wait, which lets the callbacks in. A round comes at least
        // about every 100 ms, so a wait past the limit is noticed with that much delay; waking for
        // nothing does no harm.
        watch_wake_.wait_for(lock, std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        const auto shut = [](Watched& w) {
            // The library sees the end of the stream and closes it.
            ::shutdown(w.fd, SHUT_RDWR);
            w.since.reset();
            w.shut = true;
        };
        awaiting.clear();
        std::size_t open = 0;
        for (auto& [connection, w] : heads_) {
            // Already shut down but not yet closed by the library: it is neither counted nor shut
            // down twice.
            if (w.shut) continue;
            if (w.since && now - *w.since > limit) {
                shut(w);
                continue;
            }
            ++open;
            // Connections that began to wait less than the grace ago are spared, so a new one has
            // time to send its head.
            if (w.since && now - *w.since > grace) awaiting.emplace_back(*w.since, &w);
        }
        if (open <= most) continue;
        // Busy connections cannot be chosen, so there may be fewer candidates than needed. With 64
        // connections `most` is 56: at 60 open and 3 candidates, 3 are shut down, not 4, and the
        // sort stays within the list.
        const std::size_t excess = std::min(open - most, awaiting.size());
        std::partial_sort(awaiting.begin(), awaiting.begin() + static_cast<long>(excess),
                          awaiting.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < excess; ++k) shut(*awaiting[k].second);
    }
}

}  // namespace monitor
