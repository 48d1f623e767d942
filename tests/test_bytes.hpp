#pragma once

// Test vectors are written as hex; this reads them without going through the
// codec under test.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd test vector");
    }
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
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
