#include "codec/char_name.hpp"

#include "codec/code_point_range.hpp"
#include "codec/hex.hpp"
#include "codec/marks_and_formats.hpp"
#include "codec/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace {

// Control and invisible formatting characters, which would be invisible or
// would rearrange the line if shown between quotes, and the characters that
// render as nothing or as the viewer likes: fillers and private use.
bool printable(char32_t c) {
    static constexpr std::array<Code_point_range, 20> hidden{{
        {0x0000, 0x001F},     // C0 controls
        {0x007F, 0x009F},     // DEL and C1 controls
        {0x00AD, 0x00AD},     // soft hyphen
        {0x061C, 0x061C},     // Arabic letter mark
        {0x115F, 0x115F},     // Hangul choseong filler
        {0x1160, 0x11FF},     // Hangul jungseong filler, medial vowels and final consonants,
                              // which join the syllable before them
        {0x180E, 0x180E},     // Mongolian vowel separator
        {0x200B, 0x200F},     // zero-width characters, direction marks
        {0x2028, 0x202E},     // line and paragraph separators, bidi embeddings
        {0x2060, 0x206F},     // word joiner, bidi isolates, deprecated formats
        {0x3164, 0x3164},     // Hangul filler
        {0xD7B0, 0xD7FF},     // more medial vowels and final consonants of Hangul
        {0xE000, 0xF8FF},     // private use area
        {0xFE00, 0xFE0F},     // variation selectors
        {0xFEFF, 0xFEFF},     // byte order mark
        {0xFFA0, 0xFFA0},     // halfwidth Hangul filler
        {0xFFF9, 0xFFFB},     // interlinear annotation
        {0xE0000, 0xE007F},   // tag characters
        {0xE0100, 0xE01EF},   // variation selectors supplement
        {0xF0000, 0x10FFFF},  // private use planes
    }};
    const auto contains = [c](const Code_point_range& range) {
        return c >= range.first && c <= range.last;
    };
    if (std::any_of(hidden.begin(), hidden.end(), contains)) {
        return false;
    }
    // Ranges are sorted: the first one that ends at or after c is the only
    // one that can hold it.
    const auto* mark = std::lower_bound(
        marks_and_formats.begin(), marks_and_formats.end(), c,
        [](const Code_point_range& range, char32_t value) { return range.last < value; });
    return mark == marks_and_formats.end() || !contains(*mark);
}

// At least min_digits upper-case hex digits, more when the value needs them.
std::string upper_hex(std::uint32_t value, std::size_t min_digits) {
    std::string text;
    while (value != 0 || text.size() < min_digits) {
        text.insert(text.begin(), hex_digits_upper[value & 0x0FU]);
        value >>= 4U;
    }
    return text;
}

}  // namespace

std::optional<std::string> char_name(std::string_view text, std::size_t offset) {
    const std::optional<Utf8_char> decoded = decode_utf8(text, offset);
    if (!decoded) {
        return std::nullopt;
    }
    std::string name = "U+" + upper_hex(decoded->code_point, 4);
    if (printable(decoded->code_point)) {
        name += " '";
        name += text.substr(offset, decoded->length);
        name += '\'';
    }
    return name;
}

std::string byte_name(std::uint8_t byte) {
    return "0x" + upper_hex(byte, 2);
}
