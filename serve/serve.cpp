#include "serve/serve.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/options/option_table.hpp"
#include "core/read/read_report.hpp"
#include "core/read/read_result.hpp"
#include "core/read/read_verifier.hpp"
#include "core/read/tamper.hpp"
#include "core/replay/replay_store.hpp"
#include "core/tag/status_words.hpp"
#include "serve/api.hpp"
#include "serve/http_server.hpp"
#include "serve/metrics.hpp"
#include "serve/page.hpp"

namespace {

struct Listen {
    std::string address;
    unsigned port = 0;
};

Listen parse_listen(const std::optional<std::string>& given) {
    const std::string text = given.value_or("127.0.0.1:8424");
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        throw Usage_error("--listen: " + text + ": give ADDRESS:PORT, such as 127.0.0.1:8424");
    }
    std::string address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    const std::string port = text.substr(colon + 1);
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535) {
        throw Usage_error("--listen: " + text + ": the port is 0 to 65535");
    }
    return {address, static_cast<unsigned>(std::stoul(port))};
}

std::string html_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
    return text.size() >= start.size() &&
           std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Headers every answer carries: nothing is framed, sniffed or kept.
void add_common_headers(Http_response& response) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

Http_response json_response(int status, std::string_view json) {
    Http_response response;
    response.status = status;
    response.body.assign(json.data(), json.size());
    return response;
}

Http_response error_response(int status, std::string_view message) {
    return json_response(status, error_json(message));
}

// What a tap came to: the read, and its replay check.
struct Tap_outcome {
    Reason result = Reason::input;
    bool replay_checked = false;
    std::optional<std::uint32_t> last_counter;
};

// A path taps come to, and the check of its layout.
struct Tap_endpoint {
    Tap_route route;
    std::optional<Read_verifier> verifier;  // none: a bench without the tags' keys

    Tap_endpoint(Tap_route given, const Read_options& read) : route(std::move(given)) {
        if (read.meta_key || read.file_key) {
            Read_options layout = read;
            layout.url_template = route.request_template.empty()
                                      ? std::nullopt
                                      : std::optional<std::string>(route.request_template);
            verifier.emplace(layout);
        }
    }
};

class Server {
public:
    Server(const std::vector<Tap_route>& routes, const Read_options& read,
           std::unique_ptr<Replay_store> store)
        : store_(std::move(store)) {
        std::transform(routes.begin(), routes.end(), std::back_inserter(endpoints_),
                       [&read](const Tap_route& given) {
                           return std::make_unique<Tap_endpoint>(given, read);
                       });
        // A literal path before the paths that start with a prefix, and a
        // longer prefix before a shorter one.
        std::stable_sort(endpoints_.begin(), endpoints_.end(), [](const auto& a, const auto& b) {
            return a->route.exact != b->route.exact ? a->route.exact
                                                    : a->route.path.size() > b->route.path.size();
        });
    }

    [[nodiscard]] bool has_keys() const { return endpoints_.front()->verifier.has_value(); }

    // The tap paths, in the order requests are matched to them.
    [[nodiscard]] std::string tap_paths() const {
        std::string paths;
        for (const auto& endpoint : endpoints_) {
            paths += (paths.empty() ? "" : ", ") + endpoint->route.path +
                     (endpoint->route.exact ? "" : "...");
        }
        return paths;
    }

    Http_response handle(const Http_request& request) {
        Http_response response = route(request);
        add_common_headers(response);
        return response;
    }

    void observe(const Http_request& request, double seconds, int status) {
        metrics_.observe(route_of(request), seconds, status);
    }

