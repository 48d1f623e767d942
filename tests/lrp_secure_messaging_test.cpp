// LRP secure messaging against AN12321's published exchanges (Table 2: a
// whole AuthenticateLRPFirst with the zero key; Table 3: SetConfiguration
// switching the tag to LRP, in the AES session before it), and against a
// transcription here of the session over the LRP transcription of the tests'
// oracle, for random keys and randoms: each end of ours against the other
// end transcribed, MACs and CommMode.Full both ways with EncCtr running on
// across commands.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "crypto/lrp_secure_messaging.hpp"
#include "crypto/secure_messaging.hpp"
#include "oracle/lrp_transcription.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

using namespace crypto;

Block block_of(const Bytes& value) {
    Block out{};
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

Bytes bytes_of(Byte_view view) {
    return {view.begin(), view.end()};
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

void set_secret(Secret_block& key, const Bytes& value) {
    std::copy(value.begin(), value.end(), key.data());
}

// AN12321 Table 2: key 00 (the table names key 3, but sends KeyNo 00; both
// hold the zero key).
const Bytes an_rnd_a = bytes("74D7DF6A2CEC0B72B412DE0D2B1117E6");
const Bytes an_rnd_b = bytes("56109A31977C855319CD4618C9D2AED2");
const std::string an_part1_answer = "0156109A31977C855319CD4618C9D2AED2";  // step 11, no SW
// Step 19's APDU; steps 18 and 19 print PCDResponse without its first digit.
const std::string an_part2_apdu =
    "90AF00002074D7DF6A2CEC0B72B412DE0D2B1117E6189B59DCEDC31A3D3F38EF8D4810B3B400";
const std::string an_part2_answer =
    "F4FC209D9D60623588B299FA5D6B2D710125F8547D9FB8D572C90D2C2A14E235";  // step 20, no SW
const std::string an_session_vector =
    "0001008074D7897AB6DD9C0E855319CD4618C9D2AED2B412DE0D2B1117E69669";
const std::string an_mac_update_key = "F56CADE598CC2A3FE47E438CFEB885DB";
const std::string an_enc_update_key = "E9043D65AB21C0C422781099AB25EFDD";

void zero_key(Lrp_key& key) {
    ASSERT_FALSE(key.set_key(Bytes(16, 0x00), 1));
}

TEST(LrpSecureMessaging, ReaderSendsAn12321sAuthentication) {
    Lrp_key key;
    zero_key(key);
    Lrp_reader_auth auth;
    // Part 1: KeyNo 00, LenCap 06, PCDcap2 02 00 00 00 00 00 (step 10).
    Bytes part1{0x90, 0x71, 0x00, 0x00, 0x08, 0x00, 0x06};
    part1.insert(part1.end(), auth.pcd_capabilities.begin(), auth.pcd_capabilities.end());
    part1.push_back(0x00);
    EXPECT_EQ(upper(hex(part1)), "9071000008000602000000000000");

    Lrp_session session;
    std::array<std::uint8_t, 32> answer{};
    ASSERT_FALSE(lrp_reader_first_step(key, bytes(an_part1_answer), block_of(an_rnd_a), auth,
                                       session, answer));
    EXPECT_EQ(upper(hex(bytes_of(lrp_auth_session_vector(auth.rnd_a, auth.rnd_b)))),
              an_session_vector);
    Bytes part2{0x90, 0xAF, 0x00, 0x00, 0x20};
    part2.insert(part2.end(), answer.begin(), answer.end());
    part2.push_back(0x00);
    EXPECT_EQ(upper(hex(part2)), an_part2_apdu);

    ASSERT_FALSE(lrp_reader_last_step(bytes(an_part2_answer), auth, 0, session));
    // Step 25, and the session keys printed after the table.
    EXPECT_EQ(upper(hex(bytes_of(session.ti))), "58EE9424");
    EXPECT_EQ(upper(hex(bytes_of(auth.pd_capabilities))), "020000000000");
    EXPECT_EQ(upper(hex(bytes_of(session.keys.updated_key(0)))), an_mac_update_key);
    EXPECT_EQ(upper(hex(bytes_of(session.keys.updated_key(1)))), an_enc_update_key);
    EXPECT_EQ(session.counter, 0);
    EXPECT_EQ(session.enc_counter, 1U);  // 0 went to PICCData
}

TEST(LrpSecureMessaging, TagAnswersAn12321sAuthentication) {
    Lrp_key key;
    zero_key(key);
    Lrp_tag_auth auth;
    auth.rnd_b = block_of(an_rnd_b);
    auth.ti = {0x58, 0xEE, 0x94, 0x24};
    auth.pd_capabilities = lrp_capabilities(bytes("020000000000"));
    // What step 10 sent after LenCap.
    auth.pcd_capabilities = lrp_capabilities(bytes("020000000000"));
    EXPECT_EQ(upper(hex(bytes_of(lrp_tag_challenge(auth.rnd_b)))), an_part1_answer);

    const Bytes apdu = bytes(an_part2_apdu);
    const Bytes reader_answer(apdu.begin() + 5, apdu.end() - 1);
    Lrp_session session;
    std::array<std::uint8_t, 32> answer{};
    ASSERT_FALSE(lrp_tag_answer(key, reader_answer, auth, session, answer));
    EXPECT_EQ(upper(hex(bytes_of(answer))), an_part2_answer);
    EXPECT_EQ(upper(hex(bytes_of(session.keys.updated_key(0)))), an_mac_update_key);
    EXPECT_EQ(upper(hex(bytes_of(session.keys.updated_key(1)))), an_enc_update_key);
    EXPECT_EQ(upper(hex(bytes_of(session.ti))), "58EE9424");
    EXPECT_EQ(session.enc_counter, 1U);
}

// AN12321 Table 3, in the AES session before the switch: option 05 in
// plain, PDCap2.1 02 in CommMode.Full. Step 27's APDU has a stray 00 after
// the option; Lc 19 has no room for it.
void an12321_aes_session(Ev2_session& session) {
    set_secret(session.enc_key, bytes("66A8CB93269DC9BC2885B7A91B9C697B"));
    set_secret(session.mac_key, bytes("7DE5F7E244A46D22E536804D07E8D70E"));
    session.ti = {0xED, 0x56, 0xF6, 0xE6};
    session.counter = 0;
}

TEST(LrpSecureMessaging, SetConfigurationToLrpIsAn12321sApdu) {
    Ev2_session reader;
    an12321_aes_session(reader);
    const Bytes data = bytes("00000000020000000000");
    const std::vector<std::uint8_t> encrypted = ev2_encrypt_command(reader, data);
    EXPECT_EQ(upper(hex(Bytes(encrypted.begin(), encrypted.end()))),
              "41B2BA963075730426D0858D2AA6C498");
    const Bytes header{0x05};
    Sdm_mac_bytes mac;
    ev2_command_mac(reader, 0x5C, header, encrypted, mac);
    EXPECT_EQ(upper(hex(bytes_of(mac))), "2F579E77FAB49F83");
    Bytes apdu{0x90, 0x5C, 0x00, 0x00, 0x19, 0x05};
    apdu.insert(apdu.end(), encrypted.begin(), encrypted.end());
    apdu.insert(apdu.end(), mac.data(), mac.data() + mac.size());
    apdu.push_back(0x00);
    EXPECT_EQ(upper(hex(apdu)), "905C0000190541B2BA963075730426D0858D2AA6C4982F579E77FAB49F8300");

    // The tag's end: the configuration back from the published cryptogram.
    Ev2_session tag;
    an12321_aes_session(tag);
    Secret_bytes plain;
    ASSERT_FALSE(ev2_decrypt_command(tag, bytes("41B2BA963075730426D0858D2AA6C498"), plain));
    EXPECT_EQ(hex(Bytes(plain.begin(), plain.end())), hex(data));
}

TEST(LrpSecureMessaging, ChangeKeyDataIsLaidOutAsEv2s) {
    // AN12196's ChangeKey of key 2 in a key-0 session: the layout is the
    // same in an LRP session.
    Lrp_session session;
    session.key_no = 0;
    Secret_block new_key;
    Secret_block old_key;
    set_secret(new_key, bytes("F3847D627727ED3BC9C4CC050489B966"));
    const Secret_bytes other = lrp_change_key_data(session, 2, new_key, old_key, 0x01);
    EXPECT_EQ(upper(hex(Bytes(other.begin(), other.end()))),
              "F3847D627727ED3BC9C4CC050489B96601789DFADC");
    const Secret_bytes own = lrp_change_key_data(session, 0, new_key, old_key, 0x01);
    EXPECT_EQ(upper(hex(Bytes(own.begin(), own.end()))), "F3847D627727ED3BC9C4CC050489B96601");
}

// The transcription: the LRP session as the data sheet's 9.2 states it,
// over the oracle's LRP.
namespace transcribed {

using oracle::lrp::Tables;

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// RndA[15] is rnd_a[0].
Bytes session_vector(const Bytes& rnd_a, const Bytes& rnd_b) {
    Bytes sv{0x00, 0x01, 0x00, 0x80, rnd_a[0], rnd_a[1]};
    for (std::size_t i = 0; i < 6; ++i) {
        sv.push_back(static_cast<std::uint8_t>(rnd_a[2 + i] ^ rnd_b[i]));
    }
    sv.insert(sv.end(), rnd_b.begin() + 6, rnd_b.end());
    sv.insert(sv.end(), rnd_a.begin() + 8, rnd_a.end());
    sv.push_back(0x96);
    sv.push_back(0x69);
    return sv;
}

struct Peer {
    Tables keys;
    Bytes ti;
    std::uint16_t counter = 0;
    std::uint32_t enc_counter = 0;
};

Tables session_keys(const Bytes& kx, const Bytes& rnd_a, const Bytes& rnd_b) {
    return oracle::lrp::tables(
        oracle::lrp::cmac(oracle::lrp::tables(kx), session_vector(rnd_a, rnd_b)));
}

Bytes counter_bytes(std::uint32_t counter) {
    return {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
}

Bytes mac_t(const Peer& peer, std::uint8_t code, std::uint16_t counter, const Bytes& header,
            const Bytes& data) {
    const Bytes input =
        joined({{code, static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8)},
                peer.ti,
                header,
                data});
    return oracle::odd_bytes(oracle::lrp::cmac(peer.keys, input));
}

Bytes encrypt(Peer& peer, Bytes plain) {
    plain.push_back(0x80);
    while (plain.size() % 16 != 0) {
        plain.push_back(0x00);
    }
    const Bytes counter = counter_bytes(peer.enc_counter);
    peer.enc_counter += static_cast<std::uint32_t>(plain.size() / 16);
    return oracle::lrp::lricb_encrypt(peer.keys, 1, counter, plain);
}

Bytes decrypt(Peer& peer, const Bytes& encrypted) {
    Bytes plain =
        oracle::lrp::lricb_decrypt(peer.keys, 1, counter_bytes(peer.enc_counter), encrypted);
    peer.enc_counter += static_cast<std::uint32_t>(encrypted.size() / 16);
    while (!plain.empty() && plain.back() == 0x00) {
        plain.pop_back();
    }
    if (!plain.empty()) {
        plain.pop_back();  // the 80
    }
    return plain;
}

}  // namespace transcribed

struct Command {
    std::uint8_t code = 0;
    Bytes header;
    Bytes data;
    bool full = false;
    Bytes answer;
};

Command random_command(Random& random) {
    Command c;
    c.code = static_cast<std::uint8_t>(random.below(256));
    c.header = random.bytes(random.below(8));
    c.data = random.bytes(random.below(70));
    c.full = random.below(3) != 0;
    c.answer = random.bytes(random.below(70));
    return c;
}

// Ours sends the command, the transcription checks it and answers, ours
// checks the answer: the reader's end of a command.
void ours_commands(Lrp_session& ours, transcribed::Peer& peer, const Command& c) {
    const Bytes wire = c.full ? bytes_of(lrp_encrypt(ours, c.data)) : c.data;
    Sdm_mac_bytes mac;
    lrp_command_mac(ours, c.code, c.header, wire, mac);
    EXPECT_EQ(hex(bytes_of(mac)),
              hex(transcribed::mac_t(peer, c.code, peer.counter, c.header, wire)));
    if (c.full) {
        EXPECT_EQ(hex(transcribed::decrypt(peer, wire)), hex(c.data));
    }
    const Bytes reply = c.full ? transcribed::encrypt(peer, c.answer) : c.answer;
    const Bytes reply_mac =
        transcribed::mac_t(peer, 0x00, static_cast<std::uint16_t>(peer.counter + 1), {}, reply);
    Sdm_mac_bytes expected;
    lrp_response_mac(ours, 0x00, reply, expected);
    EXPECT_EQ(hex(bytes_of(expected)), hex(reply_mac));
    if (c.full) {
        Secret_bytes plain;
        ASSERT_FALSE(lrp_decrypt(ours, reply, plain));
        EXPECT_EQ(hex(Bytes(plain.begin(), plain.end())), hex(c.answer));
    }
    ++ours.counter;
    ++peer.counter;
}

// The transcription sends the command, ours checks it and answers: the tag's
// end.
void ours_answers(Lrp_session& ours, transcribed::Peer& peer, const Command& c) {
    const Bytes wire = c.full ? transcribed::encrypt(peer, c.data) : c.data;
    const Bytes mac = transcribed::mac_t(peer, c.code, peer.counter, c.header, wire);
    Sdm_mac_bytes expected;
    lrp_command_mac(ours, c.code, c.header, wire, expected);
    EXPECT_EQ(hex(bytes_of(expected)), hex(mac));
    if (c.full) {
        Secret_bytes plain;
        ASSERT_FALSE(lrp_decrypt(ours, wire, plain));
        EXPECT_EQ(hex(Bytes(plain.begin(), plain.end())), hex(c.data));
    }
    const Bytes reply = c.full ? bytes_of(lrp_encrypt(ours, c.answer)) : c.answer;
    Sdm_mac_bytes reply_mac;
    lrp_response_mac(ours, 0x00, reply, reply_mac);
    EXPECT_EQ(hex(bytes_of(reply_mac)),
              hex(transcribed::mac_t(peer, 0x00, static_cast<std::uint16_t>(peer.counter + 1), {},
                                     reply)));
    if (c.full) {
        EXPECT_EQ(hex(transcribed::decrypt(peer, reply)), hex(c.answer));
    }
    ++ours.counter;
    ++peer.counter;
}

struct Randoms {
    Bytes kx;
    Bytes rnd_a;
    Bytes rnd_b;
    Bytes ti;
};

Randoms random_randoms(Random& random) {
    return {random.bytes(16), random.bytes(16), random.bytes(16), random.bytes(4)};
}

// Our reader's First against the transcribed tag; the transcribed session
// it agreed on.
transcribed::Peer reader_first(const Randoms& r, Lrp_session& reader) {
    Lrp_key key;
    EXPECT_FALSE(key.set_key(r.kx, 1));
    Lrp_reader_auth auth;
    std::array<std::uint8_t, 32> answer{};
    const Bytes challenge = transcribed::joined({{0x01}, r.rnd_b});
    EXPECT_FALSE(lrp_reader_first_step(key, challenge, block_of(r.rnd_a), auth, reader, answer));
    transcribed::Peer tag{transcribed::session_keys(r.kx, r.rnd_a, r.rnd_b), r.ti};
    EXPECT_EQ(
        hex(bytes_of(answer)),
        hex(transcribed::joined(
            {r.rnd_a, oracle::lrp::cmac(tag.keys, transcribed::joined({r.rnd_a, r.rnd_b}))})));
    // TI || PDcap2 || PCDcap2 under EncCtr 0, then PICCResp.
    const Bytes picc_data = oracle::lrp::lricb_encrypt(
        tag.keys, 1, transcribed::counter_bytes(0),
        transcribed::joined({r.ti, bytes("020000000000"), bytes("020000000000")}));
    const Bytes picc_resp =
        oracle::lrp::cmac(tag.keys, transcribed::joined({r.rnd_b, r.rnd_a, picc_data}));
    EXPECT_FALSE(
        lrp_reader_last_step(transcribed::joined({picc_data, picc_resp}), auth, 1, reader));
    EXPECT_EQ(hex(bytes_of(reader.ti)), hex(r.ti));
    EXPECT_EQ(reader.key_no, 1);
    tag.enc_counter = 1;
    return tag;
}

// Our tag's First against the transcribed reader.
transcribed::Peer tag_first(const Randoms& r, Lrp_session& tag) {
    Lrp_key key;
    EXPECT_FALSE(key.set_key(r.kx, 1));
    transcribed::Peer reader{transcribed::session_keys(r.kx, r.rnd_a, r.rnd_b), r.ti};
    const Bytes reader_answer = transcribed::joined(
        {r.rnd_a, oracle::lrp::cmac(reader.keys, transcribed::joined({r.rnd_a, r.rnd_b}))});
    Lrp_tag_auth auth;
    auth.rnd_b = block_of(r.rnd_b);
    std::copy(r.ti.begin(), r.ti.end(), auth.ti.begin());
    auth.pd_capabilities = lrp_capabilities_requested;
    auth.pcd_capabilities = lrp_capabilities(bytes("0200"));  // LenCap 2
    auth.key_no = 2;
    std::array<std::uint8_t, 32> answer{};
    EXPECT_FALSE(lrp_tag_answer(key, reader_answer, auth, tag, answer));
    const Bytes picc_data(answer.begin(), answer.begin() + 16);
    EXPECT_EQ(
        hex(oracle::lrp::lricb_decrypt(reader.keys, 1, transcribed::counter_bytes(0), picc_data)),
        hex(transcribed::joined({r.ti, bytes("020000000000"), bytes("020000000000")})));
    EXPECT_EQ(
        hex(Bytes(answer.begin() + 16, answer.end())),
        hex(oracle::lrp::cmac(reader.keys, transcribed::joined({r.rnd_b, r.rnd_a, picc_data}))));
    reader.enc_counter = 1;
    return reader;
}

TEST(LrpSecureMessaging, ReaderAgreesWithTheTranscribedTag) {
    Random random(0x1A9F);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const Randoms r = random_randoms(random);
        Lrp_session reader;
        transcribed::Peer tag = reader_first(r, reader);
        for (int i = 0; i < 5; ++i) {
            ours_commands(reader, tag, random_command(random));
        }
        EXPECT_EQ(reader.enc_counter, tag.enc_counter);
        EXPECT_EQ(reader.counter, 5);
    }
}

TEST(LrpSecureMessaging, TagAgreesWithTheTranscribedReader) {
    Random random(0x7A6);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const Randoms r = random_randoms(random);
        Lrp_session tag;
        transcribed::Peer reader = tag_first(r, tag);
        EXPECT_EQ(tag.key_no, 2);
        for (int i = 0; i < 5; ++i) {
            ours_answers(tag, reader, random_command(random));
        }
        EXPECT_EQ(tag.enc_counter, reader.enc_counter);
    }
}

