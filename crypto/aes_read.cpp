#include "crypto/aes_read.hpp"

#include "crypto/cmac.hpp"

#include <nettle/cbc.h>

#include <algorithm>

namespace crypto {

Maybe_error Aes_read_keys::set_meta_key(Byte_view key, Aes_direction direction) {
    auto error = meta_.set_key(key, direction);
    has_meta_ = !error;
    return error;
}

Maybe_error Aes_read_keys::set_file_key(Byte_view key) {
    auto error = file_.set_key(key, Aes_direction::encrypt);
    has_file_ = !error;
    if (has_file_) {
        detail::cmac_subkeys(file_.context(), file_.function(), *file_subkeys_.get());
    }
    return error;
}

void aes_derive_session_keys(const Aes_read_keys& keys, const Mirrored_values& values,
                             Aes_session_keys& session) {
    aes_session_key(keys, session_vector(Session_purpose::encryption, values), session.enc);
    aes_session_key(keys, session_vector(Session_purpose::mac, values), session.mac);
}

void aes_session_key(const Aes_read_keys& keys, Byte_view sv, Secret_block& key) {
    detail::cmac(keys.file_key().context(), keys.file_key().function(), keys.file_subkeys(), sv,
                 key.span());
}

Block aes_encrypt_card_data(const Aes_read_keys& keys, const Card_data& card, Byte_view padding) {
    const Block plain = card_data_build(card, padding);
    Block iv{};
    Block encrypted{};
    cbc_encrypt(keys.meta_key().context(), keys.meta_key().function(), block_size, iv.data(),
                plain.size(), encrypted.data(), plain.data());
    return encrypted;
}

Block aes_decrypt_card_data(const Aes_read_keys& keys,
                            std::span<const std::uint8_t, block_size> picc) {
    // CBC of one block under a zero IV is the block decrypted, XOR zero.
    Block plain{};
    keys.meta_key().function()(keys.meta_key().context(), block_size, plain.data(), picc.data());
    return plain;
}

}  // namespace crypto
