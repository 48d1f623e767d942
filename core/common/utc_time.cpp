/*
 * Breaks the seconds down into a local tm with gmtime_r, so threads share no state; 0 gives
 * 1970-01-01T00:00:00Z.
 */
#include "core/common/utc_time.hpp"

#include <array>
#include <ctime>

std::string utc_time(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    std::array<char, 32> text{};
    if (gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text.data();
}
