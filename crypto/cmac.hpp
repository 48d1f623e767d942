#pragma once

// AES-CMAC (NIST SP 800-38B, RFC 4493) with the full 16-byte tag; callers
// truncate it themselves.

#include <nettle/cmac.h>

#include <cstdint>
#include <span>

#include "crypto/aes_cipher.hpp"
#include "crypto/types.hpp"

namespace crypto::detail {

// Writes the tag of message under the cipher, which must have been set up for
// encryption. The subkeys and the running state are cleared before it returns.
void cmac(const Aes_cipher& cipher, Byte_view message, std::span<std::uint8_t, block_size> tag);

// The same over any 128-bit block function (LRP uses its own).
void cmac(const void* cipher, nettle_cipher_func* encrypt, Byte_view message,
          std::span<std::uint8_t, block_size> tag);

// The subkeys K1 and K2 of a key, and the tag under subkeys computed before:
// for a key that MACs many messages.
void cmac_subkeys(const void* cipher, nettle_cipher_func* encrypt, cmac128_key& subkeys);
void cmac(const void* cipher, nettle_cipher_func* encrypt, const cmac128_key& subkeys,
          Byte_view message, std::span<std::uint8_t, block_size> tag);

}  // namespace crypto::detail
