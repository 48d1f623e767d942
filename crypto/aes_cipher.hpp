#pragma once

// An AES key schedule of any of the three key sizes, paired with the Nettle
// block function that goes with it, so that CBC and CMAC can run over it.

#include <nettle/aes.h>
#include <cstddef>
#include <cstdint>

#include <nettle/nettle-types.h>

#include "crypto/types.hpp"

namespace crypto {

enum class Aes_direction { encrypt, decrypt };

// Holds a key schedule: it cannot be copied and clears the schedule when it
// goes out of scope. The schedule is left uninitialised on purpose (see
// schedule_), hence the two NOLINTs.
class Aes_cipher {  // NOLINT(cppcoreguidelines-pro-type-member-init): schedule_ filled by set_key
public:
    Aes_cipher() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    Aes_cipher(const Aes_cipher&) = delete;
    Aes_cipher& operator=(const Aes_cipher&) = delete;
    Aes_cipher(Aes_cipher&&) = delete;
    Aes_cipher& operator=(Aes_cipher&&) = delete;
    ~Aes_cipher();

    // Sets up the schedule, or returns an error naming the length of a key
    // that is not 16, 24 or 32 bytes (leaving the cipher unusable).
    Maybe_error set_key(Byte_view key, Aes_direction direction);
    // A session key is always an AES-128 key: this cannot fail.
    void set_key(const Secret_block& key, Aes_direction direction);
    // The decryption schedule of an AES-128 key whose encryption schedule is
    // set up, by inverting that one rather than expanding the key again.
    void set_decrypt_key_from(const Aes_cipher& encrypting);

    [[nodiscard]] const void* context() const { return &schedule_; }
    [[nodiscard]] nettle_cipher_func* function() const { return function_; }

private:
    // An AES-128 schedule over one cleared before.
    void set_aes128(const std::uint8_t* key, Aes_direction direction);

    union Schedule {
        aes128_ctx aes128;
        aes192_ctx aes192;
        aes256_ctx aes256;
    };

    // Not zeroed: set_key fills it before any use, and zeroing it for each of
    // the three keys of a verification costs about a tenth of the time. The
    // destructor clears the part that set_key filled.
    // cppcheck-suppress uninitMemberVarPrivate
    Schedule schedule_;
    std::size_t used_ = 0;  // bytes of schedule_ that hold key material
    nettle_cipher_func* function_ = nullptr;
};

}  // namespace crypto