// NonFirst inside a session, each end of ours against the other transcribed:
// new keys and EncCtr 0, the TI and CmdCtr go on.
TEST(LrpSecureMessaging, NonFirstAgreesWithTheTranscription) {
    Random random(0x0F17);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const Randoms r = random_randoms(random);
        const Bytes kx = random.bytes(16);
        const Bytes rnd_a = random.bytes(16);
        const Bytes rnd_b = random.bytes(16);
        Lrp_key key;
        ASSERT_FALSE(key.set_key(kx, 1));
        const transcribed::Tables next = transcribed::session_keys(kx, rnd_a, rnd_b);

        Lrp_session reader;
        transcribed::Peer tag = reader_first(r, reader);
        ours_commands(reader, tag, random_command(random));
        Lrp_reader_auth auth;
        std::array<std::uint8_t, 32> answer{};
        ASSERT_FALSE(lrp_reader_first_step(key, transcribed::joined({{0x01}, rnd_b}),
                                           block_of(rnd_a), auth, reader, answer));
        EXPECT_EQ(hex(Bytes(answer.begin() + 16, answer.end())),
                  hex(oracle::lrp::cmac(next, transcribed::joined({rnd_a, rnd_b}))));
        ASSERT_FALSE(lrp_reader_last_step_non_first(
            oracle::lrp::cmac(next, transcribed::joined({rnd_b, rnd_a})), auth, 3, reader));
        tag.keys = next;
        tag.enc_counter = 0;
        EXPECT_EQ(reader.enc_counter, 0U);
        EXPECT_EQ(reader.key_no, 3);
        ours_commands(reader, tag, random_command(random));
        EXPECT_EQ(reader.counter, 2);

        Lrp_session ours_tag;
        transcribed::Peer peer = tag_first(r, ours_tag);
        ours_answers(ours_tag, peer, random_command(random));
        Lrp_tag_auth tag_auth;
        tag_auth.rnd_b = block_of(rnd_b);
        tag_auth.key_no = 3;
        Block tag_answer{};
        ASSERT_FALSE(lrp_tag_answer_non_first(
            key,
            transcribed::joined(
                {rnd_a, oracle::lrp::cmac(next, transcribed::joined({rnd_a, rnd_b}))}),
            tag_auth, ours_tag, tag_answer));
        EXPECT_EQ(hex(bytes_of(tag_answer)),
                  hex(oracle::lrp::cmac(next, transcribed::joined({rnd_b, rnd_a}))));
        EXPECT_EQ(hex(bytes_of(ours_tag.ti)), hex(r.ti));
        peer.keys = next;
        peer.enc_counter = 0;
        ours_answers(ours_tag, peer, random_command(random));
        EXPECT_EQ(ours_tag.counter, 2);
    }
}

