#pragma once

// The SDM MAC: CMAC under the session MAC key of the MAC input (the exact
// URL text from SDMMACInputOffset up to the MAC, as ASCII bytes), of which
// the tag sends the bytes at odd positions.

#include <cstdint>
#include <string_view>

#include "crypto/aes_cipher.hpp"
#include "crypto/types.hpp"

namespace crypto {

// The expected MAC of a read is a forgery for a wrong one: it is wiped too.
using Sdm_mac_bytes = Secret_array<truncated_mac_size>;

// Bytes 1, 3, ..., 15 of a full CMAC.
void truncate_mac(std::span<const std::uint8_t, block_size> full_mac, Sdm_mac_bytes& mac);

// The truncated MAC of input under the session cipher (set up for encryption).
void sdm_mac(const Aes_cipher& session_mac_key, Byte_view input, Sdm_mac_bytes& mac);
void sdm_mac(const Aes_cipher& session_mac_key, std::string_view input, Sdm_mac_bytes& mac);

// URL text as the ASCII bytes that are MACed.
Byte_view ascii_bytes(std::string_view text);

// A compare that takes the same time wherever the bytes differ; a MAC of any
// other length never matches.
bool mac_equal(const Sdm_mac_bytes& expected, Byte_view given);

}  // namespace crypto
