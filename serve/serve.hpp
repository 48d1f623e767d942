#pragma once

// sdm-vector serve: the tags' back-end. GET on the tap path checks the read a
// tag sends with the server's keys and replay state; /api/ is the testers'
// bench (keys in the body); / is the web page; /metrics and /healthz are for
// the operator.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/read/read_options.hpp"

struct Serve_options {
    Read_options keys;  // the tags' keys, as for batch; url_template unused
    // The tags' URLs, each a route of its own sharing the keys and the
    // replay state; none: /tap, the read by parameter names.
    std::vector<std::string> templates;
    std::optional<std::string> listen;  // ADDR:PORT, default 127.0.0.1:8424
    std::optional<std::string> state;   // an SQLite file or a postgresql:// URL
    std::optional<std::string> threads;
    std::optional<std::string> timeout;          // seconds a connection may stay silent, default 15
    std::optional<std::string> max_connections;  // default 1024
    std::optional<std::string> pool_size;        // PostgreSQL connections, default 8
};

// Runs until SIGTERM or SIGINT, then answers what is in flight and returns 0.
// Throws Usage_error before it listens when the options are wrong.
int run_serve(const Serve_options& options);

// The part of a tag URL template that a request carries: from the path on
// (https://tags.example/t?p={picc} is /t?p={picc}); and the path taps come
// to: the template's path when it is literal text, else the path up to its
// first placeholder, which starts every tap's path. Throws Usage_error naming
// the template as which names it (--template, or --template 2 of several)
// when it has placeholders before its path.
struct Tap_route {
    std::string request_template;  // empty: no template, reads by parameter names
    std::string path;
    bool exact = true;  // taps come to path itself, not to paths that start with it
};
Tap_route tap_route(const std::optional<std::string>& url_template,
                    std::string_view which = "--template");