// Each way an authentication is refused, with the words the caller gets.
TEST(LrpSecureMessaging, RefusesAWrongAuthentication) {
    Lrp_key key;
    zero_key(key);
    const Bytes apdu = bytes(an_part2_apdu);
    const Bytes good_answer(apdu.begin() + 5, apdu.end() - 1);
    Lrp_tag_auth tag_auth;
    tag_auth.rnd_b = block_of(an_rnd_b);
    tag_auth.pcd_capabilities = lrp_capabilities_requested;

    struct Tag_case {
        const char* name;
        Bytes reader_answer;
        std::string error;
    };
    Bytes wrong_resp = good_answer;
    wrong_resp[31] ^= 0x01;
    Bytes wrong_rnd_a = good_answer;
    wrong_rnd_a[0] ^= 0x80;
    const std::string wrong_mac =
        "the reader's PCDResp is not the MAC of RndA || RndB: it holds another key";
    const std::vector<Tag_case> tag_cases{
        {"PCDResp one bit off", wrong_resp, wrong_mac},
        {"another RndA", wrong_rnd_a, wrong_mac},
        {"31 bytes", Bytes(good_answer.begin(), good_answer.end() - 1),
         "the reader's answer is not 32 bytes"},
        {"33 bytes", transcribed::joined({good_answer, {0x00}}),
         "the reader's answer is not 32 bytes"},
    };
    for (const Tag_case& c : tag_cases) {
        SCOPED_TRACE(c.name);
        Lrp_session session;
        std::array<std::uint8_t, 32> answer{};
        const Maybe_error first = lrp_tag_answer(key, c.reader_answer, tag_auth, session, answer);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->text, c.error);
        Block non_first{};
        const Maybe_error again =
            lrp_tag_answer_non_first(key, c.reader_answer, tag_auth, session, non_first);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text, c.error);
    }
}

