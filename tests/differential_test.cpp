// The card cryptography and the whole command against OpenSSL's libcrypto on
// random keys, card data and MACs. The seed is fixed and printed, so a failure
// can be replayed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <random>
#include <string>

#include "cli/check_cmac.hpp"
#include "crypto/aes_decrypt_cmac.hpp"
#include "oracle/openssl_oracle.hpp"
#include "tests/full_cmac.hpp"
#include "tests/run_command.hpp"
#include "tests/test_bytes.hpp"
#include "tests/test_random.hpp"

namespace {

constexpr std::uint64_t seed = 0x5D3C0424;
TEST(Differential, CryptographyAgreesWithOpenSsl) {
    std::cout << "seed " << seed << '\n';
    Random random(seed);
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));

        const Bytes key = random.key();
        const Bytes p = random.bytes(16);
        const crypto::Decrypted decrypted = crypto::Aes_decrypt(key, p);
        ASSERT_FALSE(decrypted.error);
        EXPECT_EQ(to_bytes(decrypted.dec_p), oracle::aes_cbc_decrypt(key, p))
            << hex(key) << ' ' << hex(p);

        const Bytes mac_key = random.key();
        const Bytes uid = random.bytes(7);
        const Bytes ctr = random.bytes(3);
        const Bytes sv2 = oracle::session_vector(uid, ctr);
        EXPECT_EQ(full_cmac(mac_key, sv2), oracle::aes_cmac(mac_key, sv2)) << hex(mac_key);

        Bytes c = oracle::sdm_mac(mac_key, sv2);
        const crypto::Cmac_verdict right = check_cmac(uid, ctr, mac_key, c);
        EXPECT_FALSE(right.error);
        EXPECT_TRUE(right.valid) << hex(mac_key) << ' ' << hex(uid) << ' ' << hex(ctr);
        random.flip_one_bit(c);
        EXPECT_FALSE(crypto::Aes_cmac(mac_key, sv2, c).valid);
    }
}

// What the command must print for a read, worked out with OpenSSL alone.
std::string expected_output(const std::string& p_hex, const std::string& c_hex, const Bytes& p,
                            const Bytes& c, const Bytes& key, const Bytes& mac_key) {
    std::string out =
        "-- kestrune crypto test vectors --\n\np =  " + p_hex + "\nc =  " + c_hex + "\n\n";
    const Bytes dec_p = oracle::aes_cbc_decrypt(key, p);
    if (dec_p[0] != 0xC7) {
        return out + "ERROR: decrypted data does not start with 0xC7 so is invalid\n";
    }
    const Bytes uid(dec_p.begin() + 1, dec_p.begin() + 8);
    const Bytes ctr(dec_p.begin() + 8, dec_p.begin() + 11);
    out += "decrypted card data : uid " + hex(uid) + " , ctr " + hex(ctr) + "\n";
    const bool valid = oracle::sdm_mac(mac_key, oracle::session_vector(uid, ctr)) == c;
    return out + (valid ? "cmac validates ok\n" : "ERROR: cmac incorrect\n");
}

TEST(Differential, CommandAgreesWithOpenSsl) {
    std::cout << "seed " << seed + 1 << '\n';
    Random random(seed + 1);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        const Bytes key = random.key();
        const Bytes mac_key = random.key();
        Bytes dec_p = random.bytes(16);  // random UID, counter and padding
        dec_p[0] = 0xC7;
        const Bytes p = oracle::aes_cbc_encrypt(key, dec_p);
        const Bytes uid(dec_p.begin() + 1, dec_p.begin() + 8);
        const Bytes ctr(dec_p.begin() + 8, dec_p.begin() + 11);
        const Bytes good_c = oracle::sdm_mac(mac_key, oracle::session_vector(uid, ctr));
        Bytes tampered_c = good_c;
        random.flip_one_bit(tampered_c);
        const Bytes wrong_key = random.bytes(key.size());

        const struct {
            const char* what;
            Bytes c;
            Bytes key;
            int status;
        } runs[] = {
            {"right MAC", good_c, key, 0},
            {"one bit flipped", tampered_c, key, 1},
            {"wrong card data key", good_c, wrong_key, 1},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.what);
            const std::string p_hex = random.mixed_case_hex(p);
            const std::string c_hex = random.mixed_case_hex(run.c);
            const Command_result result = run_command(
                SDM_CHECK_PATH,
                {p_hex, c_hex, random.mixed_case_hex(run.key), random.mixed_case_hex(mac_key)});
            EXPECT_EQ(result.out, expected_output(p_hex, c_hex, p, run.c, run.key, mac_key));
            EXPECT_EQ(result.status, run.status);
            EXPECT_EQ(result.err, "");
        }
    }
}

}  // namespace
