#pragma once

// OpenSSL's libcrypto as an independent implementation of the NXP SDM
// cryptography, for differential tests and fuzzing. Test code only; throws on
// any OpenSSL failure.

#include <cstdint>
#include <span>
#include <vector>

namespace oracle {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// AES-CBC with a zero IV and no padding; the key is 16, 24 or 32 bytes and
// the data a whole number of blocks.
Bytes aes_cbc_decrypt(View key, View data);
Bytes aes_cbc_encrypt(View key, View data);

// The same with a given 16-byte IV.
Bytes aes_cbc_encrypt(View key, View iv, View data);
Bytes aes_cbc_decrypt(View key, View iv, View data);

// AES-CMAC with the full 16-byte tag.
Bytes aes_cmac(View key, View message);

// SV2 for the session MAC key: 3C C3 00 01 00 80, the 7-byte UID, the
// 3-byte read counter.
Bytes session_vector(View uid, View ctr);

// The 8 bytes a tag sends: the odd-position bytes of the CMAC of the empty
// message under the session key CMAC(key, sv2).
Bytes sdm_mac(View key, View sv2);

// A session vector: first, second, 00 01 00 80, then uid and ctr (either may
// be empty), zero-padded to a multiple of 16 bytes. C3 3C gives SV1, 3C C3 SV2.
Bytes sdm_session_vector(std::uint8_t first, std::uint8_t second, View uid, View ctr);

// HMAC-SHA256, the whole 32-byte tag.
Bytes hmac_sha256(View key, View message);
// PBKDF2 with HMAC-SHA512, size bytes.
Bytes pbkdf2_hmac_sha512(View password, View salt, unsigned iterations, std::size_t size);
// Bytes 1, 3, 5, ... of a full MAC.
Bytes odd_bytes(View full_mac);

}  // namespace oracle