TEST(LrpSecureMessaging, ReaderRefusesAWrongTag) {
    Lrp_key key;
    zero_key(key);
    struct Reader_case {
        const char* name;
        Bytes challenge;
        Bytes tag_answer;
        std::string error;
    };
    Bytes wrong_resp = bytes(an_part2_answer);
    wrong_resp[20] ^= 0x04;
    Bytes wrong_data = bytes(an_part2_answer);
    wrong_data[3] ^= 0x10;
    const std::string wrong_mac =
        "the tag's PICCResp is not the MAC of RndB || RndA: it holds another key";
    const std::vector<Reader_case> cases{
        {"an AES tag's challenge",
         an_rnd_b,
         {},
         "the tag answered as a tag in AES mode, not switched to LRP"},
        {"AuthMode 00",
         transcribed::joined({{0x00}, an_rnd_b}),
         {},
         "the tag's challenge is not AuthMode 01 and 16 bytes of RndB"},
        {"RndB short",
         Bytes(an_rnd_b.begin(), an_rnd_b.end() - 1),
         {},
         "the tag's challenge is not AuthMode 01 and 16 bytes of RndB"},
        {"PICCResp one bit off", bytes(an_part1_answer), wrong_resp, wrong_mac},
        {"PICCData changed", bytes(an_part1_answer), wrong_data, wrong_mac},
        {"31 bytes", bytes(an_part1_answer), Bytes(31, 0x00), "the tag's answer is not 32 bytes"},
    };
    for (const Reader_case& c : cases) {
        SCOPED_TRACE(c.name);
        Lrp_reader_auth auth;
        Lrp_session session;
        std::array<std::uint8_t, 32> answer{};
        const Maybe_error first =
            lrp_reader_first_step(key, c.challenge, block_of(an_rnd_a), auth, session, answer);
        if (c.tag_answer.empty()) {
            ASSERT_TRUE(first);
            EXPECT_EQ(first->text, c.error);
            continue;
        }
        ASSERT_FALSE(first);
        const Maybe_error last = lrp_reader_last_step(c.tag_answer, auth, 0, session);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->text, c.error);
    }
}

