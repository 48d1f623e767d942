#pragma once

// The two operations of NXP Secure Dynamic Messaging that a reader needs to
// check one tag read: decrypting the PICC data and checking the SDM MAC.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/error.hpp"

namespace crypto {

inline constexpr std::size_t block_size = 16;
inline constexpr std::size_t truncated_mac_size = 8;

using Block = std::array<std::uint8_t, block_size>;

struct Decrypted {
    Block dec_p{};
    Maybe_error error;  // when set, dec_p is not to be used
};

struct Verdict {
    bool valid = false;
    Maybe_error error;  // when set, valid is false
};

// Decrypts one 16-byte block of encrypted PICC data with AES-CBC under a zero
// IV. Fails when the key is not 16, 24 or 32 bytes, or ba_p is not one block.
Decrypted Aes_decrypt(Byte_view key_sdm_file_read, Byte_view ba_p);

// Derives the session MAC key as CMAC(key, sv2), computes the CMAC of the empty
// message under it, keeps the bytes at odd positions and compares them with
// ba_c in constant time. A ba_c of any other length than 8 never matches.
// Fails only when the key is not 16, 24 or 32 bytes.
Verdict Aes_cmac(Byte_view key_sdm_file_read_mac, Byte_view sv2, Byte_view ba_c);

}  // namespace crypto
