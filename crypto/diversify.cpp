#include "crypto/diversify.hpp"

#include <nettle/cbc.h>
#include <nettle/cmac.h>
#include <nettle/hmac.h>
#include <nettle/memxor.h>
#include <nettle/pbkdf2.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "crypto/aes_cipher.hpp"
#include "crypto/cmac.hpp"
#include "crypto/key_sizes.hpp"

namespace crypto {
namespace {

// One 16-byte part: the CMAC construction over constant || M, padded to two
// blocks.
void an10922_part(const Aes_cipher& cipher, const cmac128_key& subkeys, std::uint8_t constant,
                  Byte_view m, std::uint8_t* part) {
    Secret_array<2 * block_size> d;
    d[0] = constant;
    std::copy(m.begin(), m.end(), d.data() + 1);
    const std::size_t length = 1 + m.size();
    const bool padded = length < d.size();
    if (padded) {
        d[length] = 0x80;
    }
    memxor(d.data() + block_size, padded ? subkeys.K2.b : subkeys.K1.b, block_size);

    // CBC with a zero IV over both blocks; the last one is the part.
    Secret_array<2 * block_size> out;
    Secret_array<block_size> iv;
    cbc_encrypt(cipher.context(), cipher.function(), block_size, iv.data(), d.size(), out.data(),
                d.data());
    std::copy_n(out.data() + block_size, block_size, part);
}

// HMAC-SHA256 of message under key.
void hmac_sha256(Byte_view key, Byte_view message, Secret_array<SHA256_DIGEST_SIZE>& mac) {
    Wiped<hmac_sha256_ctx> hmac;
    hmac_sha256_set_key(hmac.get(), key.size(), key.data());
    hmac_sha256_update(hmac.get(), message.size(), message.data());
    hmac_sha256_digest(hmac.get(), mac.size(), mac.data());
}

Byte_view ascii(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Maybe_error check_sdm_backend_master(std::size_t size) {
    if (size == 16 || size == 32) {
        return std::nullopt;
    }
    return Error{"invalid sdm-backend master key size " + std::to_string(size) +
                 " bytes, expected 16 or 32"};
}

bool all_zero(Byte_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// What the sdm-backend schemes decide from the master alone: a size they do
// not take is an error, and the all-zero 16-byte master (the demonstration
// mode) gives zero keys. Nothing when the key is to be derived.
std::optional<Maybe_error> settled_by_master(Byte_view master_key, Secret_block& key) {
    if (auto error = check_sdm_backend_master(master_key.size())) {
        return error;
    }
    if (master_key.size() == block_size && all_zero(master_key)) {
        std::fill_n(key.data(), key.size(), 0);
        return Maybe_error{};
    }
    return std::nullopt;
}

}  // namespace

Maybe_error an10922_diversify(Byte_view master_key, Byte_view m, Secret_bytes& key) {
    if (auto error = check_an10922_master_size(master_key.size())) {
        return error;
    }
    if (m.empty() || m.size() > diversification_input_max) {
        return Error{"invalid diversification input size " + std::to_string(m.size()) +
                     " bytes, expected 1 to 31"};
    }
    const Vector_register_guard registers;
    Aes_cipher cipher;
    if (auto error = cipher.set_key(master_key, Aes_direction::encrypt)) {
        return error;
    }
    // K1 and K2 as Nettle's CMAC derives them.
    Wiped<cmac128_key> subkeys;
    cmac128_set_key(subkeys.get(), cipher.context(), cipher.function());

    key.assign(master_key.size(), 0);
    if (master_key.size() == block_size) {
        an10922_part(cipher, *subkeys.get(), 0x01, m, key.data());
        return std::nullopt;
    }
    const bool aes192 = master_key.size() == 24;
    Secret_array<2 * block_size> parts;  // A || B
    an10922_part(cipher, *subkeys.get(), aes192 ? 0x11 : 0x41, m, parts.data());
    an10922_part(cipher, *subkeys.get(), aes192 ? 0x12 : 0x42, m, parts.data() + block_size);
    if (aes192) {
        std::copy_n(parts.data(), 8, key.data());
        std::copy_n(parts.data() + 8, 8, key.data() + 8);
        memxor(key.data() + 8, parts.data() + block_size, 8);
        std::copy_n(parts.data() + block_size + 8, 8, key.data() + block_size);
    } else {
        std::copy_n(parts.data(), parts.size(), key.data());
    }
    return std::nullopt;
}

Maybe_error sdm_backend_meta_key(Byte_view master_key, Secret_block& key) {
    if (auto settled = settled_by_master(master_key, key)) {
        return *settled;
    }
    Secret_array<SHA256_DIGEST_SIZE> mac;
    hmac_sha256(master_key, ascii("PICCDataKey"), mac);
    std::copy_n(mac.data(), key.size(), key.data());
    return std::nullopt;
}

Maybe_error sdm_backend_tag_key(Byte_view master_key, std::uint8_t key_number, const Uid& uid,
                                Secret_block& key) {
    if (auto settled = settled_by_master(master_key, key)) {
        return *settled;
    }
    // The slot's master key, HMAC-SHA256(M, "SlotMasterKey" || N)[0..15].
    constexpr std::string_view slot = "SlotMasterKey";
    std::array<std::uint8_t, slot.size() + 1> slot_input{};
    std::copy(slot.begin(), slot.end(), slot_input.begin());
    slot_input.back() = key_number;
    Secret_array<SHA256_DIGEST_SIZE> slot_mac;
    hmac_sha256(master_key, slot_input, slot_mac);

    // 01 || HMAC-SHA256(HMAC-SHA256(M, "DivBaseKey"), U)[0..15]
    Secret_array<SHA256_DIGEST_SIZE> base;
    hmac_sha256(master_key, ascii("DivBaseKey"), base);
    Secret_array<SHA256_DIGEST_SIZE> tag;
    hmac_sha256(base.span(), uid, tag);
    Secret_array<1 + block_size> input;
    input[0] = 0x01;
    std::copy_n(tag.data(), block_size, input.data() + 1);

    const Vector_register_guard registers;
    Aes_cipher cipher;
    static_cast<void>(  // 16 bytes: no error
        cipher.set_key(Byte_view(slot_mac.data(), block_size), Aes_direction::encrypt));
    detail::cmac(cipher, input.span(), key.span());
    return std::nullopt;
}

Maybe_error sdm_backend_legacy_key(Byte_view master_key, std::uint8_t key_number, const Uid* uid,
                                   Secret_block& key) {
    if (auto settled = settled_by_master(master_key, key)) {
        return *settled;
    }
    const std::string_view label = uid != nullptr ? "key" : "key_no_uid";
    std::array<std::uint8_t, 10 + uid_size + 1> salt{};  // the longer of the two
    std::size_t size = label.size();
    std::copy(label.begin(), label.end(), salt.begin());
    if (uid != nullptr) {
        size = std::copy(uid->begin(), uid->end(), salt.begin() + size) - salt.begin();
    }
    salt[size++] = key_number;
    Wiped<hmac_sha512_ctx> hmac;
    hmac_sha512_set_key(hmac.get(), master_key.size(), master_key.data());
    PBKDF2(hmac.get(), hmac_sha512_update, hmac_sha512_digest, SHA512_DIGEST_SIZE,
           sdm_backend_legacy_iterations, size, salt.data(), key.size(), key.data());
    return std::nullopt;
}

Maybe_error an10922_tag_key(Byte_view master_key, std::uint8_t key_number, const Uid* uid,
                            Secret_block& key) {
    if (master_key.size() != block_size) {
        return Error{"invalid AN10922 master key size " + std::to_string(master_key.size()) +
                     " bytes, expected 16: the tag's keys are AES-128"};
    }
    const bool shared = key_number == an10922_meta_key_number;
    if (!shared && uid == nullptr) {
        return Error{"key " + std::to_string(key_number) +
                     " is diversified with the tag's UID, and no UID is given"};
    }
    std::array<std::uint8_t, uid_size + 1> m{};
    std::size_t size = 0;
    if (!shared) {
        size = static_cast<std::size_t>(std::copy(uid->begin(), uid->end(), m.begin()) - m.begin());
    }
    m[size++] = key_number;
    Secret_bytes derived;
    if (auto error = an10922_diversify(master_key, Byte_view(m.data(), size), derived)) {
        return error;
    }
    std::copy_n(derived.data(), key.size(), key.data());
    return std::nullopt;
}

}  // namespace crypto