// A tag that echoes other capabilities than the reader sent: its MAC is
// right, and the reader still refuses it.
TEST(LrpSecureMessaging, ReaderRefusesCapabilitiesNotEchoed) {
    Lrp_key key;
    zero_key(key);
    Lrp_tag_auth tag_auth;
    tag_auth.rnd_b = block_of(an_rnd_b);
    tag_auth.pcd_capabilities = lrp_capabilities(bytes("00"));
    Lrp_reader_auth auth;
    Lrp_session reader;
    std::array<std::uint8_t, 32> answer{};
    ASSERT_FALSE(lrp_reader_first_step(key, lrp_tag_challenge(tag_auth.rnd_b), block_of(an_rnd_a),
                                       auth, reader, answer));
    Lrp_session tag;
    std::array<std::uint8_t, 32> reply{};
    ASSERT_FALSE(lrp_tag_answer(key, answer, tag_auth, tag, reply));
    const Maybe_error refused = lrp_reader_last_step(reply, auth, 0, reader);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "the tag did not echo the reader's PCDcap2");
}

TEST(LrpSecureMessaging, CapabilitiesAreCutOrPaddedToSixBytes) {
    EXPECT_EQ(hex(bytes_of(lrp_capabilities(bytes("02")))), "020000000000");
    EXPECT_EQ(hex(bytes_of(lrp_capabilities(bytes("02AABBCCDDEEFF")))), "02aabbccddee");
    EXPECT_EQ(hex(bytes_of(lrp_capabilities({}))), "000000000000");
}

