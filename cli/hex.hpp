#pragma once

// Hexadecimal text: two digits per byte, high digit first. Either case is read;
// lower case is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"

struct Hex_decoded {
    std::vector<std::uint8_t> bytes;
    crypto::Maybe_error error;  // when set, bytes is empty
};

// Fails on the first character, from the start, that is not a hex digit, and
// otherwise on an odd number of digits. An empty text gives zero bytes.
Hex_decoded hex_decode(std::string_view text);

std::string hex_encode(crypto::Byte_view bytes);
