#pragma once

// Encrypted file data (SDMENCFileData), AES mode: AES-CBC under the session
// encryption key, with IV = AES(session encryption key, counter || 13 zero
// bytes), the counter least significant byte first. Whole blocks only.

#include <cstdint>
#include <vector>

#include "crypto/aes_cipher.hpp"
#include "crypto/card_data.hpp"
#include "crypto/types.hpp"

namespace crypto {

// The IV for the file data of a read with this counter; the cipher holds the
// session encryption key, set up for encryption.
Block aes_file_data_iv(const Aes_cipher& session_enc_key, const Counter_bytes& counter);

// File data is a non-zero whole number of blocks, in either mode.
Maybe_error check_file_data_size(std::size_t size);

struct File_data {
    std::vector<std::uint8_t> bytes;
    Maybe_error error;  // when set, bytes is empty
};

// Both fail when data is empty or not a whole number of blocks. The ciphers
// hold the session encryption key, set up to encrypt (and, for decrypting
// the data, a second one to decrypt).
File_data aes_encrypt_file_data(const Aes_cipher& session_enc_key, const Counter_bytes& counter,
                                Byte_view plain);
File_data aes_decrypt_file_data(const Aes_cipher& session_enc_key,
                                const Aes_cipher& session_dec_key, const Counter_bytes& counter,
                                Byte_view encrypted);

}  // namespace crypto