// Full mode data that decrypts to no 80 00 .. padding in its last block is
// refused, the data cleared; EncCtr still counts the blocks.
TEST(LrpSecureMessaging, RefusesDataThatIsNotPaddedBlocks) {
    Random random(0xBAD0);
    const Randoms r = random_randoms(random);
    struct Padding_case {
        const char* name;
        Bytes plain;  // encrypted as it is, no padding added
    };
    const Bytes letters(15, 0x41);
    const std::vector<Padding_case> cases{
        {"a block of zeros", Bytes(16, 0x00)},
        {"a block of zeros after a block ending 80",
         transcribed::joined({letters, {0x80}, Bytes(16, 0x00)})},
        {"no 80", Bytes(16, 0x41)},
        {"80 then a byte not zero", transcribed::joined({Bytes(14, 0x41), {0x80, 0x01}})},
    };
    for (const Padding_case& c : cases) {
        SCOPED_TRACE(c.name);
        Lrp_session reader;
        transcribed::Peer tag = reader_first(r, reader);
        const Bytes encrypted = oracle::lrp::lricb_encrypt(
            tag.keys, 1, transcribed::counter_bytes(tag.enc_counter), c.plain);
        Secret_bytes plain{1, 2, 3};
        const Maybe_error refused = lrp_decrypt(reader, encrypted, plain);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, "the decrypted data is not padded 80 00 ...");
        EXPECT_TRUE(plain.empty());
        EXPECT_EQ(reader.enc_counter, 1 + c.plain.size() / 16);
    }
    Lrp_session session;
    Secret_bytes plain;
    for (const std::size_t size : std::array<std::size_t, 3>{0, 15, 17}) {
        SCOPED_TRACE(size);
        const Maybe_error refused = lrp_decrypt(session, Bytes(size, 0x00), plain);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, "the encrypted data is not whole 16-byte blocks");
        EXPECT_EQ(session.enc_counter, 0U);
    }
}

}  // namespace
