#include "crypto/card_data.hpp"

#include <algorithm>

namespace crypto {

std::size_t card_data_padding_size(Mirror mirror) {
    return block_size - picc_counter_offset(mirror) - (mirror.counter ? counter_size : 0);
}

std::optional<Card_data> card_data_parse(const Block& plain) {
    for (const Mirror mirror : {Mirror{true, true}, Mirror{true, false}, Mirror{false, true}}) {
        if (plain[picc_tag_offset] != picc_data_tag(mirror)) {
            continue;
        }
        Card_data card{mirror};
        if (mirror.uid) {
            std::copy_n(plain.begin() + picc_uid_offset, uid_size, card.uid.begin());
        }
        if (mirror.counter) {
            std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(picc_counter_offset(mirror)),
                        counter_size, card.counter.begin());
        }
        return card;
    }
    return std::nullopt;
}

Block card_data_build(const Card_data& card, Byte_view padding) {
    Block plain{};
    plain[picc_tag_offset] = picc_data_tag(card.mirror);
    auto out = plain.begin() + picc_uid_offset;
    if (card.mirror.uid) {
        out = std::copy(card.uid.begin(), card.uid.end(), out);
    }
    if (card.mirror.counter) {
        out = std::copy(card.counter.begin(), card.counter.end(), out);
    }
    const auto room = static_cast<std::size_t>(plain.end() - out);
    std::copy_n(padding.begin(), std::min(room, padding.size()), out);
    return plain;
}

Counter_bytes counter_from_value(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8U),
            static_cast<std::uint8_t>(value >> 16U)};
}

}  // namespace crypto
