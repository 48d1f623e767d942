// LRP against the values published in NXP's AN12304.

#include "crypto/lrp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "oracle/lrp_transcription.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

// Returns the block that Lrp_key::eval writes through its out parameter as Bytes, so results
// compare directly with parsed vectors. x holds the input nibbles two to a byte, and uk picks the
// updated key the evaluation starts from.
Bytes eval(const crypto::Lrp_key& key, std::size_t uk, const Bytes& x, bool final) {
    crypto::Block out{};
    key.eval(uk, x, final, out);
    return to_bytes(out);
}

TEST(Lrp, PlaintextsAndUpdatedKeys) {
    crypto::Lrp_key key;
    ASSERT_FALSE(key.set_key(bytes("567826B8DA8E768432A9548DBE4AA3A0")));
    // The first and last of the sixteen plaintexts, one for each value of a nibble, so an error
    // that builds up along the chain of derivations shows at index 15.
    EXPECT_EQ(to_bytes(key.plaintext(0)), bytes("AC20D39F5341FE98DFCA21DA86BA7914"));
    EXPECT_EQ(to_bytes(key.plaintext(15)), bytes("71B444AF257A93215311D758DD333247"));
    EXPECT_EQ(to_bytes(key.updated_key(0)), bytes("163D14ED24ED935373568EC521E96CF4"));
    EXPECT_EQ(to_bytes(key.updated_key(2)), bytes("FE30AB50467E61783BFE6B5E0560160E"));
    // The nibbles 1 3 5 9 under UK2, final.
    EXPECT_EQ(eval(key, 2, bytes("1359"), true), bytes("1BA2C0C578996BC497DD181C6885A9DD"));
}

TEST(Lrp, Lricb) {
    crypto::Lrp_key key;
    ASSERT_FALSE(key.set_key(bytes("E0C4935FF0C254CD2CEF8FDDC32460CF")));
    // The second block is padding already applied, 80 and then zeros. The cipher is given whole
    // blocks, and the output is as long as the input.
    const Bytes plain = bytes(
        "012D7F1653CAF6503C6AB0C1010E8CB0"
        "80000000000000000000000000000000");
    const Bytes cipher = bytes(
        "FCBBACAA4F29182464F99DE41085266F"
        "480E863E487BAAF687B43ED1ECE0D623");
    Bytes counter = bytes("C3315DBF");
    Bytes out(plain.size());
    // The counter is passed in and out: one step per block, so C3315DBF + 2 = C3315DC1 after this
    // call.
    key.lricb_encrypt(0, counter, plain, out);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(counter, bytes("C3315DC1"));  // advanced by the two blocks

    // Encryption moved the counter on, so it must go back to its starting value, or decryption
    // would run with the wrong keystep for each block.
    counter = bytes("C3315DBF");
    key.lricb_decrypt(0, counter, cipher, out);
    EXPECT_EQ(out, plain);

    // The counter wraps modulo its length.
    Bytes wrapping = bytes("FFFF");
    // One block of zeros takes FFFF to 0000: the carry out of the top byte is dropped and the
    // counter keeps its two bytes.
    key.lricb_encrypt(0, wrapping, Bytes(16), out);
    EXPECT_EQ(wrapping, bytes("0000"));
}

