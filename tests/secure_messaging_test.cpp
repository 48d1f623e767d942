// EV2 secure messaging against AN12196's published exchange (its Tables 14,
// 18 and 25: AuthenticateEV2First with key 0, ChangeFileSettings in
// CommMode.Full, ChangeKey), and against a transcription here over OpenSSL's
// AES and CMAC for what AN12196 does not show: both ends of the
// authentication, answers in CommMode.Full, MACs at other counters.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "crypto/secure_messaging.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

using namespace crypto;

// Copies without a bound, so hex_text must not hold more than 16 bytes; a shorter text leaves
// zeros at the end.
Block block_of(const std::string& hex_text) {
    const Bytes b = bytes(hex_text);
    Block out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// The application note prints capitals while hex gives small letters, so results are converted
// before they are compared with its text. The cast to unsigned char is needed because toupper is
// undefined for negative values.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Makes an owned copy, so fixed arrays, key blocks and MACs can all go through hex in the same
// way.
Bytes bytes_of(Byte_view view) {
    return {view.begin(), view.end()};
}

// Writes straight into the key's storage, so value may be no longer than the 16 bytes of the
// block.
void set_secret(Secret_block& key, const Bytes& value) {
    std::copy(value.begin(), value.end(), key.data());
}

const Bytes zero_key(16, 0x00);
const Block an_rnd_a = block_of("13C5DB8A5930439FC3DEF9A4C675360F");
const Block an_rnd_b = block_of("B9E2FC789B64BF237CCCAA20EC7E6E48");

// AN12196's session after AuthenticateEV2First with the factory key 0.
void an12196_session(Ev2_session& session, std::uint16_t counter) {
    set_secret(session.enc_key, bytes("1309C877509E5A215007FF0ED19CA564"));
    set_secret(session.mac_key, bytes("4C6626F5E72EA694202139295C7A7FC7"));
    session.ti = {0x9D, 0x00, 0xC4, 0xDF};
    session.counter = counter;
    session.key_no = 0;
}

// Plays both ends of the exchange with the published random numbers, so each message can be
// compared with the printed one. The order is fixed: challenge, reader's answer, tag's reply,
// reader's last step, each needing the output of the one before.
TEST(SecureMessaging, AuthenticatesAsAn12196Shows) {
    Aes_cipher key;
    // These functions return an error or nothing, so ASSERT_FALSE means that the step succeeded.
    ASSERT_FALSE(key.set_key(zero_key, Aes_direction::encrypt));
    // The tag's challenge E(K, RndB), and the reader's answer to it.
    const Block challenge = ev2_tag_challenge(key, an_rnd_b);
    EXPECT_EQ(hex(bytes_of(challenge)), "a04c124213c186f22399d33ac2a30215");
    // Carries what the reader must remember between its two steps; the first step fills it and the
    // last one checks the tag's reply against it.
    Ev2_reader_auth reader;
    std::array<std::uint8_t, 32> answer{};
    ASSERT_FALSE(ev2_reader_first_step(key, challenge, an_rnd_a, reader, answer));
    EXPECT_EQ(hex(bytes_of(answer)),
              "35c3e05a752e0144bac0de51c1f22c56b34408a23d8aea266cab947ea8e0118d");
    // The vector is the label A5 5A 00 01 00 80, the first two bytes of RndA, the next six xored
    // with the first six of RndB, then the other ten of RndB and the last eight of RndA. The first
    // xored byte is DB ^ B9 = 62.
    EXPECT_EQ(hex(bytes_of(auth_session_vector(0xA5, 0x5A, an_rnd_a, an_rnd_b))),
              "a55a0001008013c56268a548d8fbbf237cccaa20ec7e6e48c3def9a4c675360f");
    // The tag checks RndB' and answers TI || RndA' || PDcap2 || PCDcap2.
    Ev2_session tag;
    std::array<std::uint8_t, 32> reply{};
    ASSERT_FALSE(ev2_tag_answer(key, answer, an_rnd_b, {0x9D, 0x00, 0xC4, 0xDF}, 0, tag, reply));
    EXPECT_EQ(hex(bytes_of(reply)),
              "3fa64db5446d1f34cd6ea311167f5e4985b89690c04a05f17fa7ab2f08120663");
    Ev2_session session;
    ASSERT_FALSE(ev2_reader_last_step(key, reply, reader, 0, session));
    EXPECT_EQ(hex(bytes_of(session.enc_key)), "1309c877509e5a215007ff0ed19ca564");
    EXPECT_EQ(hex(bytes_of(session.mac_key)), "4c6626f5e72ea694202139295c7a7fc7");
    // The reader was never told this identifier. It comes out of the decrypted reply, so a match
    // shows that the reply was taken apart correctly.
    EXPECT_EQ(hex(bytes_of(session.ti)), "9d00c4df");
    EXPECT_EQ(hex(bytes_of(tag.enc_key)), hex(bytes_of(session.enc_key)));
    EXPECT_EQ(hex(bytes_of(tag.mac_key)), hex(bytes_of(session.mac_key)));
}

TEST(SecureMessaging, RefusesAPeerWithAnotherKey) {
    Aes_cipher key;
    Aes_cipher other;
    ASSERT_FALSE(key.set_key(zero_key, Aes_direction::encrypt));
    ASSERT_FALSE(other.set_key(Bytes(16, 0x11), Aes_direction::encrypt));
    Ev2_reader_auth reader;
    std::array<std::uint8_t, 32> answer{};
    // The tag encrypts with key and the reader decrypts with other, so the reader gets a wrong
    // RndB and sends back a wrong RndB'. The first step cannot notice this and succeeds; the tag
    // is the first that can refuse.
    ASSERT_FALSE(
        ev2_reader_first_step(other, ev2_tag_challenge(key, an_rnd_b), an_rnd_a, reader, answer));
    Ev2_session tag;
    std::array<std::uint8_t, 32> reply{};
    const Maybe_error refused = ev2_tag_answer(key, answer, an_rnd_b, {1, 2, 3, 4}, 0, tag, reply);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "the reader did not answer with RndB': it holds another key");
    // A tag answering under another key is refused by the reader.
    ASSERT_FALSE(
        ev2_reader_first_step(key, ev2_tag_challenge(key, an_rnd_b), an_rnd_a, reader, answer));
    // This exchange is correct up to the last step. Handing other to the reader there has the same
    // effect as a tag that had encrypted its reply with a different key.
    ASSERT_FALSE(ev2_tag_answer(key, answer, an_rnd_b, {1, 2, 3, 4}, 0, tag, reply));
    Ev2_session session;
    const Maybe_error wrong = ev2_reader_last_step(other, reply, reader, 0, session);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->text, "the tag did not answer with RndA': it holds another key");
    // 31 bytes with the right key: the length alone must be enough for a refusal.
    EXPECT_TRUE(ev2_reader_last_step(key, Bytes(31, 0), reader, 0, session));
}

