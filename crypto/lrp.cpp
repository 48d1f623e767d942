#include "crypto/lrp.hpp"

#include <nettle/aes.h>
#include <nettle/memops.h>

#include <algorithm>
#include <string>

#include "crypto/cmac.hpp"
#include "crypto/types.hpp"

namespace crypto {
namespace {

constexpr Block all_55 = [] {
    Block b{};
    b.fill(0x55);
    return b;
}();
constexpr Block all_aa = [] {
    Block b{};
    b.fill(0xAA);
    return b;
}();
constexpr Block all_zero{};

// AES-128 under a key that changes with every step of LRP: one schedule, set
// anew for each key and cleared when done.
class Stepping_aes {
public:
    void set_encrypt_key(const std::uint8_t* key) {
        aes128_set_encrypt_key(schedule_.get(), key);
        ++Lrp_key::work().key_schedules;
    }
    void set_decrypt_key(const std::uint8_t* key) {
        aes128_set_decrypt_key(schedule_.get(), key);
        ++Lrp_key::work().key_schedules;
    }
    void encrypt(const std::uint8_t* in, std::uint8_t* out) {
        aes128_encrypt(schedule_.get(), block_size, out, in);
        ++Lrp_key::work().blocks;
    }
    void decrypt(const std::uint8_t* in, std::uint8_t* out) {
        aes128_decrypt(schedule_.get(), block_size, out, in);
        ++Lrp_key::work().blocks;
    }

private:
    Wiped<aes128_ctx> schedule_;
};

// EvalLRP's steps over the nibbles of x, most significant first, from the
// state in y.
void eval_steps(Stepping_aes& aes, const std::array<Block, 16>& plaintexts, Byte_view x,
                std::uint8_t* y) {
    for (const std::uint8_t byte : x) {
        for (const unsigned nibble :
             std::array<unsigned, 2>{static_cast<unsigned>(byte >> 4U), byte & 0x0FU}) {
            aes.set_encrypt_key(y);
            aes.encrypt(plaintexts[nibble].data(), y);
        }
    }
}

// Counter + 1, big-endian, modulo 2^(8 * size).
void increment(std::span<std::uint8_t> counter) {
    for (std::size_t i = counter.size(); i-- > 0;) {
        if (++counter[i] != 0) {
            return;
        }
    }
}

// Nettle's CMAC calls its block cipher through this: EvalLRP under UK0 with
// final set, one block at a time.
void cmac_block(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    const auto* key = static_cast<const Lrp_key*>(ctx);
    for (std::size_t at = 0; at + block_size <= length; at += block_size) {
        Secret_array<block_size> out;
        key->eval(0, Byte_view(src + at, block_size), true, out.span());
        std::copy_n(out.data(), block_size, dst + at);
    }
}

}  // namespace

Lrp_key::Work& Lrp_key::work() {
    thread_local Work counts;
    return counts;
}

Lrp_key::~Lrp_key() {
    wipe(plaintexts_.data(), sizeof plaintexts_);
    wipe(updated_keys_.data(), sizeof updated_keys_);
    wipe(prefix_.data(), sizeof prefix_);
    wipe(prefix_state_.data(), sizeof prefix_state_);
}

void Lrp_key::set_key(const Secret_block& key, std::size_t updated_keys) {
    static_assert(block_size == lrp_key_size);
    static_cast<void>(set_key(key.span(), updated_keys));  // 16 bytes: no error
}

Maybe_error Lrp_key::set_key(Byte_view key, std::size_t updated_keys) {
    if (auto error = check_lrp_key_size(key.size())) {
        return error;
    }
    subkeys_ready_.store(false, std::memory_order_relaxed);  // a new key, new subkeys
    prefix_size_ = 0;
    const Vector_register_guard registers;
    Stepping_aes aes;
    // The plaintexts' chain and the updated keys' chain both start under the
    // key itself: one schedule gives the start of each.
    Secret_array<block_size> h;
    Secret_array<block_size> g;
    aes.set_encrypt_key(key.data());
    aes.encrypt(all_55.data(), h.data());
    aes.encrypt(all_aa.data(), g.data());
    for (Block& p : plaintexts_) {
        aes.set_encrypt_key(h.data());
        aes.encrypt(all_aa.data(), p.data());
        aes.encrypt(all_55.data(), h.data());
    }

    const std::size_t wanted = std::min(updated_keys, updated_keys_.size());
    for (std::size_t i = 0; i < wanted; ++i) {
        aes.set_encrypt_key(g.data());
        aes.encrypt(all_aa.data(), updated_keys_[i].data());
        if (i + 1 < wanted) {
            aes.encrypt(all_55.data(), g.data());
        }
    }
    // Those not computed hold nothing of an earlier key.
    wipe(updated_keys_.data() + wanted, (updated_keys_.size() - wanted) * sizeof(Block));
    return std::nullopt;
}

void Lrp_key::eval(std::size_t uk, Byte_view x, bool final,
                   std::span<std::uint8_t, block_size> out) const {
    Stepping_aes aes;
    const auto prefix = std::span(prefix_).first(prefix_size_);
    // The prefix holds K1: compared without an early exit, so that the time
    // taken says nothing of where a message first differs from it.
    if (uk == 0 && !prefix.empty() && x.size() >= prefix.size() &&
        memeql_sec(prefix.data(), x.data(), prefix.size()) != 0) {
        std::copy(prefix_state_.begin(), prefix_state_.end(), out.begin());
        x = x.subspan(prefix.size());
    } else {
        std::copy(updated_keys_[uk].begin(), updated_keys_[uk].end(), out.begin());
    }
    eval_steps(aes, plaintexts_, x, out.data());
    if (final) {
        aes.set_encrypt_key(out.data());
        aes.encrypt(all_zero.data(), out.data());
    }
}

void Lrp_key::lricb(std::size_t uk, std::span<std::uint8_t> counter, Byte_view data,
                    std::span<std::uint8_t> out, bool encrypt) const {
    const Vector_register_guard registers;
    Stepping_aes aes;
    Secret_array<block_size> y;
    for (std::size_t at = 0; at + block_size <= data.size(); at += block_size) {
        eval(uk, counter, true, y.span());
        if (encrypt) {
            aes.set_encrypt_key(y.data());
            aes.encrypt(data.data() + at, out.data() + at);
        } else {
            aes.set_decrypt_key(y.data());
            aes.decrypt(data.data() + at, out.data() + at);
        }
        increment(counter);
    }
}

void Lrp_key::lricb_encrypt(std::size_t uk, std::span<std::uint8_t> counter, Byte_view data,
                            std::span<std::uint8_t> out) const {
    lricb(uk, counter, data, out, true);
}

void Lrp_key::lricb_decrypt(std::size_t uk, std::span<std::uint8_t> counter, Byte_view data,
                            std::span<std::uint8_t> out) const {
    lricb(uk, counter, data, out, false);
}

void Lrp_key::subkeys_ready() const {
    if (!subkeys_ready_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(subkeys_lock_);
        if (!subkeys_ready_.load(std::memory_order_relaxed)) {
            detail::cmac_subkeys(this, cmac_block, *subkeys_.get());
            subkeys_ready_.store(true, std::memory_order_release);
        }
    }
}

void Lrp_key::cmac(Byte_view message, std::span<std::uint8_t, block_size> tag) const {
    const Vector_register_guard registers;
    subkeys_ready();
    detail::cmac(this, cmac_block, *subkeys_.get(), message, tag);
}

void Lrp_key::expect_cmac_prefix(Byte_view message_prefix) {
    const Vector_register_guard registers;
    prefix_size_ = 0;  // the subkeys and the state below come from UK0, not an old prefix
    subkeys_ready();
    const std::size_t size = std::min(message_prefix.size(), prefix_.size());
    for (std::size_t i = 0; i < size; ++i) {
        prefix_[i] = static_cast<std::uint8_t>(message_prefix[i] ^ subkeys_->K1.b[i]);
    }
    Stepping_aes aes;
    std::copy(updated_keys_[0].begin(), updated_keys_[0].end(), prefix_state_.begin());
    eval_steps(aes, plaintexts_, std::span(prefix_).first(size), prefix_state_.data());
    prefix_size_ = size;
}

}  // namespace crypto
