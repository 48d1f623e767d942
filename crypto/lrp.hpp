#pragma once

// NXP's Leakage Resilient Primitive (LRP), a construction over AES-128 whose
// every block operation runs under a key that changes from step to step.
//   Plaintexts P0..P15:  h = E(K, 55..55); 16 times: Pi = E(h, AA..AA),
//                        h = E(h, 55..55).
//   Updated keys UK0..3: h = E(K, AA..AA); for each: UKi = E(h, AA..AA),
//                        h = E(h, 55..55).
//   EvalLRP(x, final):   y = UK; for each 4-bit nibble of x, most significant
//                        first, y = E(y, P[nibble]); if final, y = E(y, 0).
//   LRICB:               for each block, y = EvalLRP(r, final), C = E(y, block)
//                        (D to decrypt), r = r + 1 (big-endian, modulo its
//                        length). Whole blocks only, no padding added.
//   CMAC_LRP:            CMAC with EvalLRP(., final) under UK0 as its block
//                        cipher.
// A key's table (the plaintexts and updated keys) costs 22 key schedules and
// 42 blocks (19 and 36 with one updated key), so it is computed once when the
// key is set and used for every call; it is cleared when the key goes out of
// scope.

#include <nettle/cmac.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "crypto/key_sizes.hpp"
#include "crypto/types.hpp"

namespace crypto {

inline constexpr std::size_t lrp_updated_keys = 4;

class Lrp_key {
public:
    Lrp_key() = default;
    Lrp_key(const Lrp_key&) = delete;
    Lrp_key& operator=(const Lrp_key&) = delete;
    Lrp_key(Lrp_key&&) = delete;
    Lrp_key& operator=(Lrp_key&&) = delete;
    ~Lrp_key();

    // Fails when the key is not 16 bytes. Only the first updated_keys of the
    // updated keys are computed, each a key schedule: a session key needs
    // UK0 for its MAC, and UK1 only for file data.
    Maybe_error set_key(Byte_view key, std::size_t updated_keys = lrp_updated_keys);
    // A session key: 16 bytes, so this cannot fail.
    void set_key(const Secret_block& key, std::size_t updated_keys = lrp_updated_keys);

    [[nodiscard]] const Block& plaintext(std::size_t i) const { return plaintexts_[i]; }
    [[nodiscard]] const Block& updated_key(std::size_t i) const { return updated_keys_[i]; }

    // EvalLRP under updated key uk of the nibbles of x, most significant first.
    void eval(std::size_t uk, Byte_view x, bool final,
              std::span<std::uint8_t, block_size> out) const;

    // LRICB under updated key uk; counter is advanced past the blocks done.
    // data and out are whole blocks of the same length and may not overlap.
    void lricb_encrypt(std::size_t uk, std::span<std::uint8_t> counter, Byte_view data,
                       std::span<std::uint8_t> out) const;
    void lricb_decrypt(std::size_t uk, std::span<std::uint8_t> counter, Byte_view data,
                       std::span<std::uint8_t> out) const;

    // CMAC_LRP of message under UK0, the full 16-byte tag. The subkeys are
    // computed at the first CMAC and kept, so a key that MACs many messages
    // (the file read key, one session vector a read) pays for them once; safe
    // from several threads at once.
    void cmac(Byte_view message, std::span<std::uint8_t, block_size> tag) const;

    // Makes every CMAC of a one-block message that begins with
    // message_prefix (at most 8 bytes) skip EvalLRP's steps over those bytes:
    // that block reaches EvalLRP as message XOR K1, whose first bytes are then
    // the same each time, and so is the state after them. A file read key
    // MACs one session vector a read, all of which begin alike. Set once,
    // before the key is shared; other messages are MACed as before.
    void expect_cmac_prefix(Byte_view message_prefix);

    // AES block operations an LRP computation has cost so far, key schedules
    // and blocks: a measure for the benchmarks.
    struct Work {
        std::size_t key_schedules = 0;
        std::size_t blocks = 0;
    };
    static Work& work();

private:
    void lricb(std::size_t uk, std::span<std::uint8_t> counter, Byte_view data,
               std::span<std::uint8_t> out, bool encrypt) const;
    void subkeys_ready() const;

    std::array<Block, 16> plaintexts_{};
    std::array<Block, lrp_updated_keys> updated_keys_{};
    mutable std::mutex subkeys_lock_;
    mutable std::atomic<bool> subkeys_ready_{false};
    mutable Wiped<cmac128_key> subkeys_;
    // EvalLRP's input under UK0 that expect_cmac_prefix foresaw, and the
    // state after it (none when prefix_size_ is 0).
    std::array<std::uint8_t, 8> prefix_{};
    std::size_t prefix_size_ = 0;
    Block prefix_state_{};
};

}  // namespace crypto
