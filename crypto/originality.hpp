#pragma once

// The originality signature of an NTAG 424 DNA (Read_Sig): ECDSA on
// secp224r1 over the tag's 7-byte UID as it is, not hashed, r and s of 28
// bytes each; the public key NXP publishes for the product, or another
// uncompressed point (04 || X || Y).

#include <nettle/nettle-types.h>

#include <array>
#include <cstdint>

#include "crypto/types.hpp"

namespace crypto {

inline constexpr std::size_t originality_signature_size = 56;
inline constexpr std::size_t originality_key_size = 57;

// NXP's published originality key of the NTAG 424 DNA.
inline constexpr std::array<std::uint8_t, originality_key_size> ntag424_originality_key{
    0x04, 0x8A, 0x9B, 0x38, 0x0A, 0xF2, 0xEE, 0x1B, 0x98, 0xDC, 0x41, 0x7F, 0xEC, 0xC2, 0x63,
    0xF8, 0x44, 0x9C, 0x76, 0x25, 0xCE, 0xCE, 0x82, 0xD9, 0xB9, 0x16, 0xC9, 0x92, 0xDA, 0x20,
    0x9D, 0x68, 0x42, 0x2B, 0x81, 0xEC, 0x20, 0xB6, 0x5A, 0x66, 0xB5, 0x10, 0x2A, 0x61, 0x59,
    0x6A, 0xF3, 0x37, 0x92, 0x00, 0x59, 0x93, 0x16, 0xA0, 0x0A, 0x14, 0x10};

enum class Originality { genuine, not_genuine };

// Fails on a key of another size or not on the curve, or a signature of
// another size.
struct Originality_check {
    Originality verdict = Originality::not_genuine;
    Maybe_error error;
};
Originality_check originality_verify(Byte_view public_key, Byte_view uid, Byte_view signature);

// The other end, for a tag of software: a key pair of its own, and the
// signature of its UID under it. random is Nettle's kind of random source.
inline constexpr std::size_t originality_private_size = 28;
using Originality_private_key = Secret_array<originality_private_size>;
using Originality_public_key = std::array<std::uint8_t, originality_key_size>;
using Originality_signature = std::array<std::uint8_t, originality_signature_size>;
void originality_generate(void* random_context, nettle_random_func* random,
                          Originality_private_key& private_key, Originality_public_key& public_key);
// Fails for a private key that is no scalar of the curve.
Maybe_error originality_sign(const Originality_private_key& private_key, Byte_view uid,
                             void* random_context, nettle_random_func* random,
                             Originality_signature& signature);

}  // namespace crypto
