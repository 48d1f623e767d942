#include "cli/check_cmac.hpp"

#include <gtest/gtest.h>

#include "tests/test_bytes.hpp"

namespace {

constexpr const char* zero_key = "00000000000000000000000000000000";
constexpr const char* nxp_uid = "04DE5F1EACC040";
constexpr const char* nxp_c = "94EED9EE65337086";

TEST(CheckCmac, BuildsSessionVectorFromUidAndCounter) {
    const struct {
        const char* what;
        const char* uid;
        const char* ctr;
        const char* c;
        bool valid;
    } cases[] = {
        {"NXP example", nxp_uid, "3D0000", nxp_c, true},
        {"only the first 7 and 3 bytes count", "04DE5F1EACC040FF", "3D0000FF", nxp_c, true},
        // Counter 62, computed with OpenSSL.
        {"counter enters as stored", nxp_uid, "3E0000", "3FF600FB7F6909DC", true},
        {"another counter, another MAC", nxp_uid, "3E0000", nxp_c, false},
        {"counter byte order matters", nxp_uid, "00003D", nxp_c, false},
        {"another UID, another MAC", "04DE5F1EACC041", "3D0000", nxp_c, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const crypto::Cmac_verdict verdict =
            check_cmac(bytes(c.uid), bytes(c.ctr), bytes(zero_key), bytes(c.c));
        EXPECT_FALSE(verdict.error);
        EXPECT_EQ(verdict.valid, c.valid);
    }
}

TEST(CheckCmac, ReportsShortInputsAndKeyErrors) {
    const struct {
        const char* uid;
        const char* ctr;
        const char* key;
        const char* error;
    } cases[] = {
        {"04DE5F1EACC0", "3D0000", zero_key, "uid too short: 6 bytes, 7 needed"},
        {"", "3D0000", zero_key, "uid too short: 0 bytes, 7 needed"},
        {nxp_uid, "3D00", zero_key, "ctr too short: 2 bytes, 3 needed"},
        {nxp_uid, "3D0000", "000000000000000000000000000000",
         "invalid AES key size 15 bytes, expected 16, 24 or 32"},
        {nxp_uid, "3D0000", "", "invalid AES key size 0 bytes, expected 16, 24 or 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const crypto::Cmac_verdict verdict =
            check_cmac(bytes(c.uid), bytes(c.ctr), bytes(c.key), bytes(nxp_c));
        EXPECT_FALSE(verdict.valid);
        ASSERT_TRUE(verdict.error);
        EXPECT_EQ(verdict.error->text, c.error);
    }
}

}  // namespace
