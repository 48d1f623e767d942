#pragma once

// What serve counts for GET /metrics, in Prometheus's text format: taps by
// result and reason, and each route's request latency as a histogram. Lock
// free: every request adds to atomics, which a scrape reads.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/common/reason.hpp"

enum class Route { tap, api, page, metrics, health, other };
inline constexpr std::size_t route_count = 6;

class Metrics {
public:
    // A tap checked, by the read's reason; one that met no keys or no
    // replay state is unavailable.
    void count_tap(Reason reason) {
        taps_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }
    void count_unavailable() { taps_[unavailable].fetch_add(1, std::memory_order_relaxed); }
    void observe(Route route, double seconds, int http_status);
    [[nodiscard]] std::string render() const;

    // Upper bounds of the latency buckets, in seconds; +Inf after them.
    static constexpr std::array<double, 12> bounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                   0.01,   0.025,   0.05,   0.1,   0.5,    1.0};

private:
    struct Histogram {
        std::array<std::atomic<std::uint64_t>, bounds.size() + 1> buckets{};
        std::atomic<std::uint64_t> nanoseconds{0};
        std::atomic<std::uint64_t> count{0};
        std::array<std::atomic<std::uint64_t>, 5> by_class{};  // 1xx to 5xx
    };
    static constexpr std::size_t unavailable = reason_count;
    std::array<std::atomic<std::uint64_t>, reason_count + 1> taps_{};
    std::array<Histogram, route_count> routes_{};
};