    [[nodiscard]] const char* store_kind() const { return store_->kind(); }

private:
    [[nodiscard]] Route route_of(const Http_request& request) const {
        const std::string_view path = request.path;
        if (path.rfind("/api/", 0) == 0) {
            return Route::api;
        }
        if (path == "/metrics") {
            return Route::metrics;
        }
        if (path == "/healthz") {
            return Route::health;
        }
        if ((page_asset(path) != nullptr && (path != "/" || request.target == "/")) ||
            path == "/favicon.ico") {
            return Route::page;
        }
        if (endpoint_of(path) != nullptr) {
            return Route::tap;
        }
        return Route::other;
    }

    [[nodiscard]] const Tap_endpoint* endpoint_of(std::string_view path) const {
        for (const auto& endpoint : endpoints_) {
            const Tap_route& its = endpoint->route;
            if (its.exact ? path == its.path : path.rfind(its.path, 0) == 0) {
                return endpoint.get();
            }
        }
        return nullptr;
    }

    Http_response route(const Http_request& request) {
        const bool get = request.method == "GET" || request.method == "HEAD";
        const Route which = route_of(request);
        if (which == Route::api && request.path == "/api/status-words") {
            // The table of status words: the same for every client, read only.
            if (!get) {
                return with_allow(error_response(405, "this path takes GET"), "GET, HEAD");
            }
            return json_response(200, status_words_json());
        }
        if (which == Route::api) {
            if (request.method != "POST") {
                return with_allow(error_response(405, "the API takes POST"), "POST");
            }
            return api(request);
        }
        if (which == Route::other) {
            return error_response(404, "no such path");
        }
        if (which == Route::tap && request.method != "GET") {
            // A tap changes the replay state: a HEAD (a link preview, say)
            // must not use up the read.
            return with_allow(error_response(405, "a tap is a GET"), "GET");
        }
        if (!get) {
            return with_allow(error_response(405, "this path takes GET"), "GET, HEAD");
        }
        switch (which) {
            case Route::metrics: {
                Http_response response;
                response.content_type = "text/plain; version=0.0.4; charset=utf-8";
                const std::string text = metrics_.render() + store_->metrics();
                response.body.assign(text.data(), text.size());
                return response;
            }
            case Route::health: {
                const bool healthy = store_->healthy();
                Json_writer json;
                json.begin_object()
                    .key("status")
                    .string(healthy ? "ok" : "replay state unavailable")
                    .key("state")
                    .string(store_->kind())
                    .end_object();
                return json_response(healthy ? 200 : 503, json.text());
            }
            case Route::page: return page(request.path);
            default: return tap(request);
        }
    }

    static Http_response with_allow(Http_response response, const char* methods) {
        response.headers.emplace_back("Allow", methods);
        return response;
    }

    static Http_response page(std::string_view path) {
        const Page_asset* asset = page_asset(path);
        if (asset == nullptr) {
            // The page has no icon; a browser that asks for one anyway is
            // told there is none without an error in its console.
            Http_response none;
            none.status = 204;
            return none;
        }
        Http_response response;
        response.content_type = asset->content_type;
        response.body.assign(asset->text.data(), asset->text.size());
        response.headers.emplace_back("Content-Security-Policy", content_security_policy);
        return response;
    }

    // A browser's cross-site POST, or one from a page of no origin, never
    // reaches the bench: a JSON body needs a preflight no answer here allows,
    // and the Origin a browser sends must be this server's.
    static std::optional<Http_response> refused_cross_site(const Http_request& request) {
        const auto type = request.header("Content-Type");
        if (!type || !starts_with_ignoring_case(*type, "application/json")) {
            return error_response(415,
                                  "the API takes a JSON body (Content-Type: application/json)");
        }
        if (const auto site = request.header("Sec-Fetch-Site");
            site && *site != "same-origin" && *site != "none") {
            return error_response(403, "cross-site request refused");
        }
        if (const auto origin = request.header("Origin")) {
            const auto host = request.header("Host");
            const bool same = host && (*origin == "http://" + std::string(*host) ||
                                       *origin == "https://" + std::string(*host));
            if (!same) {
                return error_response(403, "cross-site request refused");
            }
        }
        return std::nullopt;
    }

