// The AES side of SDM in the card cryptography, against NXP's published
// values (AN12196) and the card data layout of the NTAG 424 DNA data sheet.

#include <gtest/gtest.h>
#include <nettle/cmac.h>

#include "crypto/aes_read.hpp"
#include "crypto/card_data.hpp"
#include "crypto/diversify.hpp"
#include "crypto/file_data.hpp"
#include "crypto/read_flow.hpp"
#include "crypto/session_keys.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

using crypto::Card_data;
using crypto::Mirror;

// Parses a hex vector into the fixed-size array the card functions take. A vector of the wrong
// length is reported by the expectation, and the min keeps the copy inside both buffers, leaving
// missing bytes zero.
template <std::size_t N>
std::array<std::uint8_t, N> array(std::string_view text) {
    const Bytes b = bytes(text);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

TEST(CardData, ParsesTheThreeLayoutsAndNothingElse) {
    // The first byte says what follows: 0x80 marks a UID, 0x40 a counter, and the low digit 7 is
    // the UID's length. So C7 has both, 87 only the UID and 40 only the counter. The bytes after
    // the values are padding, and the parser must not object to their content.
    const struct {
        const char* plain;
        bool uid, counter;
    } layouts[] = {
        {"C704DE5F1EACC0403D0000DA5CF60941", true, true},
        {"8704DE5F1EACC040AABBCCDDEEFF0011", true, false},
        {"403D0000AABBCCDDEEFF001122334455", false, true},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.plain);
        const auto card = crypto::card_data_parse(array<16>(layout.plain));
        ASSERT_TRUE(card);
        EXPECT_EQ(card->mirror.uid, layout.uid);
        EXPECT_EQ(card->mirror.counter, layout.counter);
        if (layout.uid) {
            EXPECT_EQ(to_bytes(card->uid), bytes("04DE5F1EACC040"));
        }
        if (layout.counter) {
            // The counter is stored low byte first: 3D 00 00 is 0x3D = 61.
            EXPECT_EQ(crypto::counter_value(card->counter), 61U);
        }
    }
    // Near misses of the three valid tags: a wrong UID length (C6, C8), a length without the UID
    // bit (47, 07), the UID bit without a length (80), and valid tags with extra bits set (D7,
    // F7). The thirty zeros fill each up to 16 bytes, so only the tag can be the reason for the
    // refusal.
    for (const char* bad : {"00", "C6", "C8", "47", "07", "80", "F7", "D7"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(crypto::card_data_parse(array<16>(std::string(bad) + std::string(30, '0'))));
    }
}

TEST(CardData, BuildsWhatItParses) {
    const crypto::Uid uid = array<7>("04DE5F1EACC040");
    const crypto::Counter_bytes counter = crypto::counter_from_value(61);
    // The UID and counter are passed in each call, but the two flags decide which are written. In
    // the second call the counter is given and must not appear.
    EXPECT_EQ(to_bytes(crypto::card_data_build({{true, true}, uid, counter}, bytes("DA5CF60941"))),
              bytes("C704DE5F1EACC0403D0000DA5CF60941"));
    EXPECT_EQ(
        to_bytes(crypto::card_data_build({{true, false}, uid, counter}, bytes("0102030405060708"))),
        bytes("8704DE5F1EACC0400102030405060708"));
    EXPECT_EQ(to_bytes(crypto::card_data_build({{false, true}, uid, counter},
                                               bytes("0102030405060708090A0B0C"))),
              bytes("403D00000102030405060708090A0B0C"));
    // The padding fills the tag byte and the values up to 16: 1 + 7 + 3 + 5, 1 + 7 + 8 and 1 + 3 +
    // 12. These are the lengths of the padding passed above.
    EXPECT_EQ(crypto::card_data_padding_size({true, true}), 5U);
    EXPECT_EQ(crypto::card_data_padding_size({true, false}), 8U);
    EXPECT_EQ(crypto::card_data_padding_size({false, true}), 12U);
    // The largest value three bytes can hold survives the round trip, and the unequal bytes of
    // 0x030201 below fix the order, low byte first.
    EXPECT_EQ(crypto::counter_value(crypto::counter_from_value(0xFFFFFF)), 0xFFFFFFU);
    EXPECT_EQ(to_bytes(crypto::counter_from_value(0x030201)), bytes("010203"));
}

TEST(SessionVectors, HoldWhatTheReadMirrorsZeroPadded) {
    const crypto::Uid uid = array<7>("04C767F2066180");
    const crypto::Counter_bytes counter = array<3>("010000");
    // Six fixed bytes, then the values with no gap, then zeros up to 16. Without a UID the counter
    // moves up to the seventh byte instead of staying where it stands after a UID. The two vectors
    // differ only in their first two bytes, C3 3C for encryption and 3C C3 for the MAC, which is
    // what keeps the two session keys apart.
    const struct {
        crypto::Mirrored_values values;
        const char* sv1 = nullptr;
        const char* sv2 = nullptr;
    } cases[] = {
        {{uid, counter}, "C33C0001008004C767F2066180010000", "3CC30001008004C767F2066180010000"},
        {{uid, {}}, "C33C0001008004C767F2066180000000", "3CC30001008004C767F2066180000000"},
        {{{}, counter}, "C33C0001008001000000000000000000", "3CC30001008001000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sv1);
        EXPECT_EQ(to_bytes(session_vector(crypto::Session_purpose::encryption, c.values)),
                  bytes(c.sv1));
        EXPECT_EQ(to_bytes(session_vector(crypto::Session_purpose::mac, c.values)), bytes(c.sv2));
    }
}

// AN12196: file read key 5ACE7E50..., UID 04C767F2066180, counter 010000.
TEST(SessionKeys, An12196) {
    crypto::Aes_read_keys keys;
    ASSERT_FALSE(keys.set_file_key(bytes("5ACE7E50AB65D5D51FD5BF5A16B8205B")));
    crypto::Aes_session_keys session;
    // Needs only the file key: no meta key is set here, since the UID and counter are given in the
    // clear.
    crypto::aes_derive_session_keys(keys, {array<7>("04C767F2066180"), array<3>("010000")},
                                    session);
    EXPECT_EQ(to_bytes(session.enc.span()), bytes("66DA61797E23DECA5D8ECA13BBADF7A9"));
    EXPECT_EQ(to_bytes(session.mac.span()), bytes("3A3E8110E05311F7A3FCF0D969BF2B48"));
}

// AN12196's read with encrypted file data, all keys zero: UID 04958CAA5C5E80,
// counter 1.
TEST(FileData, An12196) {
    crypto::Aes_read_keys keys;
    ASSERT_FALSE(keys.set_file_key(bytes("00000000000000000000000000000000")));
    const crypto::Counter_bytes counter = array<3>("010000");
    crypto::Aes_session_keys session;
    crypto::aes_derive_session_keys(keys, {array<7>("04958CAA5C5E80"), counter}, session);
    EXPECT_EQ(to_bytes(session.enc.span()), bytes("8097D73344D53F963B09E23E03B62336"));

    // Two ciphers under the same session key, because the IV comes from encrypting with it even
    // when the data is being decrypted, and AES has a separate key schedule for each direction.
    crypto::Aes_cipher enc;
    enc.set_key(session.enc, crypto::Aes_direction::encrypt);
    crypto::Aes_cipher dec;
    dec.set_key(session.enc, crypto::Aes_direction::decrypt);
    // The IV depends on the counter, so it is pinned on its own: a wrong one would otherwise show
    // only as garbled first-block plaintext.
    EXPECT_EQ(to_bytes(crypto::aes_file_data_iv(enc, counter)),
              bytes("7B3F3CFC39D3B7FF5868636E38AF7C3A"));

    const Bytes encrypted = bytes("94592FDE69FA06E8E3B6CA686A22842B");
    const Bytes plain = bytes("78787878787878787878787878787878");
    const crypto::File_data decrypted = crypto::aes_decrypt_file_data(enc, dec, counter, encrypted);
    ASSERT_FALSE(decrypted.error);
    EXPECT_EQ(decrypted.bytes, plain);
    // Encrypting needs just the one cipher, and gives back the published bytes with no padding
    // added: 16 bytes in, 16 bytes out.
    const crypto::File_data again = crypto::aes_encrypt_file_data(enc, counter, plain);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(again.bytes, encrypted);

    // Zero is a multiple of 16 but is refused as well. 15 and 17 are the sizes on either side of
    // one block.
    for (const std::size_t size : {0U, 15U, 17U}) {
        const crypto::File_data bad = crypto::aes_decrypt_file_data(enc, dec, counter, Bytes(size));
        ASSERT_TRUE(bad.error);
        EXPECT_EQ(bad.error->text, "invalid file data size " + std::to_string(size) +
                                       " bytes, expected a non-zero multiple of 16");
    }
}

TEST(VerifyRead, SaysWhyAReadCannotBeChecked) {
    const Bytes zero(16);
    // Holds no meta key, so the encrypted card data of the read cannot be opened and there is no
    // UID or counter to derive session keys from. The answer must name that cause instead of
    // calling the MAC wrong.
    crypto::Read_keys file_only(crypto::Sdm_mode::aes);
    ASSERT_FALSE(file_only.set_file_key(zero));
    crypto::Sdm_read read;
    const Bytes picc = bytes("EF963FF7828658A599F3041510671E88");
    read.picc = crypto::Byte_view(picc);
    const Bytes mac = bytes("94EED9EE65337086");
    read.mac = mac;
    EXPECT_EQ(crypto::verify_read(file_only, read).problem, crypto::Read_problem::no_meta_key);

    crypto::Read_keys both(crypto::Sdm_mode::aes);
    ASSERT_FALSE(both.set_meta_key(zero));
    ASSERT_FALSE(both.set_file_key(zero));
    EXPECT_TRUE(crypto::verify_read(both, read).valid());
    // The card data decrypts to counter 61, so a plain 62 contradicts it. The MAC has not changed
    // and was valid just above, which shows that the mismatch alone is enough to fail the read.
    read.plain.counter = crypto::counter_from_value(62);
    const crypto::Read_check check = crypto::verify_read(both, read);
    EXPECT_EQ(check.problem, crypto::Read_problem::counter_differs);
    EXPECT_FALSE(check.valid());
    read.plain.counter = crypto::counter_from_value(61);  // agreeing plain values are fine
    EXPECT_TRUE(crypto::verify_read(both, read).valid());
}

// The check of a read of card data and a MAC alone, in one go: NXP's
// published read, then reads of every card data layout and MAC input made
// with OpenSSL, each also with its MAC and its card data broken.
TEST(CardRead, ChecksWhatTheTagMade) {
    crypto::Aes_read_keys zero;
    // The meta key is set for decryption, as the check opens the card data with it. The file key
    // takes no direction, because it serves only to derive session keys.
    ASSERT_FALSE(zero.set_meta_key(Bytes(16), crypto::Aes_direction::decrypt));
    ASSERT_FALSE(zero.set_file_key(Bytes(16)));
    const auto nxp_picc = array<16>("EF963FF7828658A599F3041510671E88");
    const crypto::Card_read nxp =
        crypto::aes_check_card_read(zero, nxp_picc, "", array<8>("94EED9EE65337086"));
    EXPECT_EQ(nxp.picc_tag, 0xC7);
    EXPECT_TRUE(nxp.tag_valid);
    ASSERT_TRUE(nxp.values.uid && nxp.values.counter);
    EXPECT_EQ(to_bytes(*nxp.values.uid), bytes("04DE5F1EACC040"));
    EXPECT_EQ(to_bytes(*nxp.values.counter), bytes("3D0000"));
    EXPECT_TRUE(nxp.mac_valid);
    // The last byte is 87 instead of 86, a single bit off, and only the MAC verdict is looked at.
    EXPECT_FALSE(
        crypto::aes_check_card_read(zero, nxp_picc, "", array<8>("94EED9EE65337087")).mac_valid);

    Random random(0x424C);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Bytes meta_key = random.key();
        const Bytes file_key = random.key();
        crypto::Aes_read_keys keys;
        ASSERT_FALSE(keys.set_meta_key(meta_key, crypto::Aes_direction::decrypt));
        ASSERT_FALSE(keys.set_file_key(file_key));
        // The tag byte, then the mirrored values, then padding: 16 bytes.
        const std::uint8_t tags[] = {0xC7, 0x87, 0x40};
        // One of the three valid layouts at random. An absent value is left as empty Bytes, which
        // the session vector below and the has_value checks both treat as not mirrored.
        const std::uint8_t tag = tags[random.below(3)];
        const Bytes uid = (tag & 0x80) != 0 ? random.bytes(7) : Bytes{};
        const Bytes ctr = (tag & 0x40) != 0 ? random.bytes(3) : Bytes{};
        Bytes plain{tag};
        plain.insert(plain.end(), uid.begin(), uid.end());
        plain.insert(plain.end(), ctr.begin(), ctr.end());
        // The padding is random, not zero, so a check that depended on its content would fail
        // here. It is 5, 8 or 12 bytes long, depending on the tag.
        const Bytes padding = random.bytes(16 - plain.size());
        plain.insert(plain.end(), padding.begin(), padding.end());
        const Bytes picc = oracle::aes_cbc_encrypt(meta_key, plain);
        const Bytes input_bytes = random.bytes(random.below(40));
        std::string mac_input;
        for (const std::uint8_t b : input_bytes) {
            // Maps each byte into printable ASCII, 0x20 to 0x7E, as the remainder is at most 94.
            // For example, 0xFF gives 255 % 95 = 65, and 0x20 + 65 = 0x61, the letter 'a'.
            mac_input += static_cast<char>(0x20 + b % 0x5F);
        }
        // The MAC session key is the CMAC of the 3C C3 vector under the file key, built here with
        // OpenSSL alone so that an error in our derivation cannot cancel itself out.
        const Bytes session =
            oracle::aes_cmac(file_key, oracle::sdm_session_vector(0x3C, 0xC3, uid, ctr));
        // The card sends half of the CMAC: odd_bytes reduces its 16 bytes to the 8 that the spans
        // below take.
        Bytes mac =
            oracle::odd_bytes(oracle::aes_cmac(session, Bytes(mac_input.begin(), mac_input.end())));

        crypto::Card_read read =
            crypto::aes_check_card_read(keys, std::span<const std::uint8_t, 16>(picc.data(), 16),
                                        mac_input, std::span<const std::uint8_t, 8>(mac.data(), 8));
        EXPECT_EQ(read.picc_tag, tag);
        ASSERT_TRUE(read.tag_valid);
        ASSERT_EQ(read.values.uid.has_value(), !uid.empty());
        ASSERT_EQ(read.values.counter.has_value(), !ctr.empty());
        if (!uid.empty()) {
            EXPECT_EQ(to_bytes(*read.values.uid), uid);
        }
        if (!ctr.empty()) {
            EXPECT_EQ(to_bytes(*read.values.counter), ctr);
        }
        EXPECT_TRUE(read.mac_valid) << hex(meta_key) << ' ' << hex(file_key) << ' ' << hex(picc);

        // Changes mac in place, so it stays broken for the rest of this case. The read below
        // therefore looks at the tag only, not at the MAC verdict.
        random.flip_one_bit(mac);
        EXPECT_FALSE(
            crypto::aes_check_card_read(keys, std::span<const std::uint8_t, 16>(picc.data(), 16),
                                        mac_input, std::span<const std::uint8_t, 8>(mac.data(), 8))
                .mac_valid);

        // Card data under another key: whatever its first byte, it is the
        // tag, and only the three tags the layout has give values.
        const Bytes other = random.bytes(16);
        read =
            crypto::aes_check_card_read(keys, std::span<const std::uint8_t, 16>(other.data(), 16),
                                        mac_input, std::span<const std::uint8_t, 8>(mac.data(), 8));
        // The first decrypted byte comes from OpenSSL. It must be reported as picc_tag even when
        // it is no valid tag, and tag_valid must agree with the list of three. A random block hits
        // one of them about 3 times in 256, so nearly all cases here take the refusing path.
        const std::uint8_t other_tag = oracle::aes_cbc_decrypt(meta_key, other)[0];
        EXPECT_EQ(read.picc_tag, other_tag);
        EXPECT_EQ(read.tag_valid, other_tag == 0xC7 || other_tag == 0x87 || other_tag == 0x40);
    }
}

// AN10922's AES-128 example: M is the UID, an application identifier and a
// system identifier, 17 bytes, so D is padded and takes K2.
TEST(Diversification, An10922) {
    const Bytes master = bytes("00112233445566778899AABBCCDDEEFF");
    crypto::Aes_cipher cipher;
    ASSERT_FALSE(cipher.set_key(master, crypto::Aes_direction::encrypt));
    // Nettle derives the two CMAC subkeys through the context and function of our own cipher, so
    // the published K1 and K2 also show that the two fit together.
    cmac128_key subkeys{};
    cmac128_set_key(&subkeys, cipher.context(), cipher.function());
    EXPECT_EQ(Bytes(subkeys.K1.b, subkeys.K1.b + 16), bytes("FBC9F75C9413C041DFEE452D3F0706D1"));
    EXPECT_EQ(Bytes(subkeys.K2.b, subkeys.K2.b + 16), bytes("F793EEB928278083BFDC8A5A7E0E0D25"));

    crypto::Secret_bytes key;
    ASSERT_FALSE(
        crypto::an10922_diversify(master, bytes("04782E21801D803042F54E585020416275"), key));
    EXPECT_EQ(Bytes(key.begin(), key.end()), bytes("A8DD63A3B89D54B37CA802473FDA9175"));
}

// AN10922's examples for AES-192 (section 2.3) and AES-256 (2.4), with the same
// input M (UID 04782E21801D80, AID 3042F5, "NXP Abu"): the key is the master's size.
TEST(Diversification, An10922ExamplesForAes192And256) {
    const Bytes m = bytes("04782E21801D803042F54E585020416275");
    const struct {
        const char* master;
        const char* key;
    } examples[] = {
        {"00112233445566778899AABBCCDDEEFF0102030405060708",
         "CE39C8E1CD82D9A7BEDBE9D74AF59B23176755EE7586E12C"},
        {"00112233445566778899AABBCCDDEEFF0102030405060708090A0B0C0D0E0F00",
         "4FC6EEC820B4C54314990B8611662DB695E7880982C0001E6067488346100AED"},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.master);
        crypto::Secret_bytes key;
        ASSERT_FALSE(crypto::an10922_diversify(bytes(example.master), m, key));
        // The vectors compare by length as well as by content, so a 16-byte key from a longer
        // master would fail: the results must be 24 and 32 bytes.
        EXPECT_EQ(Bytes(key.begin(), key.end()), bytes(example.key));
    }
}

