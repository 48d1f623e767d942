#pragma once

// AES-CMAC (NIST SP 800-38B, RFC 4493) with the full 16-byte tag; callers
// truncate it themselves.

#include "crypto/aes_cipher.hpp"
#include "crypto/crypto.hpp"

namespace crypto::detail {

// The cipher must have been set up for encryption.
Block cmac(const Aes_cipher& cipher, Byte_view message);

}  // namespace crypto::detail
