// The reader's side of the tag against a card that lies: the software tag
// answers, and a link between it and the reader corrupts one answer of the
// session (empty, one byte, the status word alone, another status, short,
// overlong, a wrong MAC, bad padding). Each is refused with a message naming
// the step and what was wrong, the session ended, and nothing read out of
// bounds (the suite runs under ASan and UBSan). The answers a lying card
// builds with the session's keys come from OpenSSL: the link follows the
// authentication with the tag's key and derives the session itself.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/common/usage_error.hpp"
#include "core/tag/soft_tag.hpp"
#include "core/tag/status_words.hpp"
#include "core/tag/tag_reader.hpp"
#include "core/tag/tag_state.hpp"
#include "oracle/lrp_transcription.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

const crypto::Uid tag_uid{0x04, 0x51, 0x2A, 0x6B, 0x3C, 0x11, 0x90};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return {b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

Bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// The session as the link sees it, from the tag's key and the two
// authentication messages: RndB from the challenge, RndA from the reader's
// answer, TI from the tag's; the keys are CMAC(K, SV1) and CMAC(K, SV2).
struct Oracle_session {
    Bytes key = Bytes(16, 0x00);
    Bytes rnd_a, rnd_b, ti, enc, mac;
    std::uint16_t counter = 0;
    bool open = false;

    Bytes vector_of(std::uint8_t first, std::uint8_t second) const {
        Bytes sv{first, second, 0x00, 0x01, 0x00, 0x80};
        sv = cat(sv, slice(rnd_a, 0, 2));
        for (std::size_t i = 0; i < 6; ++i) {
            sv.push_back(rnd_a[2 + i] ^ rnd_b[i]);
        }
        return cat(cat(sv, slice(rnd_b, 6, 10)), slice(rnd_a, 8, 8));
    }

    void start(const Bytes& reader_answer, const Bytes& tag_answer) {
        rnd_a = slice(oracle::aes_cbc_decrypt(key, reader_answer), 0, 16);
        ti = slice(oracle::aes_cbc_decrypt(key, tag_answer), 0, 4);
        enc = oracle::aes_cmac(key, vector_of(0xA5, 0x5A));
        mac = oracle::aes_cmac(key, vector_of(0x5A, 0xA5));
        counter = 0;
        open = true;
    }

    // The answer's MAC at the command's counter plus one, and its status.
    Bytes macked(const Bytes& data) const {
        const Bytes input = cat(cat(cat(Bytes{0x00}, le16(counter + 1)), ti), data);
        return cat(cat(data, oracle::odd_bytes(oracle::aes_cmac(mac, input))), Bytes{0x91, 0x00});
    }

    // Whole blocks of plain data encrypted as the tag answers in Full mode.
    Bytes encrypted(const Bytes& blocks) const {
        const Bytes iv_input = cat(cat(cat(Bytes{0x5A, 0xA5}, ti), le16(counter + 1)), Bytes(8, 0));
        const Bytes iv = oracle::aes_cbc_encrypt(enc, iv_input);
        return oracle::aes_cbc_encrypt(enc, iv, blocks);
    }
};

// The software tag behind a link that hands the answer to APDU number `at`
// (counted from 0) to `corrupt` before the reader gets it.
class Rogue_link final : public Card_link {
public:
    using Corruption = std::function<Bytes(const Oracle_session&, const Bytes&)>;

    explicit Rogue_link(Tag_state& state) : tag_(state) {}

    std::vector<std::uint8_t> transmit(crypto::Byte_view apdu) override {
        const Bytes command(apdu.begin(), apdu.end());
        const Bytes answer = tag_.answer(apdu);
        Bytes given = answer;
        if (sent == at && corrupt) {
            given = corrupt(session, answer);
        }
        ++sent;
        follow(command, answer);
        return given;
    }

    std::size_t sent = 0;
    std::size_t at = static_cast<std::size_t>(-1);
    Corruption corrupt;
    Oracle_session session;

private:
    // The oracle's session follows the tag's from what went by (the tag's
    // own answers: its counter rises whatever the reader was handed).
    void follow(const Bytes& command, const Bytes& answer) {
        if (command.size() < 2 || command[0] != 0x90 || answer.size() < 2) {
            return;
        }
        const bool done = answer[answer.size() - 2] == 0x91 && answer.back() == 0x00;
        if (command[1] == 0x71) {
            session.open = false;
            if (answer.size() == 18) {
                session.rnd_b = oracle::aes_cbc_decrypt(session.key, slice(answer, 0, 16));
            }
        } else if (command[1] == 0xAF && command.size() == 38) {
            if (done && answer.size() == 34) {
                session.start(slice(command, 5, 32), slice(answer, 0, 32));
            }
        } else if (session.open && done) {
            ++session.counter;
        }
    }

    Soft_tag tag_;
};

// What the reader does in a provision, APDU by APDU.
enum Apdu : std::size_t {
    select_picc,
    select_application,
    version_1,
    version_2,
    version_3,
    authenticate_1,
    authenticate_2,
    get_card_uid,
    get_file_settings,
    change_key_0,  // ends the session; the application stays selected
    select_ndef,
    read_binary,
};

void provision_steps(Tag_reader& reader) {
    reader.select_application();
    EXPECT_EQ(reader.version_uid(), tag_uid);
    const crypto::Secret_block factory_key;
    ASSERT_TRUE(reader.authenticate(0, factory_key));
    EXPECT_EQ(reader.card_uid(), tag_uid);
    EXPECT_FALSE(reader.file_settings(2).settings.sdm);
    crypto::Ev2_session key_0;  // only its key number matters to the data
    const crypto::Secret_bytes data =
        crypto::ev2_change_key_data(key_0, 0, factory_key, factory_key, 1);
    reader.command("changing key 0 (ChangeKey)", 0xC4, std::array<std::uint8_t, 1>{0}, data,
                   Comm_mode::full, true);
    EXPECT_EQ(reader.read_ndef_file().size(), 256U);
}

// Corruptions of an answer, its status word last.
Bytes empty(const Oracle_session&, const Bytes&) {
    return {};
}
Bytes one_byte(const Oracle_session&, const Bytes& a) {
    return {a.back()};
}
Bytes status_only(const Oracle_session&, const Bytes& a) {
    return slice(a, a.size() - 2, 2);
}
Bytes one_short(const Oracle_session&, const Bytes& a) {
    return cat(slice(a, 0, a.size() - 3), status_only({}, a));
}
Bytes one_more(const Oracle_session&, const Bytes& a) {
    return cat(cat(slice(a, 0, a.size() - 2), Bytes{0x5A}), status_only({}, a));
}
// More than any short APDU's answer: 300 bytes before the status word.
Bytes overlong(const Oracle_session&, const Bytes& a) {
    return cat(Bytes(300, 0x41), status_only({}, a));
}
Bytes mac_flipped(const Oracle_session&, const Bytes& a) {
    Bytes out = a;
    out[out.size() - 3] ^= 0x01;
    return out;
}
std::function<Bytes(const Oracle_session&, const Bytes&)> status(std::uint8_t sw1,
                                                                 std::uint8_t sw2) {
    return [sw1, sw2](const Oracle_session&, const Bytes& a) {
        return cat(slice(a, 0, a.size() - 2), Bytes{sw1, sw2});
    };
}
// GetCardUID answers built with the session's keys.
Bytes uid_of_6_bytes(const Oracle_session& s, const Bytes&) {
    const Bytes plain =
        cat(slice(Bytes(tag_uid.begin(), tag_uid.end()), 0, 6), bytes("80000000000000000000"));
    return s.macked(s.encrypted(plain));
}
Bytes uid_padded_01(const Oracle_session& s, const Bytes&) {
    const Bytes plain = cat(Bytes(tag_uid.begin(), tag_uid.end()), bytes("010000000000000001"));
    return s.macked(s.encrypted(plain));
}
Bytes uid_in_15_bytes(const Oracle_session& s, const Bytes&) {
    const Bytes plain = cat(Bytes(tag_uid.begin(), tag_uid.end()), bytes("800000000000000000"));
    return s.macked(slice(s.encrypted(plain), 0, 15));
}
// GetFileSettings answers MACed with the session's key.
Bytes settings_of_no_bytes(const Oracle_session& s, const Bytes&) {
    return s.macked({});
}
Bytes settings_of_1_byte(const Oracle_session& s, const Bytes&) {
    return s.macked(bytes("00"));
}
Bytes settings_of_6_bytes(const Oracle_session& s, const Bytes&) {
    return s.macked(bytes("0000E0EE0001"));
}
Bytes settings_and_a_byte(const Oracle_session& s, const Bytes&) {
    return s.macked(bytes("0000E0EE00010000"));
}

struct Lie {
    const char* name;
    Apdu at;
    Rogue_link::Corruption corrupt;
    const char* message;  // the whole message, the tag's answer named
};

const std::vector<Lie>& lies() {
    static const std::vector<Lie> table{
        {"select, empty", select_application, empty,
         "selecting the application: the tag's answer to 00A4040C07... has no status word (0 "
         "bytes)"},
        {"select, one byte", select_application, one_byte,
         "selecting the application: the tag's answer to 00A4040C07... has no status word (1 "
         "byte)"},
        {"select, another status", select_application, status(0x6A, 0x82),
         "selecting the application: the tag answered 6A82 to 00A4040C07... (file or "
         "application not found: not an NTAG 424 DNA, which has the application "
         "D2760000850101, or a file the tag does not have)"},
        {"select, with data", select_application, one_more,
         "selecting the application: the tag's answer to 00A4040C07... holds 1 byte before its "
         "status word 9000, more than the 0 it can give"},
        {"GetVersion part 1, empty", version_1, empty,
         "reading the UID (GetVersion part 1): the tag's answer to 9060000000... has no status "
         "word (0 bytes)"},
        {"GetVersion part 1, status only", version_1, status_only,
         "reading the UID (GetVersion part 1): the tag's answer to 9060000000... holds 0 bytes, "
         "not 7"},
        {"GetVersion part 2, short", version_2, one_short,
         "reading the UID (GetVersion part 2): the tag's answer to 90AF000000... holds 6 bytes, "
         "not 7"},
        {"GetVersion part 2, another status", version_2, status(0x91, 0x00),
         "reading the UID (GetVersion part 2): the tag answered 9100 to 90AF000000... "
         "(success: the command is done; where another answer was due, the tag does not go on "
         "as an NTAG 424 DNA does)"},
        {"GetVersion part 3, one byte", version_3, one_byte,
         "reading the UID (GetVersion part 3): the tag's answer to 90AF000000... has no status "
         "word (1 byte)"},
        {"GetVersion part 3, status only", version_3, status_only,
         "reading the UID (GetVersion part 3): the tag's answer to 90AF000000... holds 0 bytes, "
         "too short for the UID, batch and date (14 bytes)"},
        {"GetVersion part 3, short", version_3, one_short,
         "reading the UID (GetVersion part 3): the tag's answer to 90AF000000... holds 13 bytes, "
         "too short for the UID, batch and date (14 bytes)"},
        {"GetVersion part 3, overlong", version_3, overlong,
         "reading the UID (GetVersion part 3): the tag's answer to 90AF000000... holds 300 bytes "
         "before its status word 9100, more than the 15 it can give"},
        {"authentication part 1, empty", authenticate_1, empty,
         "authenticating with key 0: the tag's answer to 9071000002... has no status word (0 "
         "bytes)"},
        {"authentication part 1, status only", authenticate_1, status_only,
         "authenticating with key 0: the tag's answer to 9071000002... holds 0 bytes, not a "
         "16-byte challenge"},
        {"authentication part 1, short", authenticate_1, one_short,
         "authenticating with key 0: the tag's answer to 9071000002... holds 15 bytes, not a "
         "16-byte challenge"},
        {"authentication part 1, one more", authenticate_1, one_more,
         "authenticating with key 0: the tag's answer to 9071000002... holds 17 bytes before its "
         "status word 91AF, more than the 16 it can give"},
        {"authentication part 1, another status", authenticate_1, status(0x91, 0x40),
         "authenticating with key 0: the tag answered 9140 to 9071000002... (no such key: the "
         "key number is not one of the tag's five, 0 to 4)"},
        {"authentication part 2, one byte", authenticate_2, one_byte,
         "authenticating with key 0: the tag's answer to 90AF000020... has no status word (1 "
         "byte)"},
        {"authentication part 2, status only", authenticate_2, status_only,
         "authenticating with key 0: the tag's answer to 90AF000020... holds 0 bytes, not the 32 "
         "of TI, RndA' and the capabilities"},
        {"authentication part 2, short", authenticate_2, one_short,
         "authenticating with key 0: the tag's answer to 90AF000020... holds 31 bytes, not the 32 "
         "of TI, RndA' and the capabilities"},
        {"authentication part 2, overlong", authenticate_2, overlong,
         "authenticating with key 0: the tag's answer to 90AF000020... holds 300 bytes before its "
         "status word 9100, more than the 32 it can give"},
        {"authentication part 2, 91AE with data", authenticate_2, status(0x91, 0xAE),
         "authenticating with key 0: the tag answered 91AE to 90AF000020... (authentication "
         "error: the tag holds another key in this slot; give the key the tag has; a tag "
         "provisioned before holds its scheme's keys, not the factory's)"},
        {"authentication part 2, without RndA'", authenticate_2, mac_flipped,
         "authenticating with key 0: the tag's answer to 90AF000020... does not hold the reader's "
         "RndA' under the key"},
        {"GetCardUID, empty", get_card_uid, empty,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... has no status word (0 "
         "bytes)"},
        {"GetCardUID, status only", get_card_uid, status_only,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... holds 0 bytes, too "
         "short for its 8-byte MAC"},
        {"GetCardUID, another status", get_card_uid, status(0x91, 0x7E),
         "reading the UID (GetCardUID): the tag answered 917E to 9051000008... (length error: "
         "the command's length is not the one the tag expects for it; check the data's length)"},
        {"GetCardUID, overlong", get_card_uid, overlong,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... holds 300 bytes before "
         "its status word 9100, more than the 256 it can give"},
        {"GetCardUID, wrong MAC", get_card_uid, mac_flipped,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... has a wrong MAC"},
        {"GetCardUID, short data", get_card_uid, one_short,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... has a wrong MAC"},
        {"GetCardUID, bad padding", get_card_uid, uid_padded_01,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... does not decrypt: the "
         "decrypted data is not padded 80 00 ..."},
        {"GetCardUID, not whole blocks", get_card_uid, uid_in_15_bytes,
         "reading the UID (GetCardUID): the tag's answer to 9051000008... does not decrypt: the "
         "encrypted data is not whole 16-byte blocks"},
        {"GetCardUID, a 6-byte UID", get_card_uid, uid_of_6_bytes,
         "reading the UID (GetCardUID): the tag's answer holds 6 bytes of data, not a 7-byte "
         "UID"},
        {"GetFileSettings, one byte", get_file_settings, one_byte,
         "reading the settings (GetFileSettings): the tag's answer to 90F5000009... has no status "
         "word (1 byte)"},
        {"GetFileSettings, MAC only", get_file_settings, status_only,
         "reading the settings (GetFileSettings): the tag's answer to 90F5000009... holds 0 "
         "bytes, too short for its 8-byte MAC"},
        {"GetFileSettings, wrong MAC", get_file_settings, mac_flipped,
         "reading the settings (GetFileSettings): the tag's answer to 90F5000009... has a wrong "
         "MAC"},
        {"GetFileSettings, another status", get_file_settings, status(0x91, 0x9D),
         "reading the settings (GetFileSettings): the tag answered 919D to 90F5000009... "
         "(permission denied: the access rights refuse this command in this session, or there "
         "is no session; authenticate with the key they name)"},
        {"GetFileSettings, no data", get_file_settings, settings_of_no_bytes,
         "reading the settings (GetFileSettings): the tag's answer holds 0 bytes of data, shorter "
         "than a file's settings (7 bytes)"},
        {"GetFileSettings, 1 byte", get_file_settings, settings_of_1_byte,
         "reading the settings (GetFileSettings): the tag's answer holds 1 byte of data, shorter "
         "than a file's settings (7 bytes)"},
        {"GetFileSettings, 6 bytes", get_file_settings, settings_of_6_bytes,
         "reading the settings (GetFileSettings): the tag's answer holds 6 bytes of data, shorter "
         "than a file's settings (7 bytes)"},
        {"GetFileSettings, a byte more", get_file_settings, settings_and_a_byte,
         "reading the settings (GetFileSettings): the tag's answer: 1 bytes after the last field "
         "(7 bytes hold the settings)"},
        {"ChangeKey of key 0, with data", change_key_0, one_more,
         "changing key 0 (ChangeKey): the tag's answer to 90C4000029... holds 1 byte of data, not "
         "none"},
        {"ChangeKey of key 0, one byte", change_key_0, one_byte,
         "changing key 0 (ChangeKey): the tag's answer to 90C4000029... has no status word (1 "
         "byte)"},
        {"select NDEF file, another status", select_ndef, status(0x6A, 0x82),
         "selecting the NDEF file: the tag answered 6A82 to 00A4000C02... (file or application "
         "not found: not an NTAG 424 DNA, which has the application D2760000850101, or a file "
         "the tag does not have)"},
        {"ReadBinary, empty", read_binary, empty,
         "reading the NDEF file: the tag's answer to 00B0000000... has no status word (0 bytes)"},
        {"ReadBinary, status only", read_binary, status_only,
         "reading the NDEF file: the tag's answer to 00B0000000... holds 0 bytes, too short for "
         "its NLEN"},
        {"ReadBinary, one more than Le", read_binary, one_more,
         "reading the NDEF file: the tag's answer to 00B0000000... holds 257 bytes before its "
         "status word 9000, more than the 256 it can give"},
        {"ReadBinary, another status", read_binary, status(0x6C, 0x00),
         "reading the NDEF file: the tag answered 6C00 to 00B0000000... (wrong Le: the length "
         "asked for is not the one the tag has; its second byte tells the right one)"},
    };
    return table;
}

class Tag_reader_test : public ::testing::Test {
protected:
    void SetUp() override { factory_tag(tag_uid, state); }
    Tag_state state;
};

TEST_F(Tag_reader_test, GoesThroughAProvisionsStepsWithAnHonestTag) {
    Rogue_link link(state);
    Tag_reader reader(link);
    provision_steps(reader);
    EXPECT_EQ(link.sent, std::size_t{read_binary} + 1);
}

// The oracle's answers are the tag's: built with the session's keys, they
// are taken. (So a refusal below is of what was changed, not of the oracle.)
TEST_F(Tag_reader_test, TakesAnswersTheOracleBuildsWithTheSessionKeys) {
    Rogue_link link(state);
    link.at = get_card_uid;
    link.corrupt = [](const Oracle_session& s, const Bytes&) {
        return s.macked(
            s.encrypted(cat(Bytes(tag_uid.begin(), tag_uid.end()), bytes("800000000000000000"))));
    };
    Tag_reader reader(link);
    provision_steps(reader);
    Rogue_link settings_link(state);
    settings_link.at = get_file_settings;
    settings_link.corrupt = [](const Oracle_session& s, const Bytes&) {
        return s.macked(bytes("0000E0EE000100"));
    };
    Tag_reader settings_reader(settings_link);
    provision_steps(settings_reader);
}

TEST_F(Tag_reader_test, RefusesEachLieNamingTheStepAndEndsTheSession) {
    for (const Lie& lie : lies()) {
        SCOPED_TRACE(lie.name);
        factory_tag(tag_uid, state);
        Rogue_link link(state);
        link.at = lie.at;
        link.corrupt = lie.corrupt;
        Tag_reader reader(link);
        std::string message;
        try {
            provision_steps(reader);
        } catch (const Usage_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, lie.message);
        EXPECT_EQ(link.sent, std::size_t{lie.at} + 1) << "the reader went on after the lie";
        if (lie.at >= authenticate_2 && lie.at <= change_key_0) {
            try {
                reader.command("after the lie", 0xF5, std::array<std::uint8_t, 1>{2}, {},
                               Comm_mode::mac);
                ADD_FAILURE() << "the session outlived the lie";
            } catch (const Usage_error& error) {
                EXPECT_EQ(std::string(error.what()),
                          "after the lie: no session (authenticate first)");
            }
        }
    }
}

TEST_F(Tag_reader_test, AnotherKeyIsARefusedAuthenticationNotAnError) {
    Rogue_link link(state);
    Tag_reader reader(link);
    reader.select_application();
    crypto::Secret_block other;
    other.data()[0] = 0x11;
    EXPECT_FALSE(reader.authenticate(0, other));
    EXPECT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
}

// 65,535 commands (counters 0 to FFFE) go; the next, whose answer would be
// MACed at the wrapped counter 0000, is refused before it is sent.
TEST_F(Tag_reader_test, SendsNoCommandWhoseCounterWouldWrap) {
    Rogue_link link(state);
    Tag_reader reader(link);
    reader.select_application();
    ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    const std::array<std::uint8_t, 1> file{2};
    for (std::uint32_t n = 0; n < 0xFFFF; ++n) {
        reader.command("GetFileSettings", 0xF5, file, {}, Comm_mode::mac);
    }
    EXPECT_EQ(link.session.counter, 0xFFFF);
    // The selections (the PICC level, the application), the
    // authentication's two parts and those commands.
    const std::size_t sent = 4 + 0xFFFF;
    ASSERT_EQ(link.sent, sent);
    try {
        reader.command("GetFileSettings", 0xF5, file, {}, Comm_mode::mac);
        ADD_FAILURE() << "a command at counter FFFF was sent";
    } catch (const Usage_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "GetFileSettings: the session's command counter is at FFFF, where the next "
                  "command would repeat its counters; nothing was sent (authenticate again)");
    }
    EXPECT_EQ(link.sent, sent);
    // A new session starts again at 0.
    ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    EXPECT_FALSE(reader.file_settings(2).settings.sdm);
}

TEST_F(Tag_reader_test, AFactoryTagHoldsNoUrlYet) {
    Rogue_link link(state);
    Tag_reader reader(link);
    try {
        reader.read_url();
        ADD_FAILURE() << "a factory tag gave a URL";
    } catch (const Usage_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the NDEF file: the tag holds no URL yet (NLEN 0): provision it first");
    }
    // An NLEN too short for a record is still named as such.
    state.file_numbered(2)->data[1] = 3;
    try {
        reader.read_url();
        ADD_FAILURE() << "an NLEN of 3 gave a URL";
    } catch (const Usage_error& error) {
        EXPECT_EQ(std::string(error.what()), "the NDEF file: NLEN 3 is too short for a URI record");
    }
}

}  // namespace

// GetVersion in a session is a MAC-mode command that counts: the reader
// MACs it, checks the answer's MAC over all three parts and counts it, so
// the next command of the session is taken.
TEST_F(Tag_reader_test, ReadsGetVersionInASessionMacedAndCounted) {
    Rogue_link link(state);
    Tag_reader reader(link);
    reader.select_application();
    ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    EXPECT_EQ(reader.version_uid(), tag_uid);
    EXPECT_EQ(reader.card_uid(), tag_uid);

    factory_tag(tag_uid, state);
    Rogue_link lying(state);
    lying.at = 6;  // two selects, two parts of the authentication, GetVersion's three
    lying.corrupt = mac_flipped;
    Tag_reader refusing(lying);
    refusing.select_application();
    ASSERT_TRUE(refusing.authenticate(0, crypto::Secret_block{}));
    try {
        static_cast<void>(refusing.version_uid());
        ADD_FAILURE() << "a wrong MAC was taken";
    } catch (const Usage_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "reading the UID (GetVersion part 3): the tag's answer to 90AF000000... has a "
                  "wrong MAC");
    }
}

// Hostile APDUs, at the PICC level, in the application and inside a
// session with SDM on: every answer is a status word after at most a short
// APDU's data and its secure messaging, and the tag still works after.
TEST_F(Tag_reader_test, AnswersEveryHostileApduWithAStatusWord) {
    Random random(424);
    static constexpr std::array<std::uint8_t, 18> instructions{0xA4, 0xB0, 0xD6, 0x60, 0x71, 0x77,
                                                               0xAF, 0xF5, 0x5F, 0xAD, 0x8D, 0xF6,
                                                               0xC4, 0x64, 0x5C, 0x51, 0x3C, 0x99};
    Tag_file& ndef = *state.file_numbered(2);
    ndef.settings =
        parse_change_file_settings("settings", bytes("4000E0C1F121200000430000430000")).settings;
    Rogue_link link(state);
    Tag_reader reader(link);
    std::size_t answers = 0;
    for (int round = 0; round < 20000; ++round) {
        if (round % 500 == 0) {
            reader.select_application();
            ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
        }
        Bytes apdu = random.bytes(4 + random.below(20));
        apdu[0] = random.below(3) == 0 ? apdu[0] : (random.below(2) == 0 ? 0x00 : 0x90);
        apdu[1] = instructions[random.below(instructions.size())];
        if (apdu.size() > 5 && random.below(2) == 0) {
            apdu[4] = static_cast<std::uint8_t>(apdu.size() - 5 - random.below(2));
        }
        const Bytes answer = link.transmit(apdu);
        ASSERT_GE(answer.size(), 2U) << hex(apdu);
        ASSERT_LE(answer.size(), 2U + 256 + 16 + 8) << hex(apdu);
        ++answers;
    }
    EXPECT_EQ(answers, 20000U);
    reader.select_application();
    EXPECT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    EXPECT_EQ(reader.card_uid(), tag_uid);
}

// Each status word named as the data sheet's table of status words names it
// (ISO 7816's for 6xxx), and in the words of the command that met it.
TEST(Status_words, NameEachWordAsTheDataSheetDoes) {
    struct Case {
        std::uint16_t status;
        std::uint8_t ins;
        const char* name;
        const char* cause;  // a phrase its meaning holds
    };
    const std::vector<Case> table{
        {0x91AE, 0x71, "authentication error", "holds another key"},
        {0x91AE, 0xAD, "authentication error", "a key right the session does not satisfy"},
        {0x919E, 0x5F, "parameter error", "the settings break a rule"},
        {0x919E, 0xC4, "parameter error", "a parameter the tag does not take"},
        {0x917E, 0x51, "length error", "length"},
        {0x91AD, 0x71, "authentication delay", "wait"},
        {0x91CA, 0x8D, "command aborted", "aborted"},
        {0x911E, 0xC4, "integrity error", "a MAC or CRC"},
        {0x919D, 0x5F, "permission denied", "access rights"},
        {0x91BE, 0xAD, "boundary error", "file's end"},
        {0x6982, 0xB0, "security status not satisfied", "authentication"},
        {0x6A82, 0xA4, "file or application not found", "D2760000850101"},
        {0x1234, 0x60, "unknown status", "does not know"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.status);
        const Status_meaning meaning = status_meaning(c.status, c.ins);
        EXPECT_EQ(meaning.name, c.name);
        EXPECT_NE(meaning.meaning.find(c.cause), std::string::npos) << meaning.meaning;
    }
}

// LRP at both ends: a tag switched to LRP with SetConfiguration, and the
// reader in LRP mode. A witness on the link follows the LRP session with
// the transcription of AN12304 over OpenSSL (not the code under test) and
// checks what the tag answers GetCardUID and what the reader MACs.
namespace lrp_witness {

Bytes session_vector(const Bytes& rnd_a, const Bytes& rnd_b) {
    Bytes sv{0x00, 0x01, 0x00, 0x80, rnd_a[0], rnd_a[1]};
    for (std::size_t i = 0; i < 6; ++i) {
        sv.push_back(static_cast<std::uint8_t>(rnd_a[2 + i] ^ rnd_b[i]));
    }
    sv = cat(cat(sv, slice(rnd_b, 6, 10)), slice(rnd_a, 8, 8));
    return cat(sv, Bytes{0x96, 0x69});
}

Bytes enc_counter(std::uint32_t counter) {
    return {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
}

class Link final : public Card_link {
public:
    explicit Link(Tag_state& state) : tag_(state) {}

    std::vector<std::uint8_t> transmit(crypto::Byte_view apdu) override {
        const Bytes command(apdu.begin(), apdu.end());
        Bytes answer = tag_.answer(apdu);
        if (command.size() > 5 && command[1] == 0x71) {
            rnd_b = answer.size() == 19 ? slice(answer, 1, 16) : Bytes{};  // AuthMode 01, RndB
        } else if (command.size() == 38 && command[1] == 0xAF && answer.size() == 34 &&
                   !rnd_b.empty()) {
            session = oracle::lrp::tables(
                oracle::lrp::cmac(oracle::lrp::tables(Bytes(16, 0x00)),
                                  session_vector(slice(command, 5, 16), rnd_b)));
            ti = slice(oracle::lrp::lricb_decrypt(session, 1, enc_counter(0), slice(answer, 0, 16)),
                       0, 4);
        } else if (command.size() >= 13 && command[1] == 0x51 && answer.size() == 26) {
            // The first command of the session: counter 0, EncCtr 1.
            const Bytes command_input = cat(cat(Bytes{0x51}, le16(0)), ti);
            command_mac_ok = slice(command, 5, 8) ==
                             oracle::odd_bytes(oracle::lrp::cmac(session, command_input));
            const Bytes data = slice(answer, 0, 16);
            const Bytes answer_input = cat(cat(Bytes{0x00}, le16(1)), cat(ti, data));
            answer_mac_ok =
                slice(answer, 16, 8) == oracle::odd_bytes(oracle::lrp::cmac(session, answer_input));
            uid_seen = slice(oracle::lrp::lricb_decrypt(session, 1, enc_counter(1), data), 0, 8);
        }
        return answer;
    }

    Bytes rnd_b, ti, uid_seen;
    oracle::lrp::Tables session;
    bool command_mac_ok = false;
    bool answer_mac_ok = false;

private:
    Soft_tag tag_;
};

// SetConfiguration option 05 in the AES session: PDCap2.1 with the LRP bit
// (AN12321's data), answered with a plain 9100 that ends the session.
void switch_to_lrp(Card_link& link) {
    Tag_reader reader(link);
    reader.select_application();
    ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    const Bytes data = bytes("00000000020000000000");
    reader.command("switching to LRP (SetConfiguration)", 0x5C, std::array<std::uint8_t, 1>{0x05},
                   data, Comm_mode::full, true);
}

}  // namespace lrp_witness

TEST_F(Tag_reader_test, AuthenticatesLrpWithATagSwitchedToLrpAndNotAes) {
    lrp_witness::Link link(state);
    lrp_witness::switch_to_lrp(link);
    ASSERT_TRUE(state.configuration.lrp);
    Tag_reader aes(link);
    aes.select_application();
    try {
        static_cast<void>(aes.authenticate(0, crypto::Secret_block{}));
        ADD_FAILURE() << "an AES authentication of a tag in LRP mode was taken";
    } catch (const Usage_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "authenticating with key 0: the tag refused AES authentication (919D to "
                  "9071000002...): a tag switched to LRP mode does so (--mode lrp)");
    }
    Tag_reader reader(link, crypto::Sdm_mode::lrp);
    reader.select_application();
    ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    EXPECT_EQ(reader.card_uid(), tag_uid);
    EXPECT_TRUE(link.command_mac_ok);
    EXPECT_TRUE(link.answer_mac_ok);
    EXPECT_EQ(link.uid_seen, cat(Bytes(tag_uid.begin(), tag_uid.end()), Bytes{0x80}));
    // Another key is a refused authentication here too.
    crypto::Secret_block other;
    other[0] = 0x01;
    EXPECT_FALSE(reader.authenticate(0, other));
}

// ChangeFileSettings in Full mode and ChangeKey in the LRP session, then a
// read whose 48-digit card data the transcription decrypts: PICCRand, then
// LRICB under the meta read key's UK0 with PICCRand as counter.
TEST_F(Tag_reader_test, ConfiguresAnLrpTagWhoseReadsMirrorLrpCardData) {
    lrp_witness::Link link(state);
    lrp_witness::switch_to_lrp(link);
    Tag_reader reader(link, crypto::Sdm_mode::lrp);
    reader.select_application();
    ASSERT_TRUE(reader.authenticate(0, crypto::Secret_block{}));
    File_settings settings;
    settings.uid_mirror = settings.ctr_mirror = true;
    settings.meta_read = 0;
    settings.file_read = 0;
    settings.picc_offset = 32;
    settings.mac_input_offset = settings.mac_offset = 100;
    reader.command("switching SDM on (ChangeFileSettings)", 0x5F, std::array<std::uint8_t, 1>{2},
                   change_file_settings_data(settings), Comm_mode::full);
    EXPECT_TRUE(reader.file_settings(2).settings.sdm);
    const crypto::Secret_bytes same_key = crypto::change_key_data(0, 3, {}, {}, 7);
    reader.command("changing key 3 (ChangeKey)", 0xC4, std::array<std::uint8_t, 1>{3}, same_key,
                   Comm_mode::full);
    EXPECT_EQ(state.versions[3], 7);
    for (const std::uint8_t counter : {1, 2}) {
        const std::vector<std::uint8_t> file = reader.read_ndef_file();
        const std::string text(file.begin() + 32, file.begin() + 80);
        const Bytes picc = bytes(text);
        ASSERT_EQ(picc.size(), 24U);
        const Bytes plain = oracle::lrp::lricb_decrypt(oracle::lrp::tables(Bytes(16, 0x00)), 0,
                                                       slice(picc, 0, 8), slice(picc, 8, 16));
        EXPECT_EQ(slice(plain, 0, 11), cat(cat(Bytes{0xC7}, Bytes(tag_uid.begin(), tag_uid.end())),
                                           Bytes{counter, 0x00, 0x00}));
    }
}

TEST_F(Tag_reader_test, AnLrpReaderIsToldATagInAesModeIsOne) {
    lrp_witness::Link link(state);
    Tag_reader reader(link, crypto::Sdm_mode::lrp);
    reader.select_application();
    try {
        static_cast<void>(reader.authenticate(0, crypto::Secret_block{}));
        ADD_FAILURE() << "an LRP authentication of a tag in AES mode was taken";
    } catch (const Usage_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "authenticating with key 0 in LRP mode: the tag's answer to 9071000008... is an "
                  "AES challenge (16 bytes): the tag is in AES mode (--mode aes)");
    }
    EXPECT_FALSE(state.configuration.lrp);
}
