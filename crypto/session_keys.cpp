#include "crypto/session_keys.hpp"

#include <algorithm>

#include "crypto/cmac.hpp"

namespace crypto {
namespace {

constexpr std::array<std::uint8_t, 6> sv1_prefix{0xC3, 0x3C, 0x00, 0x01, 0x00, 0x80};
constexpr std::array<std::uint8_t, 6> sv2_prefix{0x3C, 0xC3, 0x00, 0x01, 0x00, 0x80};
static_assert(sv2_prefix.size() + uid_size + counter_size == block_size);

}  // namespace

Block Session_vector(Session_purpose purpose, const Mirrored_values& values) {
    const auto& prefix = purpose == Session_purpose::encryption ? sv1_prefix : sv2_prefix;
    Block sv{};
    auto out = std::copy(prefix.begin(), prefix.end(), sv.begin());
    if (values.uid) {
        out = std::copy(values.uid->begin(), values.uid->end(), out);
    }
    if (values.counter) {
        std::copy(values.counter->begin(), values.counter->end(), out);
    }
    return sv;
}

void Aes_session_key(const Aes_cipher& file_key, Byte_view sv, Secret_block& key) {
    detail::cmac(file_key, sv, key.span());
}

}  // namespace crypto
