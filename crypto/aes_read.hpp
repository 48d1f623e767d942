#pragma once

// A whole AES-mode SDM read: what the tag put into its URL, checked the way
// the tag computed it. Card data first (it may hold the UID and counter), then
// the session keys, the file data and the MAC.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/aes_cipher.hpp"
#include "crypto/card_data.hpp"
#include "crypto/sdm_read.hpp"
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

private:
    Aes_cipher meta_;
    Aes_cipher file_;
    bool has_meta_ = false;
    bool has_file_ = false;
};

// Checks a read whose card data, if any, is one 16-byte block, and fills the
// trace when one is given.
Read_check Aes_verify_read(const Aes_read_keys& keys, const Sdm_read& read,
                           Read_trace* trace = nullptr);

// The same in two steps, for a file read key that depends on the UID (a
// diversified key): the card data and the plain values first, then, if the
// check is not decided yet, the session keys, the file data and the MAC.
Read_check Aes_read_card_data(const Aes_read_keys& keys, const Sdm_read& read,
                              Read_trace* trace = nullptr);
void Aes_check_mac(const Aes_read_keys& keys, const Sdm_read& read, Read_check& check,
                   Read_trace* trace = nullptr);

// The session encryption and MAC keys of a read with these mirrored values.
struct Aes_session_keys {
    Secret_block enc;
    Secret_block mac;
};
void Aes_derive_session_keys(const Aes_read_keys& keys, const Mirrored_values& values,
                             Aes_session_keys& session);

// Encrypted card data; the meta key must be set up to encrypt.
Block Aes_encrypt_card_data(const Aes_read_keys& keys, const Card_data& card, Byte_view padding);

}  // namespace crypto
