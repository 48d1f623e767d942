#pragma once

// UTF-8 as Unicode defines it well-formed (its Table 3-7): no overlong forms,
// no surrogates, nothing above U+10FFFF, no truncated sequence.

#include <cstddef>
#include <optional>
#include <string_view>

// cppcheck does not see members read through std::optional.
struct Utf8_char {
    // cppcheck-suppress unusedStructMember
    char32_t code_point;
    // cppcheck-suppress unusedStructMember
    std::size_t length;  // in bytes
};

// The character whose sequence starts at text[offset], or nothing when the
// bytes there are not one well-formed sequence. offset < text.size().
std::optional<Utf8_char> decode_utf8(std::string_view text, std::size_t offset);
