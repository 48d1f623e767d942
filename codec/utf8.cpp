#include "codec/utf8.hpp"

#include <cstdint>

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