TEST(Lrp, CmacLrp) {
    // Both messages are shorter than a block, the first of them empty, so both take the padded
    // last block of CMAC.
    const struct {
        const char* key;
        const char* message;
        const char* tag;
    } cases[] = {
        {"63A0169B4D9FE42C72B2784C806EAC21", "", "0E07C601970814A4176FDA633C6FC3DE"},
        {"8195088CE6C393708EBBE6C7914ECB0B", "BBD5B85772C7", "AD8595E0B49C5C0DB18E77355F5AAFF6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        crypto::Lrp_key key;
        ASSERT_FALSE(key.set_key(bytes(c.key)));
        crypto::Block tag{};
        key.cmac(bytes(c.message), tag);
        EXPECT_EQ(to_bytes(tag), bytes(c.tag));
    }
}

// A key told the first bytes of the messages it will MAC starts EvalLRP
// after them for one-block messages that begin so; every other message, and
// one-block messages that begin otherwise, are MACed from the start. Either
// way the tag is CMAC_LRP's, by the transcription over OpenSSL.
TEST(Lrp, CmacOfExpectedPrefixAgreesWithTheTranscription) {
    constexpr std::uint64_t seed = 0x5F0424;
    std::cout << "seed " << seed << '\n';
    Random random(seed);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Bytes k = random.bytes(16);
        // One to eight bytes, so the prefix always ends inside the first block.
        const Bytes prefix = random.bytes(1 + random.below(8));
        crypto::Lrp_key key;
        ASSERT_FALSE(key.set_key(k));
        key.expect_cmac_prefix(prefix);
        const oracle::lrp::Tables tables = oracle::lrp::tables(k);
        // Size 16 comes twice so that a second MAC runs on a key that has already made one. Size 5
        // can be shorter than the prefix, and 32 and 40 span several blocks, the last one whole
        // and then partial.
        for (const std::size_t size : {16U, 16U, 5U, 32U, 40U}) {
            Bytes message = random.bytes(size);
            // Even cases start each message with the prefix. Odd cases leave the 16-byte messages
            // random, to exercise the start from scratch, while the other sizes still begin with
            // the prefix. The min keeps the copy inside a 5-byte message.
            if (i % 2 == 0 || size != 16) {
                std::copy_n(prefix.begin(), std::min(prefix.size(), size), message.begin());
            }
            // The work counter belongs to the class, not to this key, so only the difference
            // across the one cmac call means anything.
            const std::size_t before = crypto::Lrp_key::work().key_schedules;
            crypto::Block tag{};
            key.cmac(message, tag);
            EXPECT_EQ(to_bytes(tag), oracle::lrp::cmac(tables, message)) << size;
            if (i % 2 == 0 && size == 16) {  // 32 steps and the final one, less the prefix's
                // A 16-byte message is 32 nibbles with one key schedule each, plus the final one.
                // Each prefix byte saves two: a prefix of 8 bytes leaves 33 - 16 = 17.
                EXPECT_EQ(crypto::Lrp_key::work().key_schedules - before, 33 - 2 * prefix.size());
            }
        }
    }
}

TEST(Lrp, KeysAreSixteenBytes) {
    crypto::Lrp_key key;
    // The sizes next to 16 on both sides, nothing at all, and 24 and 32, which AES itself would
    // take but LRP does not.
    for (const std::size_t size : {0U, 15U, 17U, 24U, 32U}) {
        const crypto::Maybe_error error = key.set_key(Bytes(size));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text,
                  "invalid LRP key size " + std::to_string(size) + " bytes, expected 16");
    }
}

// The same primitives against a plain transcription over OpenSSL's AES, on
// random keys, inputs and counters, with a fixed, printed seed.
TEST(Lrp, AgreesWithATranscriptionOverOpenSsl) {
    constexpr std::uint64_t seed = 0x1A7B0424;
    std::cout << "seed " << seed << '\n';
    Random random(seed);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Bytes k = random.bytes(16);
        crypto::Lrp_key key;
        ASSERT_FALSE(key.set_key(k));
        const oracle::lrp::Tables tables = oracle::lrp::tables(k);
        // Updated keys 0 to 3, and inputs of 0 to 16 bytes, so the empty input is in range too.
        // The final step is switched on for even cases and off for odd ones.
        const std::size_t uk = random.below(4);
        const Bytes x = random.bytes(random.below(17));
        EXPECT_EQ(eval(key, uk, x, i % 2 == 0), oracle::lrp::eval(tables, uk, x, i % 2 == 0));

        // 0 to 49 bytes: empty, partial and whole last blocks, up to four blocks.
        const Bytes message = random.bytes(random.below(50));
        crypto::Block tag{};
        key.cmac(message, tag);
        EXPECT_EQ(to_bytes(tag), oracle::lrp::cmac(tables, message)) << message.size();

        const Bytes r = random.bytes(1 + random.below(8));
        const Bytes data = random.bytes(16 * (1 + random.below(3)));
        // Encryption advances counter in place, so r keeps the starting value that the
        // transcription and the later decryption need.
        Bytes counter = r;
        Bytes out(data.size());
        key.lricb_encrypt(uk, counter, data, out);
        EXPECT_EQ(out, oracle::lrp::lricb_encrypt(tables, uk, r, data));
        counter = r;
        Bytes back(data.size());
        key.lricb_decrypt(uk, counter, out, back);
        EXPECT_EQ(back, data);
    }
}

}  // namespace
