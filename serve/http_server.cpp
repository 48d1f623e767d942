#include "serve/http_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "core/common/usage_error.hpp"
#include "crypto/types.hpp"

struct Http_server::Exchange {
    std::string target;
    std::string method;
    Http_request request;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool headers_seen = false;
    bool close_after = false;  // the connection is closed once answered
    bool after_stop = false;
    bool answered = false;
    int status = 0;
};

std::optional<std::string_view> Http_request::header(const char* name) const {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

namespace {

// The answer's bytes, handed to libmicrohttpd and cleared when it lets them
// go: an explanation carries session keys.
void free_wiped(void* data) {
    auto* bytes = static_cast<std::size_t*>(data) - 1;
    crypto::wipe(bytes, *bytes + sizeof(std::size_t));
    std::free(bytes);  // NOLINT(cppcoreguidelines-no-malloc): libmicrohttpd frees through here
}

MHD_Response* response_of(const Key_text& body) {
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed by free_wiped
    auto* bytes = static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) + body.size() + 1));
    if (bytes == nullptr) {
        return nullptr;
    }
    *bytes = body.size();
    char* data = reinterpret_cast<char*>(bytes + 1);
    std::memcpy(data, body.data(), body.size());
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback(body.size(), data, free_wiped);
    if (response == nullptr) {
        free_wiped(data);
    }
    return response;
}

}  // namespace

Http_server::Http_server(const std::string& address, unsigned port, const Http_limits& limits,
                         Handler handler, Observer observer)
    : limits_(limits), handler_(std::move(handler)), observer_(std::move(observer)) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        flags |= MHD_USE_IPv6;
    } else {
        throw Usage_error("--listen: " + address + " is no IPv4 or IPv6 address");
    }
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(port), nullptr, nullptr,
        reinterpret_cast<MHD_AccessHandlerCallback>(&Http_server::access), this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_THREAD_POOL_SIZE,
        limits.threads, MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.connection_memory, MHD_OPTION_URI_LOG_CALLBACK, &Http_server::started, this,
        MHD_OPTION_NOTIFY_COMPLETED,
        reinterpret_cast<MHD_RequestCompletedCallback>(&Http_server::completed), this,
        MHD_OPTION_NOTIFY_CONNECTION,
        reinterpret_cast<MHD_NotifyConnectionCallback>(&Http_server::connection_event), this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
        throw Usage_error("--listen: cannot listen on " + address + ":" + std::to_string(port) +
                          " (in use, or not an address of this machine)");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : port;
    reaper_ = std::thread([this] { reap(); });
}

Http_server::~Http_server() {
    {
        const std::lock_guard lock(connections_mutex_);
        reaper_stop_ = true;
    }
    reaper_wake_.notify_all();
    reaper_.join();
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
    }
}

void Http_server::connection_event(void* server, MHD_Connection* connection,
                                   void** /*socket_context*/, int event) {
    auto* self = static_cast<Http_server*>(server);
    try {
        const std::lock_guard lock(self->connections_mutex_);
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (info != nullptr) {
                self->connections_[connection] = {info->connect_fd,
                                                  std::chrono::steady_clock::now()};
            }
        } else {
            self->connections_.erase(connection);
        }
    } catch (...) {  // no memory: the connection goes without a deadline
    }
}

void Http_server::set_waiting(MHD_Connection* connection, bool waiting) {
    const std::lock_guard lock(connections_mutex_);
    const auto open = connections_.find(connection);
    if (open != connections_.end()) {
        open->second.waiting_since =
            waiting ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
    }
}

// Closes the connections whose request is not whole in time. Near the
// connection limit a request that has taken a second goes first, so that
// slow clients cannot hold every connection. The socket is shut, not
// closed: libmicrohttpd reads its end and closes it on its own thread.
void Http_server::reap() {
    std::unique_lock lock(connections_mutex_);
    while (!reaper_stop_) {
        reaper_wake_.wait_for(lock, std::chrono::milliseconds(200));
        const auto now = std::chrono::steady_clock::now();
        const bool crowded =
            connections_.size() * 10 >= static_cast<std::size_t>(limits_.max_connections) * 9;
        const std::chrono::steady_clock::duration allowed =
            crowded ? std::chrono::seconds(1) : std::chrono::seconds(2 * limits_.idle_seconds);
        for (auto& [connection, open] : connections_) {
            if (open.waiting_since && now - *open.waiting_since > allowed) {
                shutdown(open.socket, SHUT_RDWR);
                open.waiting_since.reset();
            }
        }
    }
}

void Http_server::quiesce() {
    stopping_ = true;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) {
        close(listening);
    }
}

