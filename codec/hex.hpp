#pragma once

// Hexadecimal text: two digits per byte, high digit first. Either case is read;
// lower case is written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/types.hpp"
#include "crypto/wipe.hpp"

// The bytes may be a key: they are cleared when freed, and the result can be
// moved but not copied.
struct Hex_decoded {
    crypto::Secret_bytes bytes;
    crypto::Maybe_error error;  // when set, bytes is empty

    Hex_decoded() = default;
    Hex_decoded(crypto::Secret_bytes decoded, crypto::Maybe_error failure)
        : bytes(std::move(decoded)), error(std::move(failure)) {}
    Hex_decoded(const Hex_decoded&) = delete;
    Hex_decoded& operator=(const Hex_decoded&) = delete;
    Hex_decoded(Hex_decoded&&) = default;
    Hex_decoded& operator=(Hex_decoded&&) = default;
    ~Hex_decoded() = default;
};

// Fails on the first character, from the start, that is not a hex digit, and
// otherwise on an odd number of digits. An empty text gives zero bytes.
Hex_decoded hex_decode(std::string_view text);

// Decodes text of exactly 2 * out.size() digits into out; false, with out
// unspecified, for anything else. The fast path for values that are
// usually right: hex_decode names the fault.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

std::string hex_encode(crypto::Byte_view bytes);