// The sdm-backend scheme's published key 1 of UID 010203040506AB, and its
// meta key against a plain HMAC-SHA256 from OpenSSL; the all-zero master of
// its demonstration mode gives zero keys.
TEST(Diversification, SdmBackendScheme) {
    const Bytes master = bytes("C9EB67DF090AFF47C3B19A2516680B9D");
    const crypto::Uid uid{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAB};
    crypto::Secret_block key;
    ASSERT_FALSE(crypto::sdm_backend_tag_key(master, 1, uid, key));
    EXPECT_EQ(to_bytes(key.span()), bytes("F18CDD9389D47AE7AB381E80E5AB6FE3"));

    ASSERT_FALSE(crypto::sdm_backend_meta_key(master, key));
    // The label goes into the HMAC without a terminating zero, as the iterators stop at the end of
    // the string.
    const std::string label = "PICCDataKey";
    Bytes expected = oracle::hmac_sha256(master, Bytes(label.begin(), label.end()));
    // HMAC-SHA256 gives 32 bytes and the key is the first 16 of them.
    expected.resize(16);
    EXPECT_EQ(to_bytes(key.span()), expected);

    const Bytes zero(16);
    ASSERT_FALSE(crypto::sdm_backend_tag_key(zero, 2, uid, key));
    EXPECT_EQ(to_bytes(key.span()), zero);
    ASSERT_FALSE(crypto::sdm_backend_meta_key(zero, key));
    EXPECT_EQ(to_bytes(key.span()), zero);
    // 24 bytes would do for an AES key, but this scheme takes only 16 or 32, and the message has
    // to say so.
    EXPECT_EQ(crypto::sdm_backend_meta_key(Bytes(24), key)->text,
              "invalid sdm-backend master key size 24 bytes, expected 16 or 32");
}

