#include "crypto/cmac.hpp"

#include <nettle/cmac.h>

namespace crypto::detail {

Block cmac(const Aes_cipher& cipher, Byte_view message) {
    cmac128_key subkeys{};
    cmac128_ctx state{};
    cmac128_set_key(&subkeys, cipher.context(), cipher.function());
    cmac128_init(&state);
    cmac128_update(&state, cipher.context(), cipher.function(), message.size(), message.data());
    Block tag{};
    cmac128_digest(&state, &subkeys, cipher.context(), cipher.function(), tag.size(), tag.data());
    return tag;
}

}  // namespace crypto::detail
