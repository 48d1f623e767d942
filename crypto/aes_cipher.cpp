#include "crypto/aes_cipher.hpp"

#include "crypto/key_sizes.hpp"
#include "crypto/types.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace crypto {
namespace {

// Nettle calls the block function through a generic pointer; this adapter
// gives it exactly the type it expects instead of casting the typed function.
template <class Schedule,
          void (*crypt)(const Schedule*, std::size_t, std::uint8_t*, const std::uint8_t*)>
void blocks(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    crypt(static_cast<const Schedule*>(ctx), length, dst, src);
}

}  // namespace

Aes_cipher::~Aes_cipher() {
    // Of a known size, the clear is a few stores rather than a call.
    switch (used_) {
        case sizeof(aes128_ctx): wipe(&schedule_, sizeof(aes128_ctx)); break;
        case sizeof(aes192_ctx): wipe(&schedule_, sizeof(aes192_ctx)); break;
        case 0: break;  // never set up
        default: wipe(&schedule_, used_); break;
    }
}

void Aes_cipher::set_key(const Secret_block& key, Aes_direction direction) {
    static_assert(block_size == AES128_KEY_SIZE);
    if (used_ != 0) {
        wipe(&schedule_, used_);
    }
    set_aes128(key.data(), direction);  // a session key a read: straight to its size
}

void Aes_cipher::set_aes128(const std::uint8_t* key, Aes_direction direction) {
    used_ = sizeof(aes128_ctx);
    if (direction == Aes_direction::encrypt) {
        aes128_set_encrypt_key(&schedule_.aes128, key);
        function_ = blocks<aes128_ctx, aes128_encrypt>;
    } else {
        aes128_set_decrypt_key(&schedule_.aes128, key);
        function_ = blocks<aes128_ctx, aes128_decrypt>;
    }
}

void Aes_cipher::set_decrypt_key_from(const Aes_cipher& encrypting) {
    if (used_ != 0) {
        wipe(&schedule_, used_);
    }
    used_ = sizeof(aes128_ctx);
    aes128_invert_key(&schedule_.aes128, &encrypting.schedule_.aes128);
    function_ = blocks<aes128_ctx, aes128_decrypt>;
}

Maybe_error Aes_cipher::set_key(Byte_view key, Aes_direction direction) {
    const bool encrypt = direction == Aes_direction::encrypt;
    // A schedule of another size set before is cleared whole, not just its prefix.
    if (used_ != 0) {
        wipe(&schedule_, used_);
        used_ = 0;
    }
    switch (key.size()) {
        case AES128_KEY_SIZE: set_aes128(key.data(), direction); return std::nullopt;
        case AES192_KEY_SIZE:
            used_ = sizeof(aes192_ctx);
            if (encrypt) {
                aes192_set_encrypt_key(&schedule_.aes192, key.data());
                function_ = blocks<aes192_ctx, aes192_encrypt>;
            } else {
                aes192_set_decrypt_key(&schedule_.aes192, key.data());
                function_ = blocks<aes192_ctx, aes192_decrypt>;
            }
            return std::nullopt;
        case AES256_KEY_SIZE:
            used_ = sizeof(aes256_ctx);
            if (encrypt) {
                aes256_set_encrypt_key(&schedule_.aes256, key.data());
                function_ = blocks<aes256_ctx, aes256_encrypt>;
            } else {
                aes256_set_decrypt_key(&schedule_.aes256, key.data());
                function_ = blocks<aes256_ctx, aes256_decrypt>;
            }
            return std::nullopt;
        default: function_ = nullptr; return check_aes_key_size(key.size());
    }
}

}  // namespace crypto