// sdm-backend's older scheme against OpenSSL's PBKDF2-HMAC-SHA512: a tag's
// key N over "key" || UID || N, the key of every tag over "key_no_uid" || N,
// for 16- and 32-byte masters; the all-zero master gives zero keys.
TEST(Diversification, SdmBackendLegacyScheme) {
    const crypto::Uid uid{0x04, 0xDE, 0x5F, 0x1E, 0xAC, 0xC0, 0x40};
    // Builds the salt independently of the tested code. The number is appended as one raw byte,
    // not as a digit: 1 is the byte 0x01, and 0 is a zero byte that still counts, since the string
    // carries its length. A null tag leaves the UID out.
    const auto salt = [](std::string_view label, const crypto::Uid* tag, std::uint8_t number) {
        std::string text(label);
        if (tag != nullptr) {
            text.append(tag->begin(), tag->end());
        }
        text += static_cast<char>(number);
        return Bytes(text.begin(), text.end());
    };
    for (const char* master_hex :
         {"C9EB67DF090AFF47C3B19A2516680B9D",
          "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"}) {
        SCOPED_TRACE(master_hex);
        const Bytes master = bytes(master_hex);
        // Key number 0 is included because its salt ends in a zero byte, which would get lost if
        // the salt were handled as a C string.
        for (const std::uint8_t number : {0, 1, 2, 4}) {
            crypto::Secret_block key;
            ASSERT_FALSE(crypto::sdm_backend_legacy_key(master, number, &uid, key));
            EXPECT_EQ(to_bytes(key.span()),
                      oracle::pbkdf2_hmac_sha512(master, salt("key", &uid, number), 5000, 16));
            // A null UID selects the key shared by every tag, which uses the other label, so the
            // same number must give a different salt and key.
            ASSERT_FALSE(crypto::sdm_backend_legacy_key(master, number, nullptr, key));
            EXPECT_EQ(
                to_bytes(key.span()),
                oracle::pbkdf2_hmac_sha512(master, salt("key_no_uid", nullptr, number), 5000, 16));
        }
    }
    const Bytes zero(16);
    crypto::Secret_block key;
    // Makes the buffer non-zero first, so the zeros expected below must have been written by the
    // call and cannot be left over from initialisation.
    key[0] = 1;
    ASSERT_FALSE(crypto::sdm_backend_legacy_key(zero, 2, &uid, key));
    EXPECT_EQ(to_bytes(key.span()), zero);
    EXPECT_EQ(crypto::sdm_backend_legacy_key(Bytes(20), 1, nullptr, key)->text,
              "invalid sdm-backend master key size 20 bytes, expected 16 or 32");
}

