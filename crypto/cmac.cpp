#include "crypto/cmac.hpp"

#include <nettle/cmac.h>

#include "crypto/wipe.hpp"

namespace crypto::detail {
namespace {

// The subkeys K1, K2 and the chaining state.
struct Cmac_secrets {
    cmac128_key subkeys;
    cmac128_ctx state;
};

}  // namespace

void cmac(const void* cipher, nettle_cipher_func* encrypt, Byte_view message,
          std::span<std::uint8_t, block_size> tag) {
    Wiped<Cmac_secrets> cmac;  // cleared on every way out
    auto& [subkeys, state] = *cmac.get();
    cmac128_set_key(&subkeys, cipher, encrypt);
    cmac128_init(&state);
    cmac128_update(&state, cipher, encrypt, message.size(), message.data());
    cmac128_digest(&state, &subkeys, cipher, encrypt, tag.size(), tag.data());
}

void cmac_subkeys(const void* cipher, nettle_cipher_func* encrypt, cmac128_key& subkeys) {
    cmac128_set_key(&subkeys, cipher, encrypt);
}

void cmac(const void* cipher, nettle_cipher_func* encrypt, const cmac128_key& subkeys,
          Byte_view message, std::span<std::uint8_t, block_size> tag) {
    Wiped<cmac128_ctx> state;  // cleared on every way out
    cmac128_init(state.get());
    cmac128_update(state.get(), cipher, encrypt, message.size(), message.data());
    cmac128_digest(state.get(), &subkeys, cipher, encrypt, tag.size(), tag.data());
}

void cmac(const Aes_cipher& cipher, Byte_view message, std::span<std::uint8_t, block_size> tag) {
    cmac(cipher.context(), cipher.function(), message, tag);
}

}  // namespace crypto::detail
