#include "crypto/aes_decrypt_cmac.hpp"

#include <nettle/cbc.h>

#include <string>

#include "crypto/aes_cipher.hpp"
#include "crypto/sdm_mac.hpp"
#include "crypto/session_keys.hpp"
#include "crypto/types.hpp"

namespace crypto {

Decrypted Aes_decrypt(Byte_view key_sdm_meta_read, Byte_view ba_p) {
    Decrypted result;
    if (ba_p.size() != block_size) {
        result.error = Error{"invalid card data size " + std::to_string(ba_p.size()) +
                             " bytes, expected one 16-byte block"};
        return result;
    }
    const Vector_register_guard registers;
    Aes_cipher cipher;
    if (auto error = cipher.set_key(key_sdm_meta_read, Aes_direction::decrypt)) {
        result.error = std::move(error);
        return result;
    }
    // The PICC data is a single block under a zero IV, so CBC here amounts to
    // one block decryption; going through CBC keeps the scheme as NXP states it.
    Block iv{};
    cbc_decrypt(cipher.context(), cipher.function(), block_size, iv.data(), ba_p.size(),
                result.dec_p.data(), ba_p.data());
    return result;
}

Cmac_verdict Aes_cmac(Byte_view key_sdm_file_read_mac, Byte_view sv2, Byte_view ba_c) {
    const Vector_register_guard registers;
    Aes_cipher mac_cipher;
    if (auto error = mac_cipher.set_key(key_sdm_file_read_mac, Aes_direction::encrypt)) {
        return {false, std::move(error)};
    }
    Secret_block ks;
    aes_session_key(mac_cipher, sv2, ks);

    Aes_cipher session_cipher;
    session_cipher.set_key(ks, Aes_direction::encrypt);
    // This MAC is over an empty input: the read is bound only through the
    // session key.
    Sdm_mac_bytes ct;
    sdm_mac(session_cipher, Byte_view{}, ct);
    return {mac_equal(ct, ba_c), std::nullopt};
}

}  // namespace crypto
