#pragma once

// The full 16-byte CMAC our card cryptography computes under a key, for
// comparing with published tags and with OpenSSL.

#include <gtest/gtest.h>

#include "crypto/aes_cipher.hpp"
#include "crypto/cmac.hpp"
#include "tests/test_bytes.hpp"

inline Bytes full_cmac(const Bytes& key, const Bytes& message) {
    crypto::Aes_cipher cipher;
    const crypto::Maybe_error error = cipher.set_key(key, crypto::Aes_direction::encrypt);
    EXPECT_FALSE(error);
    if (error) {
        return {};
    }
    crypto::Block tag{};
    crypto::detail::cmac(cipher, message, tag);
    return to_bytes(tag);
}