    static Http_response api(const Http_request& request) {
        if (auto refused = refused_cross_site(request)) {
            return std::move(*refused);
        }
        const std::string_view name = request.path.substr(std::string_view("/api/").size());
        const Api_answer answer =
            api_call(name, std::string_view(request.body.data(), request.body.size()));
        Http_response response = json_response(answer.http_status, answer.json);
        return response;
    }

    Http_response tap(const Http_request& request) {
        const Tap_endpoint* endpoint = endpoint_of(request.path);
        if (endpoint == nullptr || !endpoint->verifier) {
            metrics_.count_unavailable();
            return tap_error(request, 503,
                             "this server has no keys for taps: start it with the tags' keys");
        }
        Checked_read checked;
        endpoint->verifier->check(request.target, checked);
        if (checked.reason == Reason::input) {
            metrics_.count_tap(Reason::input);
            return tap_input_error(request, spelled(checked.error, member_spelling));
        }
        Tap_outcome outcome;
        outcome.result = checked.reason;
        const crypto::Uid* uid = checked.uid();
        const std::optional<std::uint32_t> counter = checked.counter();
        if (outcome.result == Reason::none && uid != nullptr && counter) {
            try {
                const Replay_advance advance = store_->advance(*uid, *counter);
                outcome.replay_checked = true;
                outcome.last_counter = advance.stored;
                if (!advance.accepted) {
                    outcome.result = Reason::replay;
                }
            } catch (const Store_unavailable& error) {
                metrics_.count_unavailable();
                return tap_error(request, 503, error.what());
            }
        }
        metrics_.count_tap(outcome.result);
        const int status = outcome.result == Reason::none ? 200 : 403;
        if (wants_html(request)) {
            return tap_page(status, checked, outcome);
        }
        Json_writer json;
        json.begin_object();
        write_verdict(json, outcome.result);
        write_result_members(json, checked);
        json.key("replay").begin_object();
        json.key("checked").boolean(outcome.replay_checked);
        json.key("last_counter");
        if (outcome.last_counter) {
            json.number(*outcome.last_counter);
        } else {
            json.null();
        }
        json.end_object();
        json.end_object();
        return json_response(status, json.text());
    }

    static bool wants_html(const Http_request& request) {
        const auto accept = request.header("Accept");
        return accept && accept->find("text/html") != std::string_view::npos;
    }

    static Http_response tap_error(const Http_request& request, int status,
                                   const std::string& message) {
        if (!wants_html(request)) {
            return error_response(status, message);
        }
        return html_page(status, "This read cannot be checked",
                         "<p class=\"verdict bad\">" + html_escaped(message) + "</p>");
    }

    // A read that cannot be checked: 400, as a result of reason input.
    static Http_response tap_input_error(const Http_request& request, const std::string& message) {
        if (wants_html(request)) {
            return tap_error(request, 400, message);
        }
        return json_response(400, input_error_json(message));
    }

    static Http_response tap_page(int status, const Checked_read& checked,
                                  const Tap_outcome& outcome) {
        std::string body;
        const bool valid = outcome.result == Reason::none;
        const char* words = valid ? "Valid tap"
                            : outcome.result == Reason::replay
                                ? "Replayed: this read was seen before"
                            : outcome.result == Reason::picc_tag
                                ? "Not valid: the card data does not decrypt under this key"
                            : outcome.result == Reason::mac
                                ? "Not valid: the MAC is wrong"
                                : "Not valid: the MAC does not cover all the read shows";
        body += std::string("<p class=\"verdict ") + (valid ? "good" : "bad") +
                "\" id=\"verdict\">" + words + "</p><dl>";
        if (const crypto::Uid* uid = checked.uid()) {
            body += "<dt>UID</dt><dd id=\"uid\">" + hex_encode(*uid) + "</dd>";
        }
        if (const auto counter = checked.counter()) {
            body += "<dt>Read counter</dt><dd id=\"counter\">" + std::to_string(*counter) + "</dd>";
        }
        if (const auto tamper = checked.tamper()) {
            body += "<dt>Tamper status</dt><dd>" + html_escaped(*tamper) + ": " +
                    html_escaped(tamper_meaning(*tamper)) + "</dd>";
        }
        if (valid && !outcome.replay_checked) {
            body +=
                "<dt>Replay check</dt><dd>none: the read has no UID and counter to "
                "check</dd>";
        }
        if (outcome.last_counter) {
            body += "<dt>Last counter accepted</dt><dd>" + std::to_string(*outcome.last_counter) +
                    "</dd>";
        }
        body += "</dl>";
        return html_page(status, words, body);
    }

