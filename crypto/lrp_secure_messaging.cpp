#include "crypto/lrp_secure_messaging.hpp"

#include <nettle/memops.h>

#include <algorithm>

namespace crypto {
namespace {

// A session key's table: SesAuthMACKey's updated key, then SesAuthENCKey's.
constexpr std::size_t mac_uk = 0;
constexpr std::size_t enc_uk = 1;
constexpr std::size_t session_updated_keys = 2;
static_assert(mac_uk == 0, "CMAC_LRP runs under UK0");

using Enc_counter_bytes = std::array<std::uint8_t, 4>;

// EncCtr as LRICB counts: most significant byte first.
Enc_counter_bytes enc_counter_bytes(std::uint32_t counter) {
    return {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
}

template <std::size_t size>
std::array<std::uint8_t, 2 * size> joined(const std::array<std::uint8_t, size>& first,
                                          const std::array<std::uint8_t, size>& second) {
    std::array<std::uint8_t, 2 * size> out{};
    std::copy(first.begin(), first.end(), out.begin());
    std::copy(second.begin(), second.end(), out.begin() + size);
    return out;
}

// The untruncated MAC of message under SesAuthMACKey, as the authentication
// uses it, checked against given without an early exit.
bool full_mac_matches(const Lrp_session& session, Byte_view message, Byte_view given) {
    Secret_block expected;
    session.keys.cmac(message, expected.span());
    return given.size() == block_size && memeql_sec(expected.data(), given.data(), block_size) != 0;
}

// RndA || PCDResp checked at the tag, the session's keys set up from it.
Maybe_error check_reader_answer(const Lrp_key& key, Byte_view reader_answer, const Block& rnd_b,
                                Lrp_session& session, Block& rnd_a) {
    if (reader_answer.size() != 2 * block_size) {
        return Error{"the reader's answer is not 32 bytes"};
    }
    std::copy_n(reader_answer.begin(), block_size, rnd_a.begin());
    lrp_session_keys(key, rnd_a, rnd_b, session);
    if (!full_mac_matches(session, joined(rnd_a, rnd_b), reader_answer.subspan(block_size))) {
        return Error{"the reader's PCDResp is not the MAC of RndA || RndB: it holds another key"};
    }
    return std::nullopt;
}

}  // namespace

Lrp_capabilities lrp_capabilities(Byte_view sent) {
    Lrp_capabilities out{};
    std::copy_n(sent.begin(), std::min(sent.size(), out.size()), out.begin());
    return out;
}

Auth_session_vector lrp_auth_session_vector(const Block& rnd_a, const Block& rnd_b) {
    // EV2's vector after its two label bytes, with LRP's label at the end.
    Auth_session_vector sv = auth_session_vector(0x96, 0x69, rnd_a, rnd_b);
    std::rotate(sv.begin(), sv.begin() + 2, sv.end());
    return sv;
}

void lrp_session_keys(const Lrp_key& key, const Block& rnd_a, const Block& rnd_b,
                      Lrp_session& session) {
    Secret_block master;  // SesAuthMasterKey
    key.cmac(lrp_auth_session_vector(rnd_a, rnd_b), master.span());
    session.keys.set_key(master, session_updated_keys);
    session.enc_counter = 0;
}

Maybe_error lrp_reader_first_step(const Lrp_key& key, Byte_view challenge, const Block& rnd_a,
                                  Lrp_reader_auth& auth, Lrp_session& session,
                                  std::array<std::uint8_t, 32>& answer) {
    if (challenge.size() == block_size) {
        return Error{"the tag answered as a tag in AES mode, not switched to LRP"};
    }
    if (challenge.size() != Lrp_challenge{}.size() || challenge[0] != lrp_auth_mode) {
        return Error{"the tag's challenge is not AuthMode 01 and 16 bytes of RndB"};
    }
    auth.rnd_a = rnd_a;
    std::copy(challenge.begin() + 1, challenge.end(), auth.rnd_b.begin());
    lrp_session_keys(key, auth.rnd_a, auth.rnd_b, session);
    std::copy(rnd_a.begin(), rnd_a.end(), answer.begin());
    session.keys.cmac(joined(auth.rnd_a, auth.rnd_b),
                      std::span(answer).subspan<block_size, block_size>());
    return std::nullopt;
}

Maybe_error lrp_reader_last_step(Byte_view tag_answer, Lrp_reader_auth& auth, std::uint8_t key_no,
                                 Lrp_session& session) {
    if (tag_answer.size() != 2 * block_size) {
        return Error{"the tag's answer is not 32 bytes"};
    }
    const Byte_view picc_data = tag_answer.first(block_size);
    std::array<std::uint8_t, 3 * block_size> message{};
    std::copy(auth.rnd_b.begin(), auth.rnd_b.end(), message.begin());
    std::copy(auth.rnd_a.begin(), auth.rnd_a.end(), message.begin() + block_size);
    std::copy(picc_data.begin(), picc_data.end(), message.begin() + 2 * block_size);
    if (!full_mac_matches(session, message, tag_answer.subspan(block_size))) {
        return Error{"the tag's PICCResp is not the MAC of RndB || RndA: it holds another key"};
    }
    // TI || PDcap2 || PCDcap2, at EncCtr 0 and without padding.
    Block plain{};
    Enc_counter_bytes counter = enc_counter_bytes(0);
    session.keys.lricb_decrypt(enc_uk, counter, picc_data, plain);
    if (!std::equal(auth.pcd_capabilities.begin(), auth.pcd_capabilities.end(),
                    plain.begin() + 10)) {
        return Error{"the tag did not echo the reader's PCDcap2"};
    }
    std::copy_n(plain.begin(), session.ti.size(), session.ti.begin());
    std::copy_n(plain.begin() + 4, auth.pd_capabilities.size(), auth.pd_capabilities.begin());
    session.counter = 0;
    session.enc_counter = 1;
    session.key_no = key_no;
    return std::nullopt;
}

Maybe_error lrp_reader_last_step_non_first(Byte_view tag_answer, const Lrp_reader_auth& auth,
                                           std::uint8_t key_no, Lrp_session& session) {
    if (tag_answer.size() != block_size) {
        return Error{"the tag's answer is not 16 bytes"};
    }
    if (!full_mac_matches(session, joined(auth.rnd_b, auth.rnd_a), tag_answer)) {
        return Error{"the tag's PICCResp is not the MAC of RndB || RndA: it holds another key"};
    }
    session.key_no = key_no;
    return std::nullopt;
}

Lrp_challenge lrp_tag_challenge(const Block& rnd_b) {
    Lrp_challenge out{lrp_auth_mode};
    std::copy(rnd_b.begin(), rnd_b.end(), out.begin() + 1);
    return out;
}

Maybe_error lrp_tag_answer(const Lrp_key& key, Byte_view reader_answer, const Lrp_tag_auth& auth,
                           Lrp_session& session, std::array<std::uint8_t, 32>& answer) {
    Block rnd_a{};
    if (Maybe_error error = check_reader_answer(key, reader_answer, auth.rnd_b, session, rnd_a)) {
        return error;
    }
    Block plain{};
    std::copy(auth.ti.begin(), auth.ti.end(), plain.begin());
    std::copy(auth.pd_capabilities.begin(), auth.pd_capabilities.end(), plain.begin() + 4);
    std::copy(auth.pcd_capabilities.begin(), auth.pcd_capabilities.end(), plain.begin() + 10);
    Enc_counter_bytes counter = enc_counter_bytes(0);
    const auto picc_data = std::span(answer).first<block_size>();
    session.keys.lricb_encrypt(enc_uk, counter, plain, picc_data);
    std::array<std::uint8_t, 3 * block_size> message{};
    std::copy(auth.rnd_b.begin(), auth.rnd_b.end(), message.begin());
    std::copy(rnd_a.begin(), rnd_a.end(), message.begin() + block_size);
    std::copy(picc_data.begin(), picc_data.end(), message.begin() + 2 * block_size);
    session.keys.cmac(message, std::span(answer).subspan<block_size, block_size>());
    session.ti = auth.ti;
    session.counter = 0;
    session.enc_counter = 1;
    session.key_no = auth.key_no;
    return std::nullopt;
}

Maybe_error lrp_tag_answer_non_first(const Lrp_key& key, Byte_view reader_answer,
                                     const Lrp_tag_auth& auth, Lrp_session& session,
                                     Block& answer) {
    Block rnd_a{};
    if (Maybe_error error = check_reader_answer(key, reader_answer, auth.rnd_b, session, rnd_a)) {
        return error;
    }
    session.keys.cmac(joined(auth.rnd_b, rnd_a), answer);
    session.key_no = auth.key_no;
    return std::nullopt;
}

void lrp_command_mac(const Lrp_session& session, std::uint8_t command, Byte_view header,
                     Byte_view data, Sdm_mac_bytes& mac) {
    Secret_block full;
    session.keys.cmac(session_mac_input(command, session.counter, session.ti, header, data),
                      full.span());
    truncate_mac(full.span(), mac);
}

void lrp_response_mac(const Lrp_session& session, std::uint8_t status, Byte_view data,
                      Sdm_mac_bytes& mac) {
    Secret_block full;
    session.keys.cmac(session_mac_input(status, static_cast<std::uint16_t>(session.counter + 1),
                                        session.ti, {}, data),
                      full.span());
    truncate_mac(full.span(), mac);
}

std::vector<std::uint8_t> lrp_encrypt(Lrp_session& session, Byte_view plain) {
    const Secret_bytes padded = iso_padded(plain);
    std::vector<std::uint8_t> out(padded.size());
    Enc_counter_bytes counter = enc_counter_bytes(session.enc_counter);
    session.keys.lricb_encrypt(enc_uk, counter, padded, out);
    session.enc_counter += static_cast<std::uint32_t>(padded.size() / block_size);
    return out;
}

Maybe_error lrp_decrypt(Lrp_session& session, Byte_view encrypted, Secret_bytes& plain) {
    plain.clear();
    if (encrypted.empty() || encrypted.size() % block_size != 0) {
        return Error{"the encrypted data is not whole 16-byte blocks"};
    }
    plain.resize(encrypted.size());
    Enc_counter_bytes counter = enc_counter_bytes(session.enc_counter);
    session.keys.lricb_decrypt(enc_uk, counter, encrypted, plain);
    session.enc_counter += static_cast<std::uint32_t>(encrypted.size() / block_size);
    return remove_iso_padding(plain);
}

Secret_bytes lrp_change_key_data(const Lrp_session& session, std::uint8_t key_no,
                                 const Secret_block& new_key, const Secret_block& old_key,
                                 std::uint8_t version) {
    return change_key_data(session.key_no, key_no, new_key, old_key, version);
}

}  // namespace crypto
