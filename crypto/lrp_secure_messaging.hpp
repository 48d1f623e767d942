#pragma once

// LRP secure messaging, both ends of it: what a reader sends and checks, and
// what the tag checks and answers, once a tag is switched to LRP.
//
// AuthenticateLRPFirst (71 with PCDcap2.1 = 02) answers AuthMode 01 || RndB
// in plain; the reader answers RndA || MAC(RndA || RndB), and the tag
// E(TI || PDcap2 || PCDcap2) || MAC(RndB || RndA || that cryptogram). The
// session keys come first, from the static key Kx and
//   SV = 00 01 00 80 || RndA[15..14] || (RndA[13..8] xor RndB[15..10])
//        || RndB[9..0] || RndA[7..0] || 96 69,
// as SesAuthMasterKey = CMAC_LRP(Kx, SV): its plaintexts with its updated
// key UK0 are SesAuthMACKey, with UK1 SesAuthENCKey. MACs are CMAC_LRP under
// SesAuthMACKey, over what EV2 MACs; encryption is LRICB under SesAuthENCKey
// with the encryption counter EncCtr (4 bytes, most significant first) as
// its counter, padding 80 00 .. always added. EncCtr starts at 0 with each
// authentication and rises by one with every block either end encrypts or
// decrypts, commands and answers alike; AuthenticateLRPFirst's answer uses
// 0, so its session's data starts at 1.
// AuthenticateLRPNonFirst (77) keeps TI and CmdCtr, takes new keys and
// EncCtr 0, and the tag answers MAC(RndB || RndA) alone.

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/lrp.hpp"
#include "crypto/sdm_mac.hpp"
#include "crypto/secure_messaging.hpp"
#include "crypto/types.hpp"

namespace crypto {

// PDcap2 and PCDcap2: six bytes each, bit 1 of the first meaning LRP.
using Lrp_capabilities = std::array<std::uint8_t, 6>;
inline constexpr Lrp_capabilities lrp_capabilities_requested{0x02, 0, 0, 0, 0, 0};
// The tag's first answer in LRP mode: AuthMode, then RndB.
inline constexpr std::uint8_t lrp_auth_mode = 0x01;
using Lrp_challenge = std::array<std::uint8_t, 1 + block_size>;

// The PCDcap2 a tag echoes: what the reader sent, cut or zero-padded to six
// bytes.
Lrp_capabilities lrp_capabilities(Byte_view sent);

// SV of an LRP authentication.
Auth_session_vector lrp_auth_session_vector(const Block& rnd_a, const Block& rnd_b);

// The state of one LRP session, at either end. Its keys are set up in place
// (an LRP key's tables are not copied).
struct Lrp_session {
    Lrp_key keys;  // SesAuthSPT; UK0 SesAuthMACUpdateKey, UK1 SesAuthENCUpdateKey
    Transaction_id ti{};
    std::uint16_t counter = 0;
    std::uint32_t enc_counter = 0;
    std::uint8_t key_no = 0;  // the key it was authenticated with
};

// The session keys from the static key (its table with at least UK0) and
// the two randoms; EncCtr back to 0.
void lrp_session_keys(const Lrp_key& key, const Block& rnd_a, const Block& rnd_b,
                      Lrp_session& session);

// The reader. The first step takes the tag's AuthMode || RndB (an error for
// the 16 bytes of a tag in AES mode), sets up the session's keys (TI and
// CmdCtr stay as they were) and answers RndA || PCDResp. The last step
// checks the tag's answer (PICCResp, and for First PCDcap2 echoed) and
// completes the session. After an error the session is no longer one.
struct Lrp_reader_auth {
    Block rnd_a{};
    Block rnd_b{};
    Lrp_capabilities pcd_capabilities = lrp_capabilities_requested;  // what the reader sent
    Lrp_capabilities pd_capabilities{};  // the tag's, once First's answer is checked
};
Maybe_error lrp_reader_first_step(const Lrp_key& key, Byte_view challenge, const Block& rnd_a,
                                  Lrp_reader_auth& auth, Lrp_session& session,
                                  std::array<std::uint8_t, 32>& answer);
Maybe_error lrp_reader_last_step(Byte_view tag_answer, Lrp_reader_auth& auth, std::uint8_t key_no,
                                 Lrp_session& session);
Maybe_error lrp_reader_last_step_non_first(Byte_view tag_answer, const Lrp_reader_auth& auth,
                                           std::uint8_t key_no, Lrp_session& session);

// The tag. Its challenge is AuthMode || RndB; its answer checks PCDResp (an
// authentication error when the reader holds another key), then sets up the
// session in place and answers. After an error the session is no longer
// one: the tag is not authenticated.
struct Lrp_tag_auth {
    Block rnd_b{};
    Transaction_id ti{};                  // First only
    Lrp_capabilities pd_capabilities{};   // First only: the tag's, bit 1 set in LRP mode
    Lrp_capabilities pcd_capabilities{};  // First only: lrp_capabilities() of what was sent
    std::uint8_t key_no = 0;
};
Lrp_challenge lrp_tag_challenge(const Block& rnd_b);
Maybe_error lrp_tag_answer(const Lrp_key& key, Byte_view reader_answer, const Lrp_tag_auth& auth,
                           Lrp_session& session, std::array<std::uint8_t, 32>& answer);
Maybe_error lrp_tag_answer_non_first(const Lrp_key& key, Byte_view reader_answer,
                                     const Lrp_tag_auth& auth, Lrp_session& session, Block& answer);

// MACs of a command at the session's counter, and of its answer (at the
// counter plus one), before the counter rises: MACt, the even-numbered bytes
// of CMAC_LRP as EV2 truncates.
void lrp_command_mac(const Lrp_session& session, std::uint8_t command, Byte_view header,
                     Byte_view data, Sdm_mac_bytes& mac);
void lrp_response_mac(const Lrp_session& session, std::uint8_t status, Byte_view data,
                      Sdm_mac_bytes& mac);

// CommMode.Full's data, either way: padded and encrypted, or decrypted and
// its padding taken off (an error for data that is not whole blocks or whose
// last block is not 80 00 .. padding). Either advances EncCtr by the blocks
// it took. (The plain data is wiped when freed: it may hold a key.)
std::vector<std::uint8_t> lrp_encrypt(Lrp_session& session, Byte_view plain);
Maybe_error lrp_decrypt(Lrp_session& session, Byte_view encrypted, Secret_bytes& plain);

// ChangeKey's data, laid out as EV2's.
Secret_bytes lrp_change_key_data(const Lrp_session& session, std::uint8_t key_no,
                                 const Secret_block& new_key, const Secret_block& old_key,
                                 std::uint8_t version);

}  // namespace crypto
