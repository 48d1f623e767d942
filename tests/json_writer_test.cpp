#include "core/common/json_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// Names and strings that are long or need escaping go through the sink
// itself; what is written after them lands after them.
TEST(JsonWriter, WritesOnAfterTextThatNeedsEscaping) {
    const std::string long_name(120, 'k');
    const std::string long_text(2000, 'v');
    std::string sink = "[";
    {
        Json_writer json(sink);
        json.begin_object();
        json.key(long_name).number(1);
        json.key(std::string_view("a\"b")).string("c\\d");  // a name of the input's
        json.key("text").string(long_text);
        json.key("hex");
        const std::string bytes(60, '\x01');
        json.hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        json.key("n").number(-7).end_object().end_line();
    }
    std::string expected = "[{\"" + long_name + "\":1,\"a\\\"b\":\"c\\\\d\",\"text\":\"";
    expected += long_text;
    expected += "\",\"hex\":\"";
    for (int i = 0; i < 60; ++i) {
        expected += "01";
    }
    expected += "\",\"n\":-7}\n";
    EXPECT_EQ(sink, expected);
}

}  // namespace