    static Http_response html_page(int status, std::string_view title, const std::string& body) {
        Http_response response;
        response.status = status;
        response.content_type = "text/html; charset=utf-8";
        const std::string text =
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
            "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
            html_escaped(title) +
            "</title><link rel=\"stylesheet\" href=\"/app.css\"></head><body "
            "class=\"tap\"><main><h1>NTAG 424 DNA tap</h1>" +
            body + "</main></body></html>";
        response.body.assign(text.data(), text.size());
        response.headers.emplace_back("Content-Security-Policy", content_security_policy);
        return response;
    }

    std::vector<std::unique_ptr<Tap_endpoint>> endpoints_;
    std::unique_ptr<Replay_store> store_;
    Metrics metrics_;
};

}  // namespace

Tap_route tap_route(const std::optional<std::string>& url_template, std::string_view which) {
    if (!url_template) {
        return {"", "/tap"};
    }
    std::string text = *url_template;
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos && text.find('{') > scheme) {
        const std::size_t path = text.find_first_of("/?", scheme + 3);
        const std::size_t brace = text.find('{');
        if (brace < path) {
            throw Usage_error(std::string(which) +
                              ": a placeholder before the path, which a request does not carry");
        }
        text = path == std::string::npos ? "/" : text.substr(path);
        if (text.front() == '?') {
            text.insert(0, "/");
        }
    }
    if (text.empty() || text.front() != '/') {
        throw Usage_error(std::string(which) +
                          ": give the tag's URL (https://host/path?...) or its path (/path?...)");
    }
    const std::size_t brace = text.find('{');
    const std::size_t query = text.find('?');
    const bool exact = brace >= query;
    const std::size_t end = std::min({brace, query, text.size()});
    return {text, text.substr(0, end), exact};
}

namespace {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(std::thread::hardware_concurrency(), 1U);
}

