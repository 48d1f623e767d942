// The NDEF file of a URI record, against the NFC Forum's record format as
// transcribed here: a record whose payload fits in a byte is a short record
// (SR set, a 1-byte payload length), a larger one a long record (SR clear, a
// 4-byte length, most significant byte first). configure's 256-byte file
// never holds a long one, so the long form is checked here, below the
// command.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/layout/tag_settings.hpp"

namespace {

struct Read_record {
    bool short_record = false;
    std::size_t payload_length = 0;
    std::size_t record_end = 0;  // where the payload ends
};

// NLEN, then MB ME CF SR IL TNF, the type length, the payload length.
Read_record read_record(const std::vector<std::uint8_t>& file) {
    Read_record out;
    const std::uint8_t header = file.at(2);
    out.short_record = (header & 0x10) != 0;
    const std::size_t length_size = out.short_record ? 1 : 4;
    for (std::size_t i = 0; i < length_size; ++i) {
        out.payload_length = out.payload_length << 8 | file.at(4 + i);
    }
    out.record_end = 4 + length_size + file.at(3) + out.payload_length;
    return out;
}

TEST(NdefRecord, ThePayloadsLengthTakesTheFormItNeeds) {
    // Payload: the identifier code 04 ("https://") and the text after it.
    for (const std::size_t text : {0U, 200U, 254U, 255U, 256U, 1000U}) {
        SCOPED_TRACE(text);
        const std::string url = "https://" + std::string(text, 'a');
        const Ndef_file file = ndef_uri_file(url);
        const Read_record record = read_record(file.bytes);
        EXPECT_EQ(record.short_record, 1 + text <= 255);
        EXPECT_EQ(file.bytes[2] & 0xEF, 0xC1);  // MB ME, not chunked, no ID, well-known
        EXPECT_EQ(record.payload_length, 1 + text);
        EXPECT_EQ(record.record_end, file.bytes.size());
        EXPECT_EQ(std::size_t{file.bytes[0]} << 8 | file.bytes[1], file.bytes.size() - 2);
        EXPECT_EQ(parse_ndef_uri("ndef", file.bytes).url, url);
    }
}

}  // namespace
