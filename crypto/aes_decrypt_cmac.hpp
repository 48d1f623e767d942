#pragma once

// sdm-check's two operations on one tag read of the usual kind (card data
// with UID and counter, a MAC over nothing): decrypting the PICC data and
// checking the SDM MAC.

#include "crypto/types.hpp"

namespace crypto {

struct Decrypted {
    Block dec_p{};
    Maybe_error error;  // when set, dec_p is not to be used
};

struct Cmac_verdict {
    bool valid = false;
    Maybe_error error;  // when set, valid is false
};

// Decrypts one 16-byte block of encrypted PICC data with AES-CBC under a zero
// IV. Fails when the key is not 16, 24 or 32 bytes, or ba_p is not one block.
Decrypted Aes_decrypt(Byte_view key_sdm_meta_read, Byte_view ba_p);

// Derives the session MAC key as CMAC(key, sv2), computes the CMAC of the empty
// message under it, keeps the bytes at odd positions and compares them with
// ba_c in constant time. A ba_c of any other length than 8 never matches.
// Fails only when the key is not 16, 24 or 32 bytes.
Cmac_verdict Aes_cmac(Byte_view key_sdm_file_read_mac, Byte_view sv2, Byte_view ba_c);

}  // namespace crypto
