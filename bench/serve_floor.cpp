// The floor for bench/serve: libmicrohttpd started as sdm-vector serve starts
// it for its in-memory run (the same flags, a pool of 4 threads, the same
// connection limit, idle timeout and memory a connection), whose handler only
// answers each request with the bytes serve answers a fresh tap with: the
// same status, headers and a JSON body of the same length. What serve takes
// beyond this is its own.
//   serve-floor
// Listens on a port of loopback chosen by the system, which it prints to
// stderr as serve does; stops on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// serve's answer to the first tap of tag 04A1B2C3D40001 under bench/serve's
// keys, with the replay state in memory: 265 bytes.
constexpr char answer_body[] =
    R"({"valid":true,"reason":null,"mode":"aes","picc_tag":"c7","uid":"04a1b2c3d40001",)"
    R"("counter":1,"tamper":null,"tamper_meaning":null,"tamper_authenticated":null,)"
    R"("file_data":null,"file_data_authenticated":null,"mac_input":"",)"
    R"("replay":{"checked":true,"last_counter":null}})";
static_assert(sizeof answer_body - 1 == 265);

// serve's Http_limits for the in-memory run: 4 threads on 4 cores.
constexpr unsigned pool_threads = 4;
constexpr unsigned max_connections = 1024;
constexpr unsigned idle_seconds = 15;
constexpr std::size_t connection_memory = std::size_t{32} * 1024;

// The first call has the request's headers: an answer queued then closes
// the connection (libmicrohttpd has not read the body), so it is queued on
// the second, once the request is whole, as serve does.
MHD_Result answer(void* /*context*/, MHD_Connection* connection, const char* /*url*/,
                  const char* /*method*/, const char* /*version*/, const char* /*upload_data*/,
                  std::size_t* upload_data_size, void** request_context) {
    static int headers_seen = 0;
    if (*request_context == nullptr) {
        *request_context = &headers_seen;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;  // a body is not read
        return MHD_YES;
    }
    // Persistent: libmicrohttpd sends the bytes where they are, never writing them.
    MHD_Response* response = MHD_create_response_from_buffer(
        sizeof answer_body - 1, const_cast<char*>(answer_body), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

int main() {
    // Blocked before libmicrohttpd's threads start, so that they inherit the
    // mask and the signal waits for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr, &answer,
        nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_THREAD_POOL_SIZE, pool_threads, MHD_OPTION_CONNECTION_LIMIT, max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        connection_memory, MHD_OPTION_END);
    if (daemon == nullptr) {
        static_cast<void>(std::fputs("serve-floor: libmicrohttpd did not start\n", stderr));
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    static_cast<void>(std::fprintf(stderr, "serve-floor: listening on http://127.0.0.1:%u/\n",
                                   info != nullptr ? info->port : 0U));
    int signal = 0;
    sigwait(&stop_signals, &signal);
    MHD_stop_daemon(daemon);
    return 0;
}