bool Http_server::wait_idle(std::chrono::steady_clock::duration deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (in_flight_.load() > 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void* Http_server::started(void* server, const char* uri, MHD_Connection* /*connection*/) {
    auto* self = static_cast<Http_server*>(server);
    try {
        auto* exchange = new Exchange;
        exchange->target = uri != nullptr ? uri : "";
        // Counted before the stop is looked at: wait_idle, which looks after
        // the stop is set, either waits for this request or it sees the stop.
        self->in_flight_.fetch_add(1);
        exchange->after_stop = self->stopping_.load();
        return exchange;
    } catch (...) {
        return nullptr;  // no memory: the access handler refuses the request
    }
}

void Http_server::completed(void* server, MHD_Connection* connection, void** context, int /*why*/) {
    auto* self = static_cast<Http_server*>(server);
    self->set_waiting(connection, true);  // for the next request on it
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
        return;
    }
    *context = nullptr;
    delete exchange;
    self->in_flight_.fetch_sub(1);
}

int Http_server::respond(Exchange& exchange, const Http_response& response) {
    MHD_Response* answer = response_of(response.body);
    if (answer == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
    for (const auto& [name, value] : response.headers) {
        MHD_add_response_header(answer, name.c_str(), value.c_str());
    }
    if (stopping_ || exchange.close_after) {
        MHD_add_response_header(answer, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    exchange.answered = true;
    exchange.status = response.status;
    // Counted as the answer is queued, so that it is in /metrics before the
    // client has it.
    if (observer_) {
        const std::chrono::duration<double> took =
            std::chrono::steady_clock::now() - exchange.start;
        try {
            observer_(exchange.request, took.count(), exchange.status);
        } catch (...) {  // counting must not end the thread
        }
    }
    const MHD_Result queued = MHD_queue_response(exchange.request.connection,
                                                 static_cast<unsigned>(response.status), answer);
    MHD_destroy_response(answer);
    return queued;
}

namespace {

Http_response too_large_response(std::size_t limit) {
    Http_response response;
    response.status = 413;
    response.body = "{\"error\":\"body: larger than " + std::to_string(limit) + " bytes\"}";
    return response;
}

// How a request says where its body ends.
struct Framing {
    unsigned lengths = 0;  // Content-Length headers
    bool digits_only = true;
    bool chunked = false;  // any Transfer-Encoding
};

MHD_Result count_framing(void* framing, MHD_ValueKind /*kind*/, const char* name,
                         const char* value) {
    auto* found = static_cast<Framing*>(framing);
    if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        ++found->lengths;
        const std::string_view digits = value != nullptr ? value : "";
        found->digits_only = found->digits_only && !digits.empty() &&
                             digits.find_first_not_of("0123456789") == std::string_view::npos;
    } else if (strcasecmp(name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        found->chunked = true;
    }
    return MHD_YES;
}

// A body whose end two headers tell differently is refused: the server and
// a proxy in front of it could each take another request from the same
// bytes (RFC 9112, section 6.3).
std::optional<Http_response> ambiguous_framing(MHD_Connection* connection) {
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &count_framing, &framing);
    const char* problem = nullptr;
    if (framing.lengths > 1) {
        problem = "more than one Content-Length";
    } else if (framing.lengths == 1 && framing.chunked) {
        problem = "Content-Length with Transfer-Encoding";
    } else if (framing.lengths == 1 && !framing.digits_only) {
        problem = "a Content-Length that is not a number";
    } else {
        return std::nullopt;
    }
    Http_response response;
    response.status = 400;
    response.body = std::string("{\"error\":\"request: ") + problem + "\"}";
    return response;
}

}  // namespace

int Http_server::access(void* server, MHD_Connection* connection, const char* /*url*/,
                        const char* method, const char* /*version*/, const char* upload_data,
                        std::size_t* upload_data_size, void** context) {
    auto* self = static_cast<Http_server*>(server);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
        return MHD_NO;
    }
    Http_request& request = exchange->request;
    if (!exchange->headers_seen) {
        exchange->headers_seen = true;
        exchange->method = method;
        request.method = exchange->method;
        request.target = exchange->target;
        request.path = request.target.substr(0, request.target.find('?'));
        request.connection = connection;
        if (const auto refused = ambiguous_framing(connection)) {
            exchange->close_after = true;
            return self->respond(*exchange, *refused);
        }
        const auto length = request.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length &&
            std::strtoull(std::string(*length).c_str(), nullptr, 10) > self->limits_.max_body) {
            exchange->close_after = true;
            return self->respond(*exchange, too_large_response(self->limits_.max_body));
        }
        return MHD_YES;  // the body, if any, comes in the next calls
    }
    if (exchange->answered) {
        *upload_data_size = 0;  // the rest of a body already refused
        return MHD_YES;
    }
    if (exchange->after_stop) {
        // Begun after the stop, on a connection kept alive: not acted on, as
        // its answer might not get out before the connections close.
        *upload_data_size = 0;
        Http_response response;
        response.status = 503;
        response.body = "{\"error\":\"the server is stopping\"}";
        return self->respond(*exchange, response);
    }
    if (*upload_data_size != 0) {
        // A body sent a byte at a time is the reaper's: the whole request
        // has its deadline. A body refused here for its size cannot be
        // answered (libmicrohttpd queues no answer in the middle of an
        // upload): its connection is closed.
        if (request.body.size() + *upload_data_size > self->limits_.max_body) {
            return MHD_NO;
        }
        request.body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    self->set_waiting(connection, false);  // whole: its answer is the server's to give
    try {
        return self->respond(*exchange, self->handler_(request));
    } catch (...) {
        Http_response failed;
        failed.status = 500;
        failed.body = "{\"error\":\"the request could not be answered\"}";
        return self->respond(*exchange, failed);
    }
}
