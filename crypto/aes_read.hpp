#pragma once

// The cryptography of an AES-mode SDM read: the card data is one AES-CBC
// block under the meta read key with a zero IV; the session encryption and
// MAC keys are CMACs of SV1 and SV2 under the file read key. The steps of a
// check are in read_flow.

#include <nettle/cmac.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/aes_cipher.hpp"
#include "crypto/card_data.hpp"
#include "crypto/session_keys.hpp"
#include "crypto/types.hpp"

namespace crypto {

// The meta read key (card data) and the file read key (session keys), each
// set up once and then used for any number of reads.
class Aes_read_keys {
public:
    // The meta key is set up to decrypt card data, or to encrypt it when
    // reads are made rather than checked.
    Maybe_error set_meta_key(Byte_view key, Aes_direction direction);
    Maybe_error set_file_key(Byte_view key);

    [[nodiscard]] bool has_meta_key() const { return has_meta_; }
    [[nodiscard]] bool has_file_key() const { return has_file_; }
    [[nodiscard]] const Aes_cipher& meta_key() const { return meta_; }
    [[nodiscard]] const Aes_cipher& file_key() const { return file_; }
    // The CMAC subkeys of the file key, computed with it: every read's
    // session keys are CMACs under it.
    [[nodiscard]] const cmac128_key& file_subkeys() const { return *file_subkeys_.get(); }

private:
    Aes_cipher meta_;
    Aes_cipher file_;
    Wiped<cmac128_key> file_subkeys_;
    bool has_meta_ = false;
    bool has_file_ = false;
};

// The session encryption and MAC keys of a read with these mirrored values.
struct Aes_session_keys {
    Secret_block enc;
    Secret_block mac;
};
// A session key: the CMAC of a session vector under the file key.
void aes_session_key(const Aes_read_keys& keys, Byte_view sv, Secret_block& key);
void aes_derive_session_keys(const Aes_read_keys& keys, const Mirrored_values& values,
                             Aes_session_keys& session);

// Encrypted card data; the meta key must be set up to encrypt. And the
// decrypted card data of one block, under a meta key set up to decrypt.
Block aes_encrypt_card_data(const Aes_read_keys& keys, const Card_data& card, Byte_view padding);
Block aes_decrypt_card_data(const Aes_read_keys& keys,
                            std::span<const std::uint8_t, block_size> picc);

}  // namespace crypto
