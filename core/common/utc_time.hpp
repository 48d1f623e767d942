#pragma once

// Times as the JSON lines give them: 2026-12-21T16:40:05Z, in UTC.

#include <cstdint>
#include <string>

// The time in seconds since 1970 in that form, or its number where the
// calendar cannot hold it.
std::string utc_time(std::int64_t seconds);