// NonFirst: both ends against each other, and the tag's answer and the
// session keys against the transcription.
TEST(SecureMessaging, AuthenticatesNonFirstInsideASession) {
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    Random random(0x40F1);
    const Bytes key_bytes = random.bytes(16);
    Aes_cipher key;
    ASSERT_FALSE(key.set_key(key_bytes, Aes_direction::encrypt));
    const Block rnd_a = block_of(hex(random.bytes(16)));
    const Block rnd_b = block_of(hex(random.bytes(16)));
    Ev2_reader_auth reader;
    std::array<std::uint8_t, 32> answer{};
    ASSERT_FALSE(ev2_reader_first_step(key, ev2_tag_challenge(key, rnd_b), rnd_a, reader, answer));
    Ev2_session tag;
    Block reply{};
    ASSERT_FALSE(ev2_tag_answer_non_first(key, answer, rnd_b, 3, tag, reply));
    // RndA' is RndA rotated left by one byte: the first byte moves to the end. In this form the
    // tag sends back only that one block, with no transaction identifier and no capabilities.
    Bytes rotated_a(rnd_a.begin() + 1, rnd_a.end());
    rotated_a.push_back(rnd_a[0]);
    EXPECT_EQ(hex(bytes_of(reply)), hex(oracle::aes_cbc_encrypt(key_bytes, rotated_a)));
    Ev2_session session;
    // Filled in before the last step to stand for a session already in use. The step must replace
    // the keys and leave these two values alone.
    session.ti = {1, 2, 3, 4};
    session.counter = 7;
    ASSERT_FALSE(ev2_reader_last_step_non_first(key, reply, reader, 3, session));
    EXPECT_EQ(session.counter, 7);  // the transaction goes on
    EXPECT_EQ(hex(bytes_of(session.ti)), "01020304");
    const auto sv1 = auth_session_vector(0xA5, 0x5A, rnd_a, rnd_b);
    // The encryption key is the CMAC of the session vector under the authentication key. The MAC
    // key is only compared between the two ends here.
    EXPECT_EQ(hex(bytes_of(session.enc_key)),
              hex(oracle::aes_cmac(key_bytes, Bytes(sv1.begin(), sv1.end()))));
    EXPECT_EQ(hex(bytes_of(session.mac_key)), hex(bytes_of(tag.mac_key)));
    // Sixteen zero bytes have the right length but do not decrypt to the rotated RndA, so this
    // refusal comes from the content.
    EXPECT_TRUE(ev2_reader_last_step_non_first(key, Bytes(16, 0), reader, 3, session));
}

