#include "crypto/session_keys.hpp"

#include <cstring>

#include "crypto/cmac.hpp"

namespace crypto {
namespace {

constexpr std::array<std::uint8_t, 6> sv1_prefix{0xC3, 0x3C, 0x00, 0x01, 0x00, 0x80};
constexpr std::array<std::uint8_t, 6> sv2_prefix{0x3C, 0xC3, 0x00, 0x01, 0x00, 0x80};
static_assert(sv2_prefix.size() + uid_size + counter_size == block_size);

}  // namespace

Mirrored_values card_data_values(const Card_data& card) {
    Mirrored_values values;
    if (card.mirror.uid) {
        values.uid = card.uid;
    }
    if (card.mirror.counter) {
        values.counter = card.counter;
    }
    return values;
}

Block session_vector(Session_purpose purpose, const Mirrored_values& values) {
    const auto& prefix = purpose == Session_purpose::encryption ? sv1_prefix : sv2_prefix;
    // Copies of known sizes: a few stores each, not calls.
    Block sv{};
    std::memcpy(sv.data(), prefix.data(), prefix.size());
    std::size_t at = prefix.size();
    if (values.uid) {
        std::memcpy(sv.data() + at, values.uid->data(), uid_size);
        at += uid_size;
    }
    if (values.counter) {
        std::memcpy(sv.data() + at, values.counter->data(), counter_size);
    }
    return sv;
}

void aes_session_key(const Aes_cipher& file_key, Byte_view sv, Secret_block& key) {
    detail::cmac(file_key, sv, key.span());
}

}  // namespace crypto