std::vector<Tap_route> tap_routes(const std::vector<std::string>& templates) {
    std::vector<Tap_route> routes;
    if (templates.empty()) {
        routes.push_back(tap_route(std::nullopt));
    }
    for (std::size_t i = 0; i < templates.size(); ++i) {
        // Named by position when there are several: which one is wrong.
        const std::string which =
            templates.size() == 1 ? "--template" : "--template " + std::to_string(i + 1);
        Tap_route route = tap_route(templates[i], which);
        if (route.request_template.find("{mac}") == std::string::npos) {
            // Every tap would be a 400: a back-end checks the MAC of each.
            throw Usage_error(which + ": no {mac}; a tap is checked by its MAC");
        }
        if (route.path == "/" || route.path.rfind("/api/", 0) == 0 || route.path == "/metrics" ||
            route.path == "/healthz" || route.path == "/favicon.ico") {
            throw Usage_error(which + ": the path " + route.path +
                              " is the page's or the API's; give the taps a path of their own");
        }
        if (std::any_of(routes.begin(), routes.end(), [&route](const Tap_route& earlier) {
                return earlier.path == route.path && earlier.exact == route.exact;
            })) {
            throw Usage_error(which + ": its path " + route.path +
                              " is that of an earlier --template; give each its own");
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

}  // namespace

namespace {

// The threads, time-outs and bounds of the options, or their defaults.
struct Serve_limits {
    Http_limits http;
    unsigned pool_size = 8;
};

Serve_limits serve_limits(const Serve_options& options) {
    // A tap waits for its commit to SQLite or PostgreSQL, and its thread with
    // it: then four threads a core keep the cores busy. In memory nothing
    // waits, and more threads than cores only take turns. The cores are
    // those this process may run on (taskset, a container's cpuset).
    const unsigned cores = usable_cores();
    Serve_limits limits;
    // The bounds are the option table's, which the help states.
    const auto bounded = [](const char* option, std::string_view name, const std::string& text) {
        return decode_decimal(option, text, option_range("serve", name));
    };
    limits.http.threads = options.threads
                              ? bounded("--threads", "threads", *options.threads)
                              : (options.state ? std::min(4 * cores, 64U) : std::min(cores, 64U));
    limits.http.idle_seconds =
        options.timeout ? bounded("--timeout", "timeout", *options.timeout) : 15;
    limits.pool_size =
        options.pool_size ? bounded("--pool-size", "pool_size", *options.pool_size) : 8;
    limits.http.max_connections =
        options.max_connections
            ? bounded("--max-connections", "max_connections", *options.max_connections)
            : 1024;
    return limits;
}

// Until SIGTERM or SIGINT; then the requests in flight are answered.
void serve_until_stopped(Http_server& http, const sigset_t& stop_signals) {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    static_cast<void>(std::fprintf(stderr,
                                   "sdm-vector serve: %s: answering the requests in flight\n",
                                   signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    http.quiesce();
    const bool idle = http.wait_idle(std::chrono::seconds(10));
    static_cast<void>(std::fprintf(stderr, "sdm-vector serve: stopped%s\n",
                                   idle ? "" : " (requests still open after 10 s were cut)"));
}

// The database server's notices, as serve's own lines.
void print_store_notice(std::string_view line) {
    static_cast<void>(std::fprintf(stderr, "sdm-vector serve: %.*s\n",
                                   static_cast<int>(line.size()), line.data()));
}

}  // namespace

int run_serve(const Serve_options& options) {
    set_store_notices(&print_store_notice);
    const Listen listen = parse_listen(options.listen);
    const Serve_limits limits = serve_limits(options);
    const unsigned threads = limits.http.threads;
    const std::vector<Tap_route> routes = tap_routes(options.templates);
    if (options.state && !url_passwords(*options.state).empty()) {
        static_cast<void>(std::fprintf(
            stderr,
            "sdm-vector serve: warning: --state holds a password, which other local "
            "users can see in the process list; a passfile (PGPASSFILE) keeps it out\n"));
    }
    Server server(
        routes, options.keys,
        open_replay_store(options.state, static_cast<int>(std::min(limits.pool_size, threads))));

    // SIGTERM and SIGINT are taken by this thread alone: the server's threads,
    // started after, inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Http_server http(
        listen.address, listen.port, limits.http,
        [&server](const Http_request& request) { return server.handle(request); },
        [&server](const Http_request& request, double seconds, int status) {
            server.observe(request, seconds, status);
        });
    const bool v6 = listen.address.find(':') != std::string::npos;
    static_cast<void>(std::fprintf(
        stderr,
        "sdm-vector serve: listening on http://%s%s%s:%u/ (taps at %s, replay state in "
        "%s, %u thread%s)\n",
        v6 ? "[" : "", listen.address.c_str(), v6 ? "]" : "", http.port(),
        server.has_keys() ? server.tap_paths().c_str() : "nowhere: no keys", server.store_kind(),
        threads, threads == 1 ? "" : "s"));
    static_cast<void>(std::fflush(stderr));
    serve_until_stopped(http, stop_signals);
    return 0;
}
