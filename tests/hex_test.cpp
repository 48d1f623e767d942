/*
 * Checks the hex codec in three ways: tables of accepted and refused texts, a sweep that puts each
 * of the 256 byte values at each place of a 16-digit text, and a round trip over all byte values.
 * The decoder is driven through hex_decode, which returns bytes or an error with a message, and
 * hex_decode_into, which fills a fixed buffer and answers with a bool. The last test turns to the
 * bytes helper, which other expectations lean on, so that a mistyped vector throws instead of
 * passing for data. The tests share no state and can run in any order.
 */
#include "codec/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "tests/test_bytes.hpp"

namespace {

TEST(HexDecode, ReadsEitherCase) {
    // The empty text is a valid value of no bytes, not an error. The last row mixes cases inside
    // one byte: 'f' and 'F' are both 15, so "fF" is 0xFF.
    const struct {
        std::string_view text;
        Bytes expected;
    } cases[] = {
        {"", {}},
        {"00", {0x00}},
        {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"ABCDEF", {0xAB, 0xCD, 0xEF}},
        {"fF0a", {0xFF, 0x0A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Hex_decoded decoded = hex_decode(c.text);
        // ASSERT rather than EXPECT, so a failed decode ends the test before its bytes are
        // compared. The message after << is evaluated only on failure, when there is an error to
        // dereference.
        ASSERT_FALSE(decoded.error) << decoded.error->text;
        EXPECT_EQ(to_bytes(decoded.bytes), c.expected);
    }
}

// The first offending character wins, from the start; an odd length is only
// reported for a text made of digits. Nothing unprintable is copied into a
// message.
// Every byte value at every place of a 16-digit value: only the 22 hex
// digits are taken, by a plain transcription of what a hex digit is.
TEST(HexDecode, EveryByteValueInEveryPlace) {
    // Takes an int so that the loop can pass 0 to 255; the cast to char folds 128 to 255 onto the
    // values a char of the text holds. A negative answer means the character is no digit.
    const auto digit = [](int c) { return hex_digit_value(static_cast<char>(c)); };
    // Sixteen digits fill the eight bytes of out exactly, and the base itself has both cases, so
    // the unchanged places are valid and only the replaced one decides the result.
    const std::string base = "0123456789abcDEF";
    for (std::size_t place = 0; place < base.size(); ++place) {
        for (int c = 0; c < 256; ++c) {
            std::string text = base;
            text[place] = static_cast<char>(c);
            std::array<std::uint8_t, 8> out{};
            const bool decoded = hex_decode_into(text, out);
            ASSERT_EQ(decoded, digit(c) >= 0) << place << " " << c;
            if (decoded) {
                for (std::size_t i = 0; i < out.size(); ++i) {
                    // Both nibbles of each byte are recomputed, not just the changed one. With 'f'
                    // at place 0 the text starts "f1", so out[0] must be 15 * 16 + 1 = 241.
                    ASSERT_EQ(out[i], digit(static_cast<unsigned char>(text[2 * i])) * 16 +
                                          digit(static_cast<unsigned char>(text[2 * i + 1])));
                }
            }
        }
    }
}

TEST(HexDecode, NamesTheFault) {
    using namespace std::string_literals;
    // The text is a std::string, not a C string, so that the row with an embedded zero byte keeps
    // its full length. A bad character outranks an odd length: "0g1" has three characters but is
    // reported for the 'g' at offset 1. Printable characters are quoted after their code point,
    // the others get the code point alone, and bytes that are not well-formed UTF-8 are shown as a
    // raw byte.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"abc", "odd length: 3 hex digits, two are needed per byte"},
        {"0", "odd length: 1 hex digits, two are needed per byte"},
        {"00112g", "invalid hex character U+0067 'g' at offset 5"},
        {"g", "invalid hex character U+0067 'g' at offset 0"},
        {"0g1", "invalid hex character U+0067 'g' at offset 1"},
        {"00 11", "invalid hex character U+0020 ' ' at offset 2"},
        {"0x00", "invalid hex character U+0078 'x' at offset 1"},
        {"00\x1b[2J", "invalid hex character U+001B at offset 2"},
        {"00\x7f", "invalid hex character U+007F at offset 2"},
        {"00\n", "invalid hex character U+000A at offset 2"},
        {"0\0"s
         "0",
         "invalid hex character U+0000 at offset 1"},
        {"00\u00e9", "invalid hex character U+00E9 '\u00e9' at offset 2"},
        {"\u20ac00", "invalid hex character U+20AC '\u20ac' at offset 0"},
        {"\U0001F600", "invalid hex character U+1F600 '\U0001F600' at offset 0"},
        {"00\u202e", "invalid hex character U+202E at offset 2"},  // right-to-left override
        {"\u00851", "invalid hex character U+0085 at offset 0"},   // C1 next line
        {"0\u0301", "invalid hex character U+0301 at offset 1"},   // combining acute
        {"00\u20dd", "invalid hex character U+20DD at offset 2"},  // enclosing circle
        {"\u0903", "invalid hex character U+0903 at offset 0"},    // spacing mark
        {"00\ufe0f", "invalid hex character U+FE0F at offset 2"},  // variation selector
        {"\U000E0100", "invalid hex character U+E0100 at offset 0"},
        {"\u3164", "invalid hex character U+3164 at offset 0"},  // Hangul filler
        {"\uffa0", "invalid hex character U+FFA0 at offset 0"},  // halfwidth filler
        {"\ue000", "invalid hex character U+E000 at offset 0"},  // private use
        {"\uf8ff", "invalid hex character U+F8FF at offset 0"},
        {"\u0300\u0041", "invalid hex character U+0300 at offset 0"},
        {"\u00e0", "invalid hex character U+00E0 '\u00e0' at offset 0"},  // precomposed
        {"00\xff", "invalid byte 0xFF at offset 2"},
        {"\x80", "invalid byte 0x80 at offset 0"},
        {"00\xc3", "invalid byte 0xC3 at offset 2"},            // truncated sequence
        {"\xc3(", "invalid byte 0xC3 at offset 0"},             // bad continuation
        {"\xc0\xaf", "invalid byte 0xC0 at offset 0"},          // overlong '/'
        {"\xe0\x80\xaf", "invalid byte 0xE0 at offset 0"},      // overlong '/'
        {"\xed\xa0\x80", "invalid byte 0xED at offset 0"},      // surrogate
        {"\xf4\x90\x80\x80", "invalid byte 0xF4 at offset 0"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Hex_decoded decoded = hex_decode(c.text);
        ASSERT_TRUE(decoded.error);
        EXPECT_EQ(decoded.error->text, c.error);
        // No partial result on failure: "00112g" has two good pairs before the fault, and still no
        // bytes come back.
        EXPECT_TRUE(decoded.bytes.empty());
    }
}

TEST(HexEncode, WritesLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex_encode(Bytes{}), "");
    EXPECT_EQ(hex_encode(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) {
            b.push_back(static_cast<std::uint8_t>(i));
        }
        return b;
    }();
    const std::string text = hex_encode(all);
    ASSERT_EQ(text.size(), 512U);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    // The text is 256 * 2 = 512 characters, so offset 504 starts the last four bytes, 0xFC to
    // 0xFF.
    EXPECT_EQ(text.substr(504), "fcfdfeff");
    EXPECT_EQ(to_bytes(hex_decode(text).bytes), all);
}

// The helper that reads the vectors of every test: a typo must not turn into
// another vector.
TEST(TestVectorHelper, RejectsAnythingButAnEvenRunOfHexDigits) {
    EXPECT_EQ(bytes("00ff7Fa0"), (Bytes{0x00, 0xFF, 0x7F, 0xA0}));
    EXPECT_EQ(bytes(""), Bytes{});
    // Signs, blanks and a "0x" prefix are what the standard number parsers let through. The last
    // entry is two bytes long, so its length is even and only the digit check can refuse it.
    for (const char* typo : {"0g", "-1", "+1", " 1", "1 ", "0x", "abc", "\xc3\xa9"}) {
        SCOPED_TRACE(typo);
        EXPECT_THROW(bytes(typo), std::invalid_argument);
    }
}

}  // namespace