// Against OpenSSL's CMAC where the construction equals it (D of 17 to 32
// bytes), and apart from it where D is a block or less.
TEST(Diversification, EqualsCmacOnlyFromSeventeenBytesOfD) {
    const Bytes master = bytes("00112233445566778899AABBCCDDEEFF");
    // Covers each input length that is accepted, 1 to 31, so D runs from 2 to 32 bytes.
    for (std::size_t m_size = 1; m_size <= 31; ++m_size) {
        SCOPED_TRACE(m_size);
        Bytes m(m_size);
        for (std::size_t i = 0; i < m_size; ++i) {
            m[i] = static_cast<std::uint8_t>(0x30 + i);
        }
        // D is one byte longer than M. With M of 15 bytes, D is exactly one block and the key must
        // differ from the CMAC; with 16, D is 17 bytes and they must be equal. The construction
        // pads a short D to two blocks, where CMAC would process just one.
        Bytes d{0x01};
        d.insert(d.end(), m.begin(), m.end());
        crypto::Secret_bytes key;
        ASSERT_FALSE(crypto::an10922_diversify(master, m, key));
        EXPECT_EQ(Bytes(key.begin(), key.end()) == oracle::aes_cmac(master, d), d.size() >= 17);
    }
    crypto::Secret_bytes key;
    // The lengths just outside the accepted range on both sides. 32 is refused because D would
    // reach 33 bytes and no longer fit in two blocks.
    EXPECT_EQ(crypto::an10922_diversify(master, Bytes{}, key)->text,
              "invalid diversification input size 0 bytes, expected 1 to 31");
    EXPECT_EQ(crypto::an10922_diversify(master, Bytes(32), key)->text,
              "invalid diversification input size 32 bytes, expected 1 to 31");
    // The 7-byte input is in range, so the size of the master key is the only thing to object to.
    EXPECT_EQ(crypto::an10922_diversify(Bytes(20), Bytes(7), key)->text,
              "invalid AN10922 master key size 20 bytes, expected 16, 24 or 32 (AES-128, AES-192, "
              "AES-256)");
}

}  // namespace
