#include "crypto/cmac.hpp"

#include <nettle/cmac.h>

#include "crypto/types.hpp"

namespace crypto::detail {
namespace {

// The subkeys K1, K2 and the chaining state, cleared on every way out. Not
// zeroed first: Nettle fills both before reading them, and clearing them
// twice a MAC is a measurable part of a verification.
struct Cmac_secrets {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-member-init): filled by Nettle
    cmac128_key subkeys;
    cmac128_ctx state;
    // NOLINTEND(cppcoreguidelines-pro-type-member-init)
    // = default would zero them.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,modernize-use-equals-default)
    Cmac_secrets() {}
    Cmac_secrets(const Cmac_secrets&) = delete;
    Cmac_secrets& operator=(const Cmac_secrets&) = delete;
    Cmac_secrets(Cmac_secrets&&) = delete;
    Cmac_secrets& operator=(Cmac_secrets&&) = delete;
    ~Cmac_secrets() { wipe(this, sizeof *this); }
};

// The chaining state alone, for subkeys computed before.
struct Cmac_state {
    cmac128_ctx state;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by cmac128_init
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,modernize-use-equals-default)
    Cmac_state() {}
    Cmac_state(const Cmac_state&) = delete;
    Cmac_state& operator=(const Cmac_state&) = delete;
    Cmac_state(Cmac_state&&) = delete;
    Cmac_state& operator=(Cmac_state&&) = delete;
    ~Cmac_state() { wipe(&state, sizeof state); }
};

}  // namespace

void cmac(const void* cipher, nettle_cipher_func* encrypt, Byte_view message,
          std::span<std::uint8_t, block_size> tag) {
    Cmac_secrets cmac;
    auto& [subkeys, state] = cmac;
    cmac128_set_key(&subkeys, cipher, encrypt);
    cmac128_init(&state);
    if (!message.empty()) {  // an SDM MAC is often over nothing; and no null pointer to memcpy
        cmac128_update(&state, cipher, encrypt, message.size(), message.data());
    }
    cmac128_digest(&state, &subkeys, cipher, encrypt, tag.size(), tag.data());
}

void cmac_subkeys(const void* cipher, nettle_cipher_func* encrypt, cmac128_key& subkeys) {
    cmac128_set_key(&subkeys, cipher, encrypt);
}

void cmac(const void* cipher, nettle_cipher_func* encrypt, const cmac128_key& subkeys,
          Byte_view message, std::span<std::uint8_t, block_size> tag) {
    Cmac_state cmac;
    cmac128_init(&cmac.state);
    if (!message.empty()) {
        cmac128_update(&cmac.state, cipher, encrypt, message.size(), message.data());
    }
    cmac128_digest(&cmac.state, &subkeys, cipher, encrypt, tag.size(), tag.data());
}

void cmac(const Aes_cipher& cipher, Byte_view message, std::span<std::uint8_t, block_size> tag) {
    cmac(cipher.context(), cipher.function(), message, tag);
}

}  // namespace crypto::detail
