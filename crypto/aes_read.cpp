#include "crypto/aes_read.hpp"

#include <nettle/cbc.h>

#include <algorithm>

#include "crypto/cmac.hpp"
#include "crypto/file_data.hpp"
#include "crypto/sdm_mac.hpp"
#include "crypto/wipe.hpp"

namespace crypto {

Maybe_error Aes_read_keys::set_meta_key(Byte_view key, Aes_direction direction) {
    auto error = meta_.set_key(key, direction);
    has_meta_ = !error;
    return error;
}

Maybe_error Aes_read_keys::set_file_key(Byte_view key) {
    auto error = file_.set_key(key, Aes_direction::encrypt);
    has_file_ = !error;
    return error;
}

void Aes_derive_session_keys(const Aes_read_keys& keys, const Mirrored_values& values,
                             Aes_session_keys& session) {
    Aes_session_key(keys.file_key(), Session_vector(Session_purpose::encryption, values),
                    session.enc);
    Aes_session_key(keys.file_key(), Session_vector(Session_purpose::mac, values), session.mac);
}

Block Aes_encrypt_card_data(const Aes_read_keys& keys, const Card_data& card, Byte_view padding) {
    const Block plain = Card_data_build(card, padding);
    Block iv{};
    Block encrypted{};
    cbc_encrypt(keys.meta_key().context(), keys.meta_key().function(), block_size, iv.data(),
                plain.size(), encrypted.data(), plain.data());
    return encrypted;
}

Read_check Aes_verify_read(const Aes_read_keys& keys, const Sdm_read& read, Read_trace* trace) {
    Read_check check = Aes_read_card_data(keys, read, trace);
    if (!check.error && check.failure == Read_failure::none) {
        Aes_check_mac(keys, read, check, trace);
    }
    return check;
}

Read_check Aes_read_card_data(const Aes_read_keys& keys, const Sdm_read& read, Read_trace* trace) {
    const Vector_register_guard registers;
    Read_check check;
    if (read.picc) {
        if (!Card_data_ready(read, keys.has_meta_key(), block_size, "AES", check)) {
            return check;
        }
        Block plain{};
        Block iv{};
        cbc_decrypt(keys.meta_key().context(), keys.meta_key().function(), block_size, iv.data(),
                    plain.size(), plain.data(), read.picc->data());
        if (!Take_card_data(plain, check, trace)) {
            return check;
        }
    }
    Merge_plain_values(read, check);
    return check;
}

void Aes_check_mac(const Aes_read_keys& keys, const Sdm_read& read, Read_check& check,
                   Read_trace* trace) {
    const Vector_register_guard registers;
    if (!Ready_for_session_keys(read, keys.has_file_key(), check)) {
        return;
    }
    Aes_session_keys session;
    Aes_derive_session_keys(keys, check.values, session);
    if (trace != nullptr) {
        trace->sv1 = Session_vector(Session_purpose::encryption, check.values);
        trace->sv2 = Session_vector(Session_purpose::mac, check.values);
        trace->session_enc_key.emplace();
        std::copy_n(session.enc.data(), block_size, trace->session_enc_key->begin());
        trace->session_mac_key.emplace();
        std::copy_n(session.mac.data(), block_size, trace->session_mac_key->begin());
    }
    if (read.enc) {
        if (trace != nullptr) {
            Aes_cipher enc_cipher;
            static_cast<void>(enc_cipher.set_key(session.enc, Aes_direction::encrypt));
            trace->iv = Aes_file_data_iv(enc_cipher, *check.values.counter);
        }
        if (!Take_file_data(Aes_decrypt_file_data(session.enc, *check.values.counter, *read.enc),
                            check)) {
            return;
        }
    }

    Aes_cipher mac_cipher;
    static_cast<void>(mac_cipher.set_key(session.mac, Aes_direction::encrypt));
    Secret_block full;
    detail::cmac(mac_cipher, Ascii_bytes(read.mac_input), full.span());
    Compare_mac(full.span(), read, check, trace);
}

}  // namespace crypto
