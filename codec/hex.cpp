#include "codec/hex.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/char_name.hpp"

namespace {

// The value of each byte as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> digit_values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
        const int upper = c - 'a' + 'A';
        values[static_cast<std::size_t>(upper)] = static_cast<std::int8_t>(c - 'a' + 10);
    }
    return values;
}();

int digit_value(char c) {
    return digit_values[static_cast<unsigned char>(c)];
}

#if defined(__SSE2__)
// Sixteen digits into eight bytes at once: each character classified as a
// digit or a letter of either case, and the whole refused when any is
// neither. Card data and MACs are a few such runs.
bool decode_sixteen(const char* text, std::uint8_t* out) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    // Signed compares: bytes from 0x80 on are below every bound.
    const auto within = [](__m128i bytes, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const __m128i digits = within(chars, '0', '9');
    const __m128i letters = within(_mm_or_si128(chars, _mm_set1_epi8(0x20)), 'a', 'f');
    if (_mm_movemask_epi8(_mm_or_si128(digits, letters)) != 0xFFFF) {
        return false;
    }
    // '0'-'9' and 'a'-'f' or 'A'-'F' end in 0-9 and 1-6: letters gain 9.
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                                         _mm_and_si128(letters, _mm_set1_epi8(9)));
    // Each pair of characters, a 16-bit lane, to the byte in its low half.
    const __m128i high = _mm_and_si128(_mm_slli_epi16(nibbles, 4), _mm_set1_epi16(0x00F0));
    const __m128i bytes = _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    return true;
}
#endif

}  // namespace

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) {
        return false;
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= out.size(); i += 8) {
        if (!decode_sixteen(text.data() + 2 * i, out.data() + i)) {
            return false;
        }
    }
#endif
    for (; i < out.size(); ++i) {
        const int high = digit_value(text[2 * i]);
        const int low = digit_value(text[2 * i + 1]);
        if ((high | low) < 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

Hex_decoded hex_decode(std::string_view text) {
    // The common case in one pass: an even run of digits.
    if (text.size() % 2 == 0) {
        Hex_decoded decoded;
        decoded.bytes.resize(text.size() / 2);
        if (hex_decode_into(text, decoded.bytes)) {
            return decoded;
        }
    }
    // Otherwise find the first fault from the start, to name it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) < 0) {
            const std::optional<std::string> name = char_name(text, i);
            const std::string what =
                name ? "invalid hex character " + *name
                     : "invalid byte " + byte_name(static_cast<std::uint8_t>(text[i]));
            return {{}, base::Error{what + " at offset " + std::to_string(i)}};
        }
    }
    if (text.size() % 2 != 0) {
        return {{},
                base::Error{"odd length: " + std::to_string(text.size()) +
                            " hex digits, two are needed per byte"}};
    }
    return {{},
            base::Error{"invalid hex text"}};  // not reached: the text was an even run of digits
}

void append_hex(std::string& out, base::Byte_view bytes, Hex_case letters) {
    out.reserve(out.size() + bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        append_hex(out, byte, letters);
    }
}

std::string hex_encode(base::Byte_view bytes) {
    std::string text;
    append_hex(text, bytes);
    return text;
}

void append_escaped(std::string& out, std::string_view text, Hex_case letters,
                    std::string_view also_escaped) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' &&
            also_escaped.find(c) == std::string_view::npos) {
            out += c;
        } else {
            out += "\\x";
            append_hex(out, byte, letters);
        }
    }
}
