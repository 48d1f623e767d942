#pragma once

// AN10922 AES-128 key diversification: the diversified key is the CMAC
// construction over D = 01 || M under the master key, with D always padded to
// 32 bytes (80 00 ..) and the last block XORed with subkey K2 when padded, K1
// when not. So it equals a plain AES-CMAC of D only when D is 17 to 32 bytes.
// M is the diversification input, 1 to 31 bytes: for a tag, its UID followed
// by whatever the system adds (an application or system identifier).

#include "crypto/types.hpp"
#include "crypto/wipe.hpp"

namespace crypto {

inline constexpr std::size_t diversification_input_max = 31;

// Fails when the master key is not 16 bytes or M not 1 to 31 bytes.
Maybe_error An10922_diversify(Byte_view master_key, Byte_view m, Secret_array<block_size>& key);

}  // namespace crypto