TEST(SecureMessaging, ChangeFileSettingsIsAn12196sApdu) {
    Ev2_session session;
    an12196_session(session, 1);
    const Bytes settings = bytes("4000E0C1F121200000430000430000");
    const std::vector<std::uint8_t> encrypted = ev2_encrypt_command(session, settings);
    const Bytes header{0x02};
    Sdm_mac_bytes mac;
    ev2_command_mac(session, 0x5F, header, encrypted, mac);
    // The length byte counts the header, the encrypted data and the MAC. The 15 bytes of settings
    // are padded to one block of 16, so it is 1 + 16 + 8 = 25, or 0x19.
    Bytes apdu{0x90, 0x5F, 0x00, 0x00, static_cast<std::uint8_t>(1 + encrypted.size() + 8), 0x02};
    apdu.insert(apdu.end(), encrypted.begin(), encrypted.end());
    apdu.insert(apdu.end(), mac.data(), mac.data() + mac.size());
    apdu.push_back(0x00);
    EXPECT_EQ(upper(hex(apdu)), "905F0000190261B6D97903566E84C3AE5274467E89EAD799B7C1A0EF7A0400");
    // The tag's answer: 9100 with the MAC over its return code at counter 2.
    Sdm_mac_bytes answer;
    // The session still says 1: the function counts one further by itself for an answer, and the
    // caller moves session.counter on.
    ev2_response_mac(session, 0x00, {}, answer);
    EXPECT_EQ(upper(hex(bytes_of(answer))), "57BFF87B1241E93D");
    // The tag's side of the same command: its data back.
    Secret_bytes plain;
    ASSERT_FALSE(ev2_decrypt_command(session, encrypted, plain));
    // Only the 15 original bytes come back, so the padding has been removed.
    EXPECT_EQ(hex(Bytes(plain.begin(), plain.end())), hex(settings));
}

TEST(SecureMessaging, ChangeKeyDataIsAn12196s) {
    Ev2_session session;
    an12196_session(session, 0);
    Secret_block new_key;
    Secret_block old_key;
    set_secret(new_key, bytes("F3847D627727ED3BC9C4CC050489B966"));
    // Key 2 while authenticated with key 0: the xor with the old (factory)
    // key, version 1 and the CRC32 of the new key.
    const Secret_bytes other = ev2_change_key_data(session, 2, new_key, old_key, 0x01);
    EXPECT_EQ(upper(hex(Bytes(other.begin(), other.end()))),
              "F3847D627727ED3BC9C4CC050489B96601789DFADC");
    // Key 0 itself: the new key and its version, nothing else.
    const Secret_bytes own = ev2_change_key_data(session, 0, new_key, old_key, 0x01);
    EXPECT_EQ(upper(hex(Bytes(own.begin(), own.end()))), "F3847D627727ED3BC9C4CC050489B96601");
    // Against an old key that is not zero: the xor, byte for byte.
    set_secret(old_key, Bytes(16, 0xFF));
    const Secret_bytes xored = ev2_change_key_data(session, 3, new_key, old_key, 0x02);
    EXPECT_EQ(upper(hex(Bytes(xored.begin(), xored.begin() + 16))),
              "0C7B829D88D812C4363B33FAFB764699");
}

// The transcription: MACs and Full mode as the data sheet states them,
// over OpenSSL.
Bytes oracle_command_mac(const Bytes& mac_key, std::uint8_t command, std::uint16_t counter,
                         const Bytes& ti, const Bytes& header, const Bytes& data) {
    // The counter goes in with its low byte first, so 0x0102 becomes 02 01. For an answer the same
    // function is called with the return code in place of the command, the next counter and no
    // header.
    Bytes input{command, static_cast<std::uint8_t>(counter),
                static_cast<std::uint8_t>(counter >> 8)};
    input.insert(input.end(), ti.begin(), ti.end());
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), data.begin(), data.end());
    return oracle::odd_bytes(oracle::aes_cmac(mac_key, input));
}

Bytes oracle_full(const Bytes& enc_key, std::uint8_t first, std::uint8_t second,
                  std::uint16_t counter, const Bytes& ti, Bytes plain) {
    // The IV is itself encrypted: two direction bytes, four of ti and two of the counter make 8
    // bytes, filled with zeros to one block.
    Bytes iv_input{first, second};
    iv_input.insert(iv_input.end(), ti.begin(), ti.end());
    iv_input.push_back(static_cast<std::uint8_t>(counter));
    iv_input.push_back(static_cast<std::uint8_t>(counter >> 8));
    iv_input.resize(16, 0x00);
    const Bytes iv = oracle::aes_cbc_encrypt(enc_key, iv_input);
    // The 80 is added even when the data already fills its blocks, so that it can always be found
    // again. 15 bytes become 16, but 16 become 17 and are then rounded up to 32.
    plain.push_back(0x80);
    plain.resize((plain.size() + 15) / 16 * 16, 0x00);
    return oracle::aes_cbc_encrypt(enc_key, iv, plain);
}

