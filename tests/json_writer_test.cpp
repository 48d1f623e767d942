#include "sdm-vector/json_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// One byte as a JSON string holds it, by RFC 8259: printable ASCII as it
// stands, the quote and the backslash escaped, the other control characters
// and DEL as escapes, and a byte that starts no UTF-8 sequence on its own as
// U+FFFD.
std::string escaped(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        std::array<char, 7> text{};
        static_cast<void>(std::snprintf(text.data(), text.size(), "\\u%04x", c));
        return text.data();
    }
    if (c >= 0x80) {
        return "\\ufffd";
    }
    return std::string(1, static_cast<char>(c));
}

// Strings are checked sixteen characters at a time: every byte value at every
// place of a string longer than that, and at its end.
TEST(JsonWriter, EscapesEveryByteValueInEveryPlace) {
    const std::string base = "https://t.example/?p=0123";  // 25 characters
    for (std::size_t place = 0; place < base.size(); ++place) {
        for (int c = 0; c < 256; ++c) {
            std::string text = base;
            text[place] = static_cast<char>(c);
            Json_writer json;
            json.string(text);
            std::string expected = "\"";
            expected += base.substr(0, place);
            expected += escaped(static_cast<unsigned char>(c));
            expected += base.substr(place + 1);
            expected += '"';
            ASSERT_EQ(json.text(), expected) << place << " " << c;
        }
    }
}

}  // namespace
