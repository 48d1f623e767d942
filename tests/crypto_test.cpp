#include "crypto/aes_decrypt_cmac.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/full_cmac.hpp"
#include "tests/test_bytes.hpp"

namespace {

using crypto::Aes_cmac;
using crypto::Aes_decrypt;

// NIST SP 800-38A keys, also used by SP 800-38B's CMAC examples.
constexpr const char* key128 = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* key192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
constexpr const char* key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr const char* zero_key = "00000000000000000000000000000000";

// NXP's worked SDM example (all-zero keys).
constexpr const char* nxp_p = "EF963FF7828658A599F3041510671E88";
constexpr const char* nxp_c = "94EED9EE65337086";
constexpr const char* nxp_dec_p = "C704DE5F1EACC0403D0000DA5CF60941";
constexpr const char* nxp_sv2 = "3CC30001008004DE5F1EACC0403D0000";
constexpr const char* nxp_ks = "3FB5F6E3A807A03D5E3570ACE393776F";
constexpr const char* nxp_cm = "E194C7EE12D9F7EE8A65C8331B704386";

// SP 800-38A F.2.2, F.2.4, F.2.6 (CBC decryption). Aes_decrypt uses a zero IV
// on a single block, so its output is the block decryption, which the CBC
// chain then XORs with the previous ciphertext block (or the IV).
struct Cbc_case {
    const char* key;
    const char* previous;  // IV for the first block
    const char* ciphertext;
    const char* plaintext;
};

constexpr const char* sp800_38a_iv = "000102030405060708090a0b0c0d0e0f";

const Cbc_case cbc_cases[] = {
    {key128, sp800_38a_iv, "7649abac8119b246cee98e9b12e9197d", "6bc1bee22e409f96e93d7e117393172a"},
    {key128, "7649abac8119b246cee98e9b12e9197d", "5086cb9b507219ee95db113a917678b2",
     "ae2d8a571e03ac9c9eb76fac45af8e51"},
    {key128, "5086cb9b507219ee95db113a917678b2", "73bed6b8e3c1743b7116e69e22229516",
     "30c81c46a35ce411e5fbc1191a0a52ef"},
    {key128, "73bed6b8e3c1743b7116e69e22229516", "3ff1caa1681fac09120eca307586e1a7",
     "f69f2445df4f9b17ad2b417be66c3710"},
    {key192, sp800_38a_iv, "4f021db243bc633d7178183a9fa071e8", "6bc1bee22e409f96e93d7e117393172a"},
    {key192, "4f021db243bc633d7178183a9fa071e8", "b4d9ada9ad7dedf4e5e738763f69145a",
     "ae2d8a571e03ac9c9eb76fac45af8e51"},
    {key192, "b4d9ada9ad7dedf4e5e738763f69145a", "571b242012fb7ae07fa9baac3df102e0",
     "30c81c46a35ce411e5fbc1191a0a52ef"},
    {key192, "571b242012fb7ae07fa9baac3df102e0", "08b0e27988598881d920a9e64f5615cd",
     "f69f2445df4f9b17ad2b417be66c3710"},
    {key256, sp800_38a_iv, "f58c4c04d6e5f1ba779eabfb5f7bfbd6", "6bc1bee22e409f96e93d7e117393172a"},
    {key256, "f58c4c04d6e5f1ba779eabfb5f7bfbd6", "9cfc4e967edb808d679f777bc6702c7d",
     "ae2d8a571e03ac9c9eb76fac45af8e51"},
    {key256, "9cfc4e967edb808d679f777bc6702c7d", "39f23369a9d9bacfa530e26304231461",
     "30c81c46a35ce411e5fbc1191a0a52ef"},
    {key256, "39f23369a9d9bacfa530e26304231461", "b2eb05e2c39be9fcda6c19078c6a9d1b",
     "f69f2445df4f9b17ad2b417be66c3710"},
};

TEST(AesDecrypt, MatchesSp800_38aCbcVectors) {
    for (const Cbc_case& c : cbc_cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.ciphertext);
        const crypto::Decrypted result = Aes_decrypt(bytes(c.key), bytes(c.ciphertext));
        ASSERT_FALSE(result.error) << result.error->text;
        Bytes chained = to_bytes(result.dec_p);
        const Bytes previous = bytes(c.previous);
        for (std::size_t i = 0; i < chained.size(); ++i) {
            chained[i] ^= previous[i];
        }
        EXPECT_EQ(chained, bytes(c.plaintext));
    }
}

// Card data encrypted under each key size (AES-ECB of the NXP example's PICC
// data, which equals CBC under a zero IV), computed with OpenSSL.
TEST(AesDecrypt, RecoversPiccDataForEveryKeySize) {
    const struct {
        const char* key;
        const char* p;
    } cases[] = {
        {zero_key, nxp_p},
        {key192, "4ab5729c8527b909ebb2ab72c70b3500"},
        {key256, "a5852ab4060a53d8ed2e8c85f8d5caaf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const crypto::Decrypted result = Aes_decrypt(bytes(c.key), bytes(c.p));
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(to_bytes(result.dec_p), bytes(nxp_dec_p));
    }
}

TEST(AesDecrypt, RejectsKeyOfWrongLengthNamingIt) {
    for (const std::size_t size : {0U, 1U, 15U, 17U, 23U, 25U, 31U, 33U, 64U}) {
        SCOPED_TRACE(size);
        const crypto::Decrypted result = Aes_decrypt(Bytes(size, 0), bytes(nxp_p));
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->text,
                  "invalid AES key size " + std::to_string(size) + " bytes, expected 16, 24 or 32");
    }
}

