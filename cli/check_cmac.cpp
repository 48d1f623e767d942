#include "cli/check_cmac.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr std::size_t uid_size = 7;
constexpr std::size_t ctr_size = 3;

// SV2 for the session MAC key with UID and read counter mirrored: the label
// 3C C3, counter 00 01, length 00 80 (128 bits), then UID and counter as the
// card stores them. Together they fill exactly one block.
constexpr std::array<std::uint8_t, 6> sv2_prefix{0x3C, 0xC3, 0x00, 0x01, 0x00, 0x80};
static_assert(sv2_prefix.size() + uid_size + ctr_size == crypto::block_size);

crypto::Verdict too_short(const char* what, std::size_t size, std::size_t needed) {
    return {false, crypto::Error{std::string(what) + " too short: " + std::to_string(size) +
                                 " bytes, " + std::to_string(needed) + " needed"}};
}

}  // namespace

crypto::Verdict check_cmac(crypto::Byte_view uid, crypto::Byte_view ctr,
                           crypto::Byte_view k2_cmac_key, crypto::Byte_view cmac) {
    if (uid.size() < uid_size) {
        return too_short("uid", uid.size(), uid_size);
    }
    if (ctr.size() < ctr_size) {
        return too_short("ctr", ctr.size(), ctr_size);
    }
    crypto::Block sv2{};
    auto out = std::copy(sv2_prefix.begin(), sv2_prefix.end(), sv2.begin());
    out = std::copy_n(uid.begin(), uid_size, out);
    std::copy_n(ctr.begin(), ctr_size, out);
    return crypto::Aes_cmac(k2_cmac_key, sv2, cmac);
}
