#pragma once

// Key diversification: a tag's own keys from a master key and its UID.
//
// AN10922 (AES): each 16-byte part of the diversified key is the CMAC
// construction over D = constant || M under the master key, with D always
// padded to 32 bytes (80 00 ..) and the last block XORed with subkey K2 when
// padded, K1 when not; so a part equals a plain AES-CMAC of D only when D is
// 17 to 32 bytes. AES-128: one part with the constant 01. AES-192: A with 11
// and B with 12, the key A[0..7] || A[8..15] ^ B[0..7] || B[8..15]. AES-256:
// A with 41 and B with 42, the key A || B. M is the diversification input,
// 1 to 31 bytes: for a tag, its UID followed by whatever the system adds (an
// application or system identifier), or a constant alone.
//
// The scheme of the sdm-backend service (and its PHP and Go ports), from one
// master key M of 16 or 32 bytes: the meta read key is HMAC-SHA256(M,
// "PICCDataKey")[0..15]; key number N of the tag with UID U is the AES-CMAC,
// under HMAC-SHA256(M, "SlotMasterKey" || N)[0..15], of 01 ||
// HMAC-SHA256(HMAC-SHA256(M, "DivBaseKey"), U)[0..15]; its file read key is
// key 2. The all-zero 16-byte master gives all-zero keys (its demonstration
// mode).
//
// sdm-backend's older scheme, the one its shipped configuration names
// ("legacy", as the NFC Developer App provisions tags): key number N of the
// tag with UID U is PBKDF2-HMAC-SHA512 of the master M, 5,000 iterations, 16
// bytes, over the salt "key" || U || N; a key that is the same for every tag
// (the meta read key, key 1) over "key_no_uid" || N. Its file read key is key
// 2 of the UID. The all-zero 16-byte master gives all-zero keys here too.
//
// The AN10922 scheme of provision, so that a back-end can read every tag
// from its master alone: key number N of the tag with UID U is the AN10922
// diversification of the 16-byte master with M = U || N, except key 1, the
// meta read key, which the back-end needs before it knows the UID: M = N
// alone (01). Its file read key is key 2, as in the sdm-backend schemes.

#include <cstdint>

#include "crypto/card_data.hpp"
#include "crypto/types.hpp"

namespace crypto {

inline constexpr std::size_t diversification_input_max = 31;

// The diversified key, the master's size. Fails when the master key is not
// 16, 24 or 32 bytes or M not 1 to 31 bytes.
Maybe_error an10922_diversify(Byte_view master_key, Byte_view m, Secret_bytes& key);

inline constexpr std::uint8_t sdm_backend_file_key_number = 2;
// Fails when the master key is not 16 or 32 bytes.
Maybe_error sdm_backend_meta_key(Byte_view master_key, Secret_block& key);
Maybe_error sdm_backend_tag_key(Byte_view master_key, std::uint8_t key_number, const Uid& uid,
                                Secret_block& key);

inline constexpr std::uint8_t sdm_backend_meta_key_number = 1;
inline constexpr unsigned sdm_backend_legacy_iterations = 5000;
// The key of the tag with *uid, or with uid null the one of every tag. Fails
// when the master key is not 16 or 32 bytes.
Maybe_error sdm_backend_legacy_key(Byte_view master_key, std::uint8_t key_number, const Uid* uid,
                                   Secret_block& key);

inline constexpr std::uint8_t an10922_meta_key_number = 1;
inline constexpr std::uint8_t an10922_file_key_number = 2;
// Key number key_number of the tag with *uid; uid may be null for the meta
// read key alone. Fails when the master key is not 16 bytes, or the key is
// one of a tag's but no UID is given.
Maybe_error an10922_tag_key(Byte_view master_key, std::uint8_t key_number, const Uid* uid,
                            Secret_block& key);

}  // namespace crypto
