#pragma once

// The PICC data of a read, as the tag lays it out before encryption:
// PICCDataTag, then the UID when mirrored, then the read counter when
// mirrored, then padding, 16 bytes in all.
//
// PICCDataTag: bit 7 set when the UID is mirrored, bit 6 when the counter is,
// bits 5-4 zero, bits 3-0 the UID length (7) when the UID is mirrored and 0
// otherwise. So the only tags are 0xC7 (both), 0x87 (UID) and 0x40 (counter).

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>

#include "crypto/types.hpp"

namespace crypto {

inline constexpr std::size_t uid_size = 7;
inline constexpr std::size_t counter_size = 3;

using Uid = std::array<std::uint8_t, uid_size>;

// The 7 bytes as one number, most significant first: a UID as a map's key.
inline constexpr std::uint64_t uid_number(const Uid& uid) {
    return std::accumulate(
        uid.begin(), uid.end(), std::uint64_t{0},
        [](std::uint64_t number, std::uint8_t byte) { return number << 8U | byte; });
}
// SDMReadCtr as the tag stores it, least significant byte first.
using Counter_bytes = std::array<std::uint8_t, counter_size>;

inline constexpr std::uint32_t counter_max = 0xFFFFFF;

// What the card data holds.
struct Mirror {
    bool uid = false;
    bool counter = false;
};

inline constexpr std::uint8_t picc_tag_uid_bit = 0x80;
inline constexpr std::uint8_t picc_tag_counter_bit = 0x40;
inline constexpr std::uint8_t picc_tag_both = 0xC7;  // the layout sdm-check handles

inline constexpr std::size_t picc_tag_offset = 0;
inline constexpr std::size_t picc_uid_offset = 1;
// The counter follows the UID, or the tag when the UID is not mirrored.
inline constexpr std::size_t picc_counter_offset(Mirror mirror) {
    return mirror.uid ? picc_uid_offset + uid_size : picc_uid_offset;
}

// The tag byte of card data that mirrors these fields (c7, 87 or 40).
inline constexpr std::uint8_t picc_data_tag(Mirror mirror) {
    return static_cast<std::uint8_t>(
        (mirror.uid ? picc_tag_uid_bit | static_cast<std::uint8_t>(uid_size) : 0) |
        (mirror.counter ? picc_tag_counter_bit : 0));
}

// The number of padding bytes after the mirrored fields: 5, 8 or 12.
std::size_t card_data_padding_size(Mirror mirror);

struct Card_data {
    Mirror mirror;
    Uid uid{};                // meaningful when mirror.uid
    Counter_bytes counter{};  // meaningful when mirror.counter
};

// The fields of decrypted PICC data, or nothing when its tag byte is none of
// the three: the card data did not decrypt.
std::optional<Card_data> card_data_parse(const Block& plain);

// PICC data with the given padding, which must be card_data_padding_size
// bytes; at least one field must be mirrored.
Block card_data_build(const Card_data& card, Byte_view padding);

inline std::uint32_t counter_value(const Counter_bytes& counter) {
    return static_cast<std::uint32_t>(counter[0]) | static_cast<std::uint32_t>(counter[1]) << 8U |
           static_cast<std::uint32_t>(counter[2]) << 16U;
}
Counter_bytes counter_from_value(std::uint32_t value);  // value <= counter_max

}  // namespace crypto
