#include "cli/char_name.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

struct Utf8_char {
    char32_t code_point;
    std::size_t length;
};

// Decodes one well-formed UTF-8 sequence: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
std::optional<Utf8_char> decode_utf8(std::string_view text, std::size_t offset) {
    const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
    const std::uint8_t lead = byte_at(0);
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        return Utf8_char{lead, 1};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1FU, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0FU, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07U, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - offset < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte_at(i);
        if ((next & 0xC0U) != 0x80) {
            return std::nullopt;
        }
        code_point = (code_point << 6U) | (next & 0x3FU);
    }
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8_char{code_point, length};
}

// Control and invisible formatting characters, which would be invisible or
// would rearrange the line if shown between quotes.
bool printable(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr std::array<Range, 12> hidden{{
        {0x0000, 0x001F},     // C0 controls
        {0x007F, 0x009F},     // DEL and C1 controls
        {0x00AD, 0x00AD},     // soft hyphen
        {0x061C, 0x061C},     // Arabic letter mark
        {0x180E, 0x180E},     // Mongolian vowel separator
        {0x200B, 0x200F},     // zero-width characters, direction marks
        {0x2028, 0x202E},     // line and paragraph separators, bidi embeddings
        {0x2060, 0x206F},     // word joiner, bidi isolates, deprecated formats
        {0xFEFF, 0xFEFF},     // byte order mark
        {0xFFF9, 0xFFFB},     // interlinear annotation
        {0xE0000, 0xE007F},   // tag characters
        {0xF0000, 0x10FFFF},  // private use planes
    }};
    for (const Range& range : hidden) {
        if (c >= range.first && c <= range.last) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> char_name(std::string_view text, std::size_t offset) {
    const std::optional<Utf8_char> decoded = decode_utf8(text, offset);
    if (!decoded) {
        return std::nullopt;
    }
    std::array<char, 16> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "U+%04X",
                  static_cast<unsigned>(decoded->code_point));
    std::string name = buffer.data();
    if (printable(decoded->code_point)) {
        name += " '";
        name += text.substr(offset, decoded->length);
        name += '\'';
    }
    return name;
}

std::string byte_name(std::uint8_t byte) {
    std::array<char, 8> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "0x%02X", static_cast<unsigned>(byte));
    return buffer.data();
}
