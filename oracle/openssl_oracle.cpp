#include "oracle/openssl_oracle.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace oracle {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
    }
}

const EVP_CIPHER* aes_cbc(std::size_t key_size) {
    switch (key_size) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default:
            throw std::invalid_argument("oracle: AES key of " + std::to_string(key_size) +
                                        " bytes");
    }
}

Bytes aes_cbc(View key, View data, bool encrypt, View iv_bytes = {}) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    Bytes iv(16, 0);
    if (!iv_bytes.empty()) {
        iv.assign(iv_bytes.begin(), iv_bytes.end());
    }
    check(EVP_CipherInit_ex(ctx.get(), aes_cbc(key.size()), nullptr, key.data(), iv.data(),
                            encrypt ? 1 : 0) == 1,
          "EVP_CipherInit_ex");
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1, "EVP_CIPHER_CTX_set_padding");
    Bytes out(data.size() + 16);
    int written = 0;
    int final_written = 0;
    check(EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(),
                           static_cast<int>(data.size())) == 1,
          "EVP_CipherUpdate");
    check(EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) == 1,
          "EVP_CipherFinal_ex");
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return out;
}

}  // namespace

Bytes aes_cbc_decrypt(View key, View data) {
    return aes_cbc(key, data, false);
}
Bytes aes_cbc_encrypt(View key, View data) {
    return aes_cbc(key, data, true);
}

Bytes aes_cbc_encrypt(View key, View iv, View data) {
    return aes_cbc(key, data, true, iv);
}

Bytes aes_cbc_decrypt(View key, View iv, View data) {
    return aes_cbc(key, data, false, iv);
}

Bytes aes_cmac(View key, View message) {
    static EVP_MAC* const cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    check(cmac != nullptr, "EVP_MAC_fetch(CMAC)");
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(cmac),
                                                                        EVP_MAC_CTX_free);
    check(ctx != nullptr, "EVP_MAC_CTX_new");
    std::string cipher_name = EVP_CIPHER_get0_name(aes_cbc(key.size()));
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name.data(), 0),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1, "EVP_MAC_init");
    check(EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1, "EVP_MAC_update");
    Bytes tag(16);
    std::size_t tag_size = 0;
    check(EVP_MAC_final(ctx.get(), tag.data(), &tag_size, tag.size()) == 1 && tag_size == 16,
          "EVP_MAC_final");
    return tag;
}

Bytes hmac_sha256(View key, View message) {
    Bytes tag(32);
    unsigned int tag_size = 0;
    check(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
               message.size(), tag.data(), &tag_size) != nullptr &&
              tag_size == tag.size(),
          "HMAC");
    return tag;
}

Bytes pbkdf2_hmac_sha512(View password, View salt, unsigned iterations, std::size_t size) {
    Bytes key(size);
    check(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                            static_cast<int>(password.size()), salt.data(),
                            static_cast<int>(salt.size()), static_cast<int>(iterations),
                            EVP_sha512(), static_cast<int>(key.size()), key.data()) == 1,
          "PBKDF2");
    return key;
}

Bytes session_vector(View uid, View ctr) {
    return sdm_session_vector(0x3C, 0xC3, uid.first(7), ctr.first(3));
}

Bytes sdm_mac(View key, View sv2) {
    const Bytes ks = aes_cmac(key, sv2);
    return odd_bytes(aes_cmac(ks, {}));
}

Bytes sdm_session_vector(std::uint8_t first, std::uint8_t second, View uid, View ctr) {
    const std::size_t used = 6 + uid.size() + ctr.size();
    Bytes sv((used + 15) / 16 * 16, 0x00);
    sv[0] = first;
    sv[1] = second;
    sv[3] = 0x01;
    sv[5] = 0x80;
    for (std::size_t i = 0; i < uid.size(); ++i) {
        sv[6 + i] = uid[i];
    }
    for (std::size_t i = 0; i < ctr.size(); ++i) {
        sv[6 + uid.size() + i] = ctr[i];
    }
    return sv;
}

Bytes odd_bytes(View full_mac) {
    Bytes out;
    for (std::size_t i = 1; i < full_mac.size(); i += 2) {
        out.push_back(full_mac[i]);
    }
    return out;
}

}  // namespace oracle
