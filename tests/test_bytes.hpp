#pragma once

// Test vectors are written as hex; this reads them without going through the
// codec under test.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The value of a hex digit of either case, or -1: a plain transcription,
// for the tests' own use.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Only an even run of hex digits is a vector: anything else is a typo in the
// test, which must fail loudly rather than become another vector.
inline Bytes bytes(std::string_view hex) {
    const auto digit = [hex](std::size_t i) {
        if (const int value = hex_digit_value(hex[i]); value >= 0) {
            return value;
        }
        throw std::invalid_argument("test vector \"" + std::string(hex) +
                                    "\" has a non-hex character at offset " + std::to_string(i));
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("test vector \"" + std::string(hex) +
                                    "\" has an odd number of digits");
    }
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(i) * 16 + digit(i + 1)));
    }
    return out;
}

inline std::string hex(const Bytes& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : data) {
        out += digits[byte >> 4U];
        out += digits[byte & 0x0FU];
    }
    return out;
}

template <class Range>
Bytes to_bytes(const Range& range) {
    return Bytes(range.begin(), range.end());
}
