#pragma once

// SDM session vectors and the AES-mode session keys derived from them.
//   SV1 = C3 3C 00 01 00 80 || [UID] || [counter]   (session encryption key)
//   SV2 = 3C C3 00 01 00 80 || [UID] || [counter]   (session MAC key)
// Each holds what the read mirrors, in stored order, zero-padded to a whole
// block; with the 6-byte prefix that is always exactly one block. The session
// key is CMAC(file read key, SV).

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/aes_cipher.hpp"
#include "crypto/card_data.hpp"
#include "crypto/types.hpp"

namespace crypto {

enum class Session_purpose { encryption, mac };

// What a read mirrors, in the card data or in plain text.
struct Mirrored_values {
    std::optional<Uid> uid;
    std::optional<Counter_bytes> counter;
};

// The values decrypted card data holds.
Mirrored_values card_data_values(const Card_data& card);

Block session_vector(Session_purpose purpose, const Mirrored_values& values);

// CMAC(file read key, sv) into key. The cipher holds the file read key, set
// up for encryption.
void aes_session_key(const Aes_cipher& file_key, Byte_view sv, Secret_block& key);

}  // namespace crypto