TEST(AesDecrypt, RejectsDataThatIsNotOneBlock) {
    for (const std::size_t size : {0U, 1U, 15U, 17U, 32U}) {
        SCOPED_TRACE(size);
        const crypto::Decrypted result = Aes_decrypt(bytes(zero_key), Bytes(size, 0));
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->text, "invalid card data size " + std::to_string(size) +
                                          " bytes, expected one 16-byte block");
    }
}

// RFC 4493 section 4 (AES-128) and NIST SP 800-38B appendix D (AES-192/256),
// messages being the first 0, 16, 40 and 64 bytes of the SP 800-38A plaintext.
constexpr const char* cmac_message =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct Cmac_case {
    const char* key;
    std::size_t message_size;
    const char* tag;
};

const Cmac_case cmac_cases[] = {
    {key128, 0, "bb1d6929e95937287fa37d129b756746"},
    {key128, 16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {key128, 40, "dfa66747de9ae63030ca32611497c827"},
    {key128, 64, "51f0bebf7e3b9d92fc49741779363cfe"},
    {key192, 0, "d17ddf46adaacde531cac483de7a9367"},
    {key192, 16, "9e99a7bf31e710900662f65e617c5184"},
    {key192, 40, "8a1de5be2eb31aad089a82e6ee908b0e"},
    {key192, 64, "a1d5df0eed790f794d77589659f39a11"},
    {key256, 0, "028962f61b7bf89efc6b551f4667d983"},
    {key256, 16, "28a7023f452e8f82bd4bf28d8c37c35c"},
    {key256, 40, "aaf3d8f1de5640c232f5b169b9c911e6"},
    {key256, 64, "e1992190549f6ed5696a2c056c315410"},
};

Bytes cmac_of(const char* key, const Bytes& message) {
    return full_cmac(bytes(key), message);
}

TEST(Cmac, MatchesRfc4493AndSp800_38bVectors) {
    const Bytes message = bytes(cmac_message);
    for (const Cmac_case& c : cmac_cases) {
        SCOPED_TRACE(std::string(c.key) + " length " + std::to_string(c.message_size));
        const Bytes prefix(message.begin(), message.begin() + static_cast<long>(c.message_size));
        EXPECT_EQ(cmac_of(c.key, prefix), bytes(c.tag));
    }
}

TEST(Cmac, DerivesNxpSessionKeyAndMac) {
    EXPECT_EQ(cmac_of(zero_key, bytes(nxp_sv2)), bytes(nxp_ks));
    EXPECT_EQ(cmac_of(nxp_ks, {}), bytes(nxp_cm));
}

TEST(AesCmac, ValidatesNxpExample) {
    const crypto::Cmac_verdict verdict = Aes_cmac(bytes(zero_key), bytes(nxp_sv2), bytes(nxp_c));
    EXPECT_FALSE(verdict.error);
    EXPECT_TRUE(verdict.valid);
}

// MACs under 24- and 32-byte long-term keys, and under a session vector with
// another counter, computed with OpenSSL.
TEST(AesCmac, ValidatesEveryKeySizeAndSessionVector) {
    const struct {
        const char* key;
        const char* sv2;
        const char* c;
    } cases[] = {
        {key192, nxp_sv2, "1C6FE4F87C41F464"},
        {key256, nxp_sv2, "E098A81CBACD3119"},
        {zero_key, "3CC30001008004DE5F1EACC0403E0000", "3FF600FB7F6909DC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.sv2);
        const crypto::Cmac_verdict verdict = Aes_cmac(bytes(c.key), bytes(c.sv2), bytes(c.c));
        EXPECT_FALSE(verdict.error);
        EXPECT_TRUE(verdict.valid);
        // The NXP MAC belongs to another key or vector.
        EXPECT_FALSE(Aes_cmac(bytes(c.key), bytes(c.sv2), bytes(nxp_c)).valid);
    }
}

TEST(AesCmac, RejectsEverySingleBitFlip) {
    const Bytes good = bytes(nxp_c);
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes tampered = good;
        tampered[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        const crypto::Cmac_verdict verdict = Aes_cmac(bytes(zero_key), bytes(nxp_sv2), tampered);
        EXPECT_FALSE(verdict.error);
        EXPECT_FALSE(verdict.valid);
    }
}

TEST(AesCmac, RejectsMacsOfOtherShapesWithoutError) {
    const struct {
        const char* what;
        const char* c;
    } cases[] = {
        {"empty", ""},
        {"7 bytes", "94EED9EE653370"},
        {"9 bytes", "94EED9EE6533708600"},
        {"full 16-byte MAC", nxp_cm},
        {"even positions", "E1C712F78AC81B43"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const crypto::Cmac_verdict verdict = Aes_cmac(bytes(zero_key), bytes(nxp_sv2), bytes(c.c));
        EXPECT_FALSE(verdict.error);
        EXPECT_FALSE(verdict.valid);
    }
}

TEST(AesCmac, RejectsKeyOfWrongLengthNamingIt) {
    for (const std::size_t size : {0U, 15U, 17U, 33U}) {
        SCOPED_TRACE(size);
        const crypto::Cmac_verdict verdict = Aes_cmac(Bytes(size, 0), bytes(nxp_sv2), bytes(nxp_c));
        EXPECT_FALSE(verdict.valid);
        ASSERT_TRUE(verdict.error);
        EXPECT_EQ(verdict.error->text,
                  "invalid AES key size " + std::to_string(size) + " bytes, expected 16, 24 or 32");
    }
}

}  // namespace
