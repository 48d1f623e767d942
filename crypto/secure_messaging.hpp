#pragma once

// EV2 secure messaging with AES keys, both ends of it: what a reader sends
// and checks, and what the tag checks and answers.
//
// AuthenticateEV2First gives a transaction identifier TI and two session
// keys, CMAC(K, SV1) for encryption and CMAC(K, SV2) for MACs, where
//   SV1 = A5 5A 00 01 00 80 || RndA[15..14] || (RndA[13..8] xor RndB[15..10])
//         || RndB[9..0] || RndA[7..0]
// (bytes numbered from the most significant, RndA[15] first) and SV2 is the
// same after 5A A5. The command counter starts at 0 and rises by one with
// each command. A command's MAC is the odd bytes of
//   CMAC(KSesAuthMAC, Cmd || CmdCtr || TI || header || data)
// (CmdCtr least significant byte first); the answer's the same over
//   RC || CmdCtr+1 || TI || data.
// In CommMode.Full the data is ISO-padded (80 00 ..) and encrypted under the
// IV E(KSesAuthENC, A5 5A || TI || CmdCtr || 8 zero bytes), an answer's
// under 5A A5 || TI || CmdCtr+1.

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/aes_cipher.hpp"
#include "crypto/sdm_mac.hpp"
#include "crypto/types.hpp"

namespace crypto {

using Transaction_id = std::array<std::uint8_t, 4>;

// RndB' and RndA': the value rotated left by one byte.
Block rotated_left(const Block& value);
// The inverse.
Block rotated_right(const Block& value);

// SV1 (first A5, second 5A) or SV2 (5A, A5) of an authentication.
using Auth_session_vector = std::array<std::uint8_t, 32>;
Auth_session_vector auth_session_vector(std::uint8_t first, std::uint8_t second, const Block& rnd_a,
                                        const Block& rnd_b);

// The state of one authenticated session, at either end.
struct Ev2_session {
    Secret_block enc_key;  // KSesAuthENC
    Secret_block mac_key;  // KSesAuthMAC
    Transaction_id ti{};
    std::uint16_t counter = 0;
    std::uint8_t key_no = 0;  // the key it was authenticated with
};

// The session keys of an authentication with the AES-128 key.
void ev2_session_keys(const Aes_cipher& key, const Block& rnd_a, const Block& rnd_b,
                      Ev2_session& session);

// AuthenticateEV2First, each message encrypted under the key in CBC mode
// from a zero IV.
// The reader: the tag's E(K, RndB) answered with E(K, RndA || RndB'), then
// the tag's E(K, TI || RndA' || PDcap2 || PCDcap2) checked for RndA' and
// the session set up (an error when RndA' is not the reader's).
struct Ev2_reader_auth {
    Block rnd_a{};
    Block rnd_b{};
};
Maybe_error ev2_reader_first_step(const Aes_cipher& key, Byte_view encrypted_rnd_b,
                                  const Block& rnd_a, Ev2_reader_auth& auth,
                                  std::array<std::uint8_t, 32>& answer);
Maybe_error ev2_reader_last_step(const Aes_cipher& key, Byte_view encrypted_answer,
                                 const Ev2_reader_auth& auth, std::uint8_t key_no,
                                 Ev2_session& session);
// The tag: E(K, RndB) for its RndB, then the reader's answer checked for
// RndB' and answered for the TI, the session set up (an error when RndB' is
// not the tag's: an authentication error).
Block ev2_tag_challenge(const Aes_cipher& key, const Block& rnd_b);
Maybe_error ev2_tag_answer(const Aes_cipher& key, Byte_view encrypted, const Block& rnd_b,
                           const Transaction_id& ti, std::uint8_t key_no, Ev2_session& session,
                           std::array<std::uint8_t, 32>& answer);

// AuthenticateEV2NonFirst, inside a session: the same challenge, then the
// tag answers E(K, RndA') alone; the new session keeps its TI and command
// counter and takes new keys.
Maybe_error ev2_reader_last_step_non_first(const Aes_cipher& key, Byte_view encrypted_answer,
                                           const Ev2_reader_auth& auth, std::uint8_t key_no,
                                           Ev2_session& session);
Maybe_error ev2_tag_answer_non_first(const Aes_cipher& key, Byte_view encrypted, const Block& rnd_b,
                                     std::uint8_t key_no, Ev2_session& session, Block& answer);

// MACs and the Full mode's data of a command at the session's counter, and
// of its answer (at the counter plus one), before the counter rises.
void ev2_command_mac(const Ev2_session& session, std::uint8_t command, Byte_view header,
                     Byte_view data, Sdm_mac_bytes& mac);
void ev2_response_mac(const Ev2_session& session, std::uint8_t status, Byte_view data,
                      Sdm_mac_bytes& mac);
std::vector<std::uint8_t> ev2_encrypt_command(const Ev2_session& session, Byte_view plain);
std::vector<std::uint8_t> ev2_encrypt_response(const Ev2_session& session, Byte_view plain);
// The plain data, its ISO padding taken off; an error for data that is not
// whole blocks or whose padding is not 80 00 ...
// (Wiped when freed: it may hold a key.)
Maybe_error ev2_decrypt_command(const Ev2_session& session, Byte_view encrypted,
                                Secret_bytes& plain);
Maybe_error ev2_decrypt_response(const Ev2_session& session, Byte_view encrypted,
                                 Secret_bytes& plain);

// The data of ChangeKey (before its Full mode encryption): of the key the
// session was authenticated with, the new key and its version; of another
// key, the new key xor the old one, the version, and the CRC32 of the new
// key (JAMCRC: zlib's CRC32 complemented), least significant byte first.
// The same in EV2 and LRP sessions.
Secret_bytes ev2_change_key_data(const Ev2_session& session, std::uint8_t key_no,
                                 const Secret_block& new_key, const Secret_block& old_key,
                                 std::uint8_t version);
Secret_bytes change_key_data(std::uint8_t session_key_no, std::uint8_t key_no,
                             const Secret_block& new_key, const Secret_block& old_key,
                             std::uint8_t version);
std::uint32_t jamcrc(Byte_view data);

// What EV2 and LRP sessions share.
// A MAC's input: Cmd (or RC) || counter (least significant byte first) ||
// TI || header || data.
std::vector<std::uint8_t> session_mac_input(std::uint8_t code, std::uint16_t counter,
                                            const Transaction_id& ti, Byte_view header,
                                            Byte_view data);
// ISO/IEC 9797-1 padding method 2: 80, then zeros to a whole block, always
// added.
Secret_bytes iso_padded(Byte_view plain);
// Takes the padding off decrypted whole blocks; an error, the data cleared,
// when the last block holds no 80 00 .. padding (all zeros included).
Maybe_error remove_iso_padding(Secret_bytes& plain);

}  // namespace crypto
