#include "crypto/secure_messaging.hpp"

#include <nettle/cbc.h>
#include <zlib.h>

#include <algorithm>

#include "crypto/cmac.hpp"

namespace crypto {

Auth_session_vector auth_session_vector(std::uint8_t first, std::uint8_t second, const Block& rnd_a,
                                        const Block& rnd_b) {
    // RndA[15..14] are rnd_a[0..1]: the most significant byte comes first.
    Auth_session_vector sv{first, second, 0x00, 0x01, 0x00, 0x80, rnd_a[0], rnd_a[1]};
    for (std::size_t i = 0; i < 6; ++i) {
        sv[8 + i] = static_cast<std::uint8_t>(rnd_a[2 + i] ^ rnd_b[i]);
    }
    std::copy(rnd_b.begin() + 6, rnd_b.end(), sv.begin() + 14);
    std::copy(rnd_a.begin() + 8, rnd_a.end(), sv.begin() + 24);
    return sv;
}

Block rotated_left(const Block& value) {
    Block out{};
    std::rotate_copy(value.begin(), value.begin() + 1, value.end(), out.begin());
    return out;
}

Block rotated_right(const Block& value) {
    Block out{};
    std::rotate_copy(value.begin(), value.end() - 1, value.end(), out.begin());
    return out;
}

namespace {

void truncated_cmac(const Secret_block& key, Byte_view message, Sdm_mac_bytes& mac) {
    Aes_cipher cipher;
    cipher.set_key(key, Aes_direction::encrypt);
    sdm_mac(cipher, message, mac);
}

// E(KSesAuthENC, label || TI || counter || 8 zero bytes).
Block data_iv(const Ev2_session& session, std::uint8_t first, std::uint8_t second,
              std::uint16_t counter, Aes_cipher& cipher) {
    Block input{first,
                second,
                session.ti[0],
                session.ti[1],
                session.ti[2],
                session.ti[3],
                static_cast<std::uint8_t>(counter),
                static_cast<std::uint8_t>(counter >> 8)};
    Block iv{};
    cipher.function()(cipher.context(), block_size, iv.data(), input.data());
    return iv;
}

std::vector<std::uint8_t> encrypt(const Ev2_session& session, std::uint8_t first,
                                  std::uint8_t second, std::uint16_t counter, Byte_view plain) {
    const Secret_bytes padded = iso_padded(plain);
    Aes_cipher cipher;
    cipher.set_key(session.enc_key, Aes_direction::encrypt);
    Block iv = data_iv(session, first, second, counter, cipher);
    std::vector<std::uint8_t> out(padded.size());
    cbc_encrypt(cipher.context(), cipher.function(), block_size, iv.data(), padded.size(),
                out.data(), padded.data());
    return out;
}

Maybe_error decrypt(const Ev2_session& session, std::uint8_t first, std::uint8_t second,
                    std::uint16_t counter, Byte_view encrypted, Secret_bytes& plain) {
    if (encrypted.empty() || encrypted.size() % block_size != 0) {
        return Error{"the encrypted data is not whole 16-byte blocks"};
    }
    Aes_cipher encrypting;
    encrypting.set_key(session.enc_key, Aes_direction::encrypt);
    Block iv = data_iv(session, first, second, counter, encrypting);
    Aes_cipher decrypting;
    decrypting.set_decrypt_key_from(encrypting);
    plain.assign(encrypted.size(), 0);
    cbc_decrypt(decrypting.context(), decrypting.function(), block_size, iv.data(),
                encrypted.size(), plain.data(), encrypted.data());
    return remove_iso_padding(plain);
}

}  // namespace

namespace {

// CBC from a zero IV over whole blocks, each way, under the AES-128 key.
template <std::size_t size>
void cbc_zero_encrypt(const Aes_cipher& key, const std::array<std::uint8_t, size>& in,
                      std::array<std::uint8_t, size>& out) {
    Block iv{};
    cbc_encrypt(key.context(), key.function(), block_size, iv.data(), size, out.data(), in.data());
}

template <std::size_t size>
void cbc_zero_decrypt(const Aes_cipher& key, Byte_view in, std::array<std::uint8_t, size>& out) {
    Aes_cipher decrypting;
    decrypting.set_decrypt_key_from(key);
    Block iv{};
    cbc_decrypt(decrypting.context(), decrypting.function(), block_size, iv.data(), size,
                out.data(), in.data());
}

// The reader's answer RndA || RndB' decrypted and checked for RndB'.
Maybe_error reader_answer(const Aes_cipher& key, Byte_view encrypted, const Block& rnd_b,
                          Block& rnd_a) {
    if (encrypted.size() != 32) {
        return Error{"the reader's answer is not 32 bytes"};
    }
    std::array<std::uint8_t, 32> plain{};
    cbc_zero_decrypt(key, encrypted, plain);
    Block rotated{};
    std::copy(plain.begin(), plain.begin() + 16, rnd_a.begin());
    std::copy(plain.begin() + 16, plain.end(), rotated.begin());
    if (rotated != rotated_left(rnd_b)) {
        return Error{"the reader did not answer with RndB': it holds another key"};
    }
    return std::nullopt;
}

}  // namespace

Maybe_error ev2_reader_first_step(const Aes_cipher& key, Byte_view encrypted_rnd_b,
                                  const Block& rnd_a, Ev2_reader_auth& auth,
                                  std::array<std::uint8_t, 32>& answer) {
    if (encrypted_rnd_b.size() != block_size) {
        return Error{"the tag's challenge is not 16 bytes"};
    }
    auth.rnd_a = rnd_a;
    cbc_zero_decrypt(key, encrypted_rnd_b, auth.rnd_b);
    std::array<std::uint8_t, 32> plain{};
    std::copy(rnd_a.begin(), rnd_a.end(), plain.begin());
    const Block rotated = rotated_left(auth.rnd_b);
    std::copy(rotated.begin(), rotated.end(), plain.begin() + block_size);
    cbc_zero_encrypt(key, plain, answer);
    return std::nullopt;
}

Maybe_error ev2_reader_last_step(const Aes_cipher& key, Byte_view encrypted_answer,
                                 const Ev2_reader_auth& auth, std::uint8_t key_no,
                                 Ev2_session& session) {
    if (encrypted_answer.size() != 32) {
        return Error{"the tag's answer is not 32 bytes"};
    }
    std::array<std::uint8_t, 32> plain{};
    cbc_zero_decrypt(key, encrypted_answer, plain);
    Block rotated{};
    std::copy(plain.begin() + 4, plain.begin() + 20, rotated.begin());
    if (rotated_right(rotated) != auth.rnd_a) {
        return Error{"the tag did not answer with RndA': it holds another key"};
    }
    std::copy(plain.begin(), plain.begin() + 4, session.ti.begin());
    session.counter = 0;
    session.key_no = key_no;
    ev2_session_keys(key, auth.rnd_a, auth.rnd_b, session);
    return std::nullopt;
}

Block ev2_tag_challenge(const Aes_cipher& key, const Block& rnd_b) {
    Block out{};
    cbc_zero_encrypt(key, rnd_b, out);
    return out;
}

Maybe_error ev2_tag_answer(const Aes_cipher& key, Byte_view encrypted, const Block& rnd_b,
                           const Transaction_id& ti, std::uint8_t key_no, Ev2_session& session,
                           std::array<std::uint8_t, 32>& answer) {
    Block rnd_a{};
    if (Maybe_error error = reader_answer(key, encrypted, rnd_b, rnd_a)) {
        return error;
    }
    // TI || RndA' || PDcap2 || PCDcap2 (both zero).
    std::array<std::uint8_t, 32> reply{};
    std::copy(ti.begin(), ti.end(), reply.begin());
    const Block rnd_a_rotated = rotated_left(rnd_a);
    std::copy(rnd_a_rotated.begin(), rnd_a_rotated.end(), reply.begin() + 4);
    cbc_zero_encrypt(key, reply, answer);
    session.ti = ti;
    session.counter = 0;
    session.key_no = key_no;
    ev2_session_keys(key, rnd_a, rnd_b, session);
    return std::nullopt;
}

Maybe_error ev2_reader_last_step_non_first(const Aes_cipher& key, Byte_view encrypted_answer,
                                           const Ev2_reader_auth& auth, std::uint8_t key_no,
                                           Ev2_session& session) {
    if (encrypted_answer.size() != block_size) {
        return Error{"the tag's answer is not 16 bytes"};
    }
    Block rotated{};
    cbc_zero_decrypt(key, encrypted_answer, rotated);
    if (rotated_right(rotated) != auth.rnd_a) {
        return Error{"the tag did not answer with RndA': it holds another key"};
    }
    session.key_no = key_no;
    ev2_session_keys(key, auth.rnd_a, auth.rnd_b, session);
    return std::nullopt;
}

Maybe_error ev2_tag_answer_non_first(const Aes_cipher& key, Byte_view encrypted, const Block& rnd_b,
                                     std::uint8_t key_no, Ev2_session& session, Block& answer) {
    Block rnd_a{};
    if (Maybe_error error = reader_answer(key, encrypted, rnd_b, rnd_a)) {
        return error;
    }
    cbc_zero_encrypt(key, rotated_left(rnd_a), answer);
    session.key_no = key_no;
    ev2_session_keys(key, rnd_a, rnd_b, session);
    return std::nullopt;
}

void ev2_session_keys(const Aes_cipher& key, const Block& rnd_a, const Block& rnd_b,
                      Ev2_session& session) {
    const auto sv1 = auth_session_vector(0xA5, 0x5A, rnd_a, rnd_b);
    const auto sv2 = auth_session_vector(0x5A, 0xA5, rnd_a, rnd_b);
    detail::cmac(key, sv1, session.enc_key.span());
    detail::cmac(key, sv2, session.mac_key.span());
}

std::vector<std::uint8_t> session_mac_input(std::uint8_t code, std::uint16_t counter,
                                            const Transaction_id& ti, Byte_view header,
                                            Byte_view data) {
    std::vector<std::uint8_t> input;
    input.reserve(3 + ti.size() + header.size() + data.size());
    input.push_back(code);
    input.push_back(static_cast<std::uint8_t>(counter));
    input.push_back(static_cast<std::uint8_t>(counter >> 8));
    input.insert(input.end(), ti.begin(), ti.end());
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

Secret_bytes iso_padded(Byte_view plain) {
    Secret_bytes padded;
    padded.reserve((plain.size() / block_size + 1) * block_size);
    padded.assign(plain.begin(), plain.end());
    padded.push_back(0x80);
    padded.resize((padded.size() + block_size - 1) / block_size * block_size, 0x00);
    return padded;
}

Maybe_error remove_iso_padding(Secret_bytes& plain) {
    if (plain.empty() || plain.size() % block_size != 0) {
        plain.clear();
        return Error{"the encrypted data is not whole 16-byte blocks"};
    }
    // The 80 must be in the last block: a last block of zeros is not padding,
    // whatever the block before it ends with.
    const std::size_t last_block = plain.size() - block_size;
    std::size_t end = plain.size();
    while (end > last_block && plain[end - 1] == 0x00) {
        --end;
    }
    if (end == last_block || plain[end - 1] != 0x80) {
        plain.clear();
        return Error{"the decrypted data is not padded 80 00 ..."};
    }
    plain.resize(end - 1);
    return std::nullopt;
}

void ev2_command_mac(const Ev2_session& session, std::uint8_t command, Byte_view header,
                     Byte_view data, Sdm_mac_bytes& mac) {
    truncated_cmac(session.mac_key,
                   session_mac_input(command, session.counter, session.ti, header, data), mac);
}

void ev2_response_mac(const Ev2_session& session, std::uint8_t status, Byte_view data,
                      Sdm_mac_bytes& mac) {
    truncated_cmac(session.mac_key,
                   session_mac_input(status, static_cast<std::uint16_t>(session.counter + 1),
                                     session.ti, {}, data),
                   mac);
}

std::vector<std::uint8_t> ev2_encrypt_command(const Ev2_session& session, Byte_view plain) {
    return encrypt(session, 0xA5, 0x5A, session.counter, plain);
}

std::vector<std::uint8_t> ev2_encrypt_response(const Ev2_session& session, Byte_view plain) {
    return encrypt(session, 0x5A, 0xA5, static_cast<std::uint16_t>(session.counter + 1), plain);
}

Maybe_error ev2_decrypt_command(const Ev2_session& session, Byte_view encrypted,
                                Secret_bytes& plain) {
    return decrypt(session, 0xA5, 0x5A, session.counter, encrypted, plain);
}

Maybe_error ev2_decrypt_response(const Ev2_session& session, Byte_view encrypted,
                                 Secret_bytes& plain) {
    return decrypt(session, 0x5A, 0xA5, static_cast<std::uint16_t>(session.counter + 1), encrypted,
                   plain);
}

std::uint32_t jamcrc(Byte_view data) {
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
    return static_cast<std::uint32_t>(~crc);
}

Secret_bytes ev2_change_key_data(const Ev2_session& session, std::uint8_t key_no,
                                 const Secret_block& new_key, const Secret_block& old_key,
                                 std::uint8_t version) {
    return change_key_data(session.key_no, key_no, new_key, old_key, version);
}

Secret_bytes change_key_data(std::uint8_t session_key_no, std::uint8_t key_no,
                             const Secret_block& new_key, const Secret_block& old_key,
                             std::uint8_t version) {
    Secret_bytes out(new_key.data(), new_key.data() + new_key.size());
    if (key_no == session_key_no) {
        out.push_back(version);
        return out;
    }
    for (std::size_t i = 0; i < block_size; ++i) {
        out[i] ^= old_key[i];
    }
    out.push_back(version);
    const std::uint32_t crc = jamcrc(new_key);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    return out;
}

}  // namespace crypto
