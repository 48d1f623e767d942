#pragma once

// HTTP/1.1 on libmicrohttpd: a bounded pool of threads that poll with epoll,
// so that many keep-alive connections share a few threads; limits on
// connections, on each connection's memory (the request line and headers), on
// bodies, on idle time and on the time a whole request may take to arrive;
// and a stop that lets the requests in flight finish.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keys/key_source.hpp"

struct MHD_Daemon;
struct MHD_Connection;

struct Http_request {
    std::string_view method;
    std::string_view target;  // the request's path and query as sent, not decoded
    std::string_view path;    // target up to '?'
    Key_text body;            // may hold keys: cleared when freed
    MHD_Connection* connection = nullptr;

    // A header's value, or nothing.
    [[nodiscard]] std::optional<std::string_view> header(const char* name) const;
};

struct Http_response {
    int status = 200;
    std::string content_type = "application/json";
    Key_text body;  // may hold session keys (explain): cleared when freed
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Http_limits {
    std::size_t max_body = std::size_t{64} * 1024;
    std::size_t connection_memory = std::size_t{32} * 1024;  // request line and headers
    unsigned max_connections = 1024;
    // A connection silent this long is closed; and a request (headers and
    // body) must be whole within twice this of the connection's opening or
    // of the answer before it, however slowly its bytes come.
    unsigned idle_seconds = 15;
    unsigned threads = 4;
};

class Http_server {
public:
    // Called on a pool thread for each request; what it throws is a 500.
    using Handler = std::function<Http_response(const Http_request&)>;
    // As each answer is queued: the request's time from its first line, and
    // the status.
    using Observer = std::function<void(const Http_request&, double seconds, int status)>;

    // address is IPv4 or IPv6 text; port 0 picks a free one. Throws
    // Usage_error naming --listen when it cannot listen.
    Http_server(const std::string& address, unsigned port, const Http_limits& limits,
                Handler handler, Observer observer);
    Http_server(const Http_server&) = delete;
    Http_server& operator=(const Http_server&) = delete;
    Http_server(Http_server&&) = delete;
    Http_server& operator=(Http_server&&) = delete;
    ~Http_server();

    [[nodiscard]] unsigned port() const { return port_; }
    // Stops accepting connections; requests already read are answered, with
    // Connection: close, and then wait_idle returns.
    void quiesce();
    // Whether every request in flight was answered before the deadline.
    bool wait_idle(std::chrono::steady_clock::duration deadline);

    // For the access handler.
    struct Exchange;
    static int access(void* server, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* upload_data, std::size_t* upload_data_size,
                      void** context);
    static void* started(void* server, const char* uri, MHD_Connection* connection);
    static void completed(void* server, MHD_Connection* connection, void** context, int why);
    static void connection_event(void* server, MHD_Connection* connection, void** socket_context,
                                 int event);

private:
    int respond(Exchange& exchange, const Http_response& response);
    void set_waiting(MHD_Connection* connection, bool waiting);
    void reap();

    // Each open connection: its socket, and since when it has been waiting
    // for its client to send a whole request (none while one is answered).
    struct Open_connection {
        int socket = -1;
        std::optional<std::chrono::steady_clock::time_point> waiting_since;
    };

    Http_limits limits_;
    Handler handler_;
    Observer observer_;
    MHD_Daemon* daemon_ = nullptr;
    unsigned port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long> in_flight_{0};
    // Taken by libmicrohttpd's threads as a connection opens, is answered
    // and closes, and by the reaper; a connection is removed before
    // libmicrohttpd closes its socket, so the reaper never shuts another's.
    std::mutex connections_mutex_;
    std::unordered_map<MHD_Connection*, Open_connection> connections_;
    std::condition_variable reaper_wake_;
    bool reaper_stop_ = false;
    std::thread reaper_;
};
