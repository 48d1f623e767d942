#pragma once

// Hexadecimal text: two digits per byte, high digit first. Either case is read;
// lower case is written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/wipe.hpp"

// The bytes may be a key: they are cleared when freed, and the result can be
// moved but not copied.
struct Hex_decoded {
    base::Secret_bytes bytes;
    base::Maybe_error error;  // when set, bytes is empty

    Hex_decoded() = default;
    Hex_decoded(base::Secret_bytes decoded, base::Maybe_error failure)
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

// The digits, for whoever writes hex: lower case is what this project writes
// for values, upper case what a tag writes into its URL.
inline constexpr std::string_view hex_digits_lower = "0123456789abcdef";
inline constexpr std::string_view hex_digits_upper = "0123456789ABCDEF";

enum class Hex_case { lower, upper };

// Two digits a byte, appended.
inline void append_hex(std::string& out, std::uint8_t byte, Hex_case letters = Hex_case::lower) {
    const std::string_view digits =
        letters == Hex_case::lower ? hex_digits_lower : hex_digits_upper;
    out += digits[byte >> 4U];
    out += digits[byte & 0x0FU];
}
void append_hex(std::string& out, base::Byte_view bytes, Hex_case letters = Hex_case::lower);

std::string hex_encode(base::Byte_view bytes);

// Text for a terminal or an error line: printable ASCII as it is; a
// backslash, anything else and the characters in also_escaped as \xNN.
void append_escaped(std::string& out, std::string_view text, Hex_case letters,
                    std::string_view also_escaped = {});