TEST(SecureMessaging, BothDirectionsAgreeWithTheTranscription) {
    Random random(0x5EC0);
    // Each round draws new keys, counter and lengths. Data of 0 to 69 bytes covers anything from
    // nothing to several blocks, with and without a partly filled last one.
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        Ev2_session session;
        const Bytes enc_key = random.bytes(16);
        const Bytes mac_key = random.bytes(16);
        set_secret(session.enc_key, enc_key);
        set_secret(session.mac_key, mac_key);
        const Bytes ti = random.bytes(4);
        std::copy(ti.begin(), ti.end(), session.ti.begin());
        session.counter = static_cast<std::uint16_t>(random.below(65536));
        const Bytes header = random.bytes(random.below(8));
        const Bytes data = random.bytes(random.below(70));
        const auto command = static_cast<std::uint8_t>(random.below(256));

        Sdm_mac_bytes mac;
        ev2_command_mac(session, command, header, data, mac);
        EXPECT_EQ(hex(bytes_of(mac)),
                  hex(oracle_command_mac(mac_key, command, session.counter, ti, header, data)));
        // The cast makes the counter wrap from 65535 to 0, and the session functions have to do
        // the same.
        const auto next = static_cast<std::uint16_t>(session.counter + 1);
        ev2_response_mac(session, 0x00, data, mac);
        EXPECT_EQ(hex(bytes_of(mac)), hex(oracle_command_mac(mac_key, 0x00, next, ti, {}, data)));

        const std::vector<std::uint8_t> command_data = ev2_encrypt_command(session, data);
        EXPECT_EQ(hex(Bytes(command_data.begin(), command_data.end())),
                  hex(oracle_full(enc_key, 0xA5, 0x5A, session.counter, ti, data)));
        // An answer swaps the direction bytes to 5A A5 and uses the next counter, so it never
        // shares an IV with its command. The transcription encrypts and the code decrypts first,
        // then the code encrypts the same data and must give identical bytes.
        const Bytes answer = oracle_full(enc_key, 0x5A, 0xA5, next, ti, data);
        Secret_bytes plain;
        ASSERT_FALSE(ev2_decrypt_response(session, answer, plain));
        EXPECT_EQ(hex(Bytes(plain.begin(), plain.end())), hex(data));
        const std::vector<std::uint8_t> response = ev2_encrypt_response(session, data);
        EXPECT_EQ(hex(Bytes(response.begin(), response.end())), hex(answer));
    }
}

TEST(SecureMessaging, RefusesDataThatIsNotPaddedBlocks) {
    Ev2_session session;
    an12196_session(session, 3);
    Secret_bytes plain;
    const Maybe_error short_data = ev2_decrypt_response(session, Bytes(15, 0), plain);
    ASSERT_TRUE(short_data);
    EXPECT_EQ(short_data->text, "the encrypted data is not whole 16-byte blocks");
    // A block whose padding is not 80 00 ...: one encrypted with no padding.
    const Bytes ti(session.ti.begin(), session.ti.end());
    Bytes unpadded =
        oracle_full(bytes("1309C877509E5A215007FF0ED19CA564"), 0x5A, 0xA5, 4, ti, Bytes(15, 0x41));
    unpadded[15] ^= 0x80;  // the last byte was the 80 of the padding
    const Maybe_error bad = ev2_decrypt_response(session, unpadded, plain);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->text, "the decrypted data is not padded 80 00 ...");
    EXPECT_TRUE(plain.empty());
}

// The padding is looked for in the last block only: a last block of zeros is
// no padding, even after a block that ends in 80.
TEST(SecureMessaging, RefusesALastBlockOfZeros) {
    Ev2_session session;
    an12196_session(session, 3);
    const Bytes enc_key = bytes("1309C877509E5A215007FF0ED19CA564");
    // The answer's IV at counter 4, and the blocks encrypted as they are.
    Bytes iv_input{0x5A, 0xA5};
    iv_input.insert(iv_input.end(), session.ti.begin(), session.ti.end());
    iv_input.push_back(0x04);
    iv_input.resize(16, 0x00);
    const Bytes iv = oracle::aes_cbc_encrypt(enc_key, iv_input);
    Bytes after_80(15, 0x41);
    after_80.push_back(0x80);
    after_80.resize(32, 0x00);
    for (const Bytes& blocks : {after_80, Bytes(16, 0x00)}) {
        SCOPED_TRACE(hex(blocks));
        Secret_bytes plain;
        const Maybe_error refused =
            ev2_decrypt_response(session, oracle::aes_cbc_encrypt(enc_key, iv, blocks), plain);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, "the decrypted data is not padded 80 00 ...");
        EXPECT_TRUE(plain.empty());
    }
}

}  // namespace
