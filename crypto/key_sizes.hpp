#pragma once

// Which key sizes each use takes, in one place: every check of a key's size,
// from the command line down to the key schedule, asks here.

#include <cstddef>

#include "crypto/types.hpp"

namespace crypto {

inline constexpr std::size_t lrp_key_size = 16;

// AES: 16, 24 or 32 bytes. LRP: 16 (AES-128 underneath).
Maybe_error check_aes_key_size(std::size_t size);
Maybe_error check_lrp_key_size(std::size_t size);
Maybe_error check_key_size(Sdm_mode mode, std::size_t size);
// An AN10922 master key: AES-128, 16 bytes.
Maybe_error check_an10922_master_size(std::size_t size);

}  // namespace crypto
