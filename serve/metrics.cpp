#include "serve/metrics.hpp"

#include <cstdio>

namespace {

// The order of the tap counts: valid, then the reasons, unavailable last.
constexpr std::array<Reason, reason_count> reason_order{Reason::none,   Reason::picc_tag,
                                                        Reason::mac,    Reason::unauthenticated,
                                                        Reason::replay, Reason::input};
constexpr std::array<const char*, route_count> route_names{"tap",     "api",    "page",
                                                           "metrics", "health", "other"};

std::string number(double value) {
    std::array<char, 32> text{};
    static_cast<void>(std::snprintf(text.data(), text.size(), "%g", value));
    return text.data();
}

}  // namespace

void Metrics::observe(Route route, double seconds, int http_status) {
    Histogram& histogram = routes_[static_cast<std::size_t>(route)];
    std::size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) {
        ++bucket;
    }
    histogram.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    histogram.nanoseconds.fetch_add(static_cast<std::uint64_t>(seconds * 1e9),
                                    std::memory_order_relaxed);
    histogram.count.fetch_add(1, std::memory_order_relaxed);
    const int status_class = http_status / 100;
    if (status_class >= 1 && status_class <= 5) {
        histogram.by_class[static_cast<std::size_t>(status_class - 1)].fetch_add(
            1, std::memory_order_relaxed);
    }
}

std::string Metrics::render() const {
    std::string out;
    out += "# HELP sdm_taps_total Taps checked, by result: valid, or why not.\n";
    out += "# TYPE sdm_taps_total counter\n";
    const auto taps = [&out](const char* reason, const std::atomic<std::uint64_t>& count) {
        out += std::string("sdm_taps_total{result=\"") + (*reason == '\0' ? "valid" : "not_valid") +
               "\",reason=\"" + reason + "\"} " +
               std::to_string(count.load(std::memory_order_relaxed)) + "\n";
    };
    for (const Reason reason : reason_order) {
        const char* name = reason_name(reason);
        taps(name != nullptr ? name : "", taps_[static_cast<std::size_t>(reason)]);
    }
    taps("unavailable", taps_[unavailable]);
    out += "# HELP sdm_http_requests_total Requests answered, by route and status class.\n";
    out += "# TYPE sdm_http_requests_total counter\n";
    for (std::size_t r = 0; r < route_count; ++r) {
        for (std::size_t c = 0; c < 5; ++c) {
            out += std::string("sdm_http_requests_total{route=\"") + route_names[r] + "\",code=\"" +
                   std::to_string(c + 1) + "xx\"} " +
                   std::to_string(routes_[r].by_class[c].load(std::memory_order_relaxed)) + "\n";
        }
    }
    out += "# HELP sdm_http_request_duration_seconds Time from a request's line to its answer.\n";
    out += "# TYPE sdm_http_request_duration_seconds histogram\n";
    for (std::size_t r = 0; r < route_count; ++r) {
        const Histogram& histogram = routes_[r];
        const std::string route = std::string("route=\"") + route_names[r] + "\"";
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= bounds.size(); ++b) {
            cumulative += histogram.buckets[b].load(std::memory_order_relaxed);
            out += "sdm_http_request_duration_seconds_bucket{" + route + ",le=\"" +
                   (b < bounds.size() ? number(bounds[b]) : std::string("+Inf")) + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "sdm_http_request_duration_seconds_sum{" + route + "} " +
               number(static_cast<double>(histogram.nanoseconds.load(std::memory_order_relaxed)) /
                      1e9) +
               "\n";
        out += "sdm_http_request_duration_seconds_count{" + route + "} " +
               std::to_string(histogram.count.load(std::memory_order_relaxed)) + "\n";
    }
    return out;
}
