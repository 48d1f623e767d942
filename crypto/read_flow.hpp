#pragma once

// One SDM read checked the way the tag computed it, written once for both
// modes: the card data first (it may hold the UID and counter), then the
// session keys, the file data and the MAC. Each mode brings only its own
// cryptography (aes_read: CBC and the two session vectors; lrp_read: LRICB and
// the one session vector); callers choose the mode and nothing more.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/aes_cipher.hpp"
#include "crypto/aes_read.hpp"
#include "crypto/card_data.hpp"
#include "crypto/file_data.hpp"
#include "crypto/lrp.hpp"
#include "crypto/lrp_read.hpp"
#include "crypto/sdm_mac.hpp"
#include "crypto/sdm_read.hpp"
#include "crypto/types.hpp"

namespace crypto {

// The size of a read's card data: one block in AES mode, PICCRand and a
// block in LRP mode.
constexpr std::size_t card_data_size(Sdm_mode mode) {
    return mode == Sdm_mode::aes ? block_size : lrp_picc_size;
}

// The meta and file read keys of a tag in its mode, each set up once for any
// number of reads.
class Read_keys {
public:
    explicit Read_keys(Sdm_mode mode);

    [[nodiscard]] Sdm_mode mode() const;
    // Fails on a key of a size the mode does not take. Reads that are made
    // rather than checked need the meta key to encrypt card data.
    Maybe_error set_meta_key(Byte_view key, bool for_making = false);
    Maybe_error set_file_key(Byte_view key);
    [[nodiscard]] bool has_meta_key() const;
    [[nodiscard]] bool has_file_key() const;

    // The keys as their mode holds them.
    using Mode_keys = std::variant<Aes_read_keys, Lrp_read_keys>;
    [[nodiscard]] const Mode_keys& keys() const { return keys_; }

private:
    Mode_keys keys_;
};

// The session keys of one read, from the file read key and what the read
// mirrors, set up for its file data and its MAC.
class Read_session {
public:
    // The session encryption key of AES mode is derived only when file data
    // needs it (or the trace shows it); the trace gets the session vectors
    // and keys.
    Read_session(const Read_keys& keys, const Mirrored_values& values, bool with_file_data,
                 Read_trace* trace = nullptr);

    // Whole blocks only; the trace gets the IV of AES mode.
    [[nodiscard]] File_data encrypt_file_data(const Counter_bytes& counter, Byte_view plain) const;
    [[nodiscard]] File_data decrypt_file_data(const Counter_bytes& counter, Byte_view encrypted,
                                              Read_trace* trace = nullptr) const;
    // The full MAC of the MAC input, and the truncated MAC the tag sends.
    void full_mac(std::string_view mac_input, Secret_block& full) const;
    void mac(std::string_view mac_input, Sdm_mac_bytes& mac) const;

private:
    struct Aes_keys {
        // A constructor of its own, so that making one does not zero it whole
        // first: that clears the two key schedules, which set_key fills, and
        // the variant and emplace each make one a read.
        Aes_keys() {}  // NOLINT(modernize-use-equals-default): = default would zero it
        Secret_block enc_key;
        Aes_cipher enc;
        Aes_cipher mac;
    };
    void set_up(const Aes_read_keys& keys, const Mirrored_values& values, bool with_file_data,
                Read_trace* trace);
    void set_up(const Lrp_read_keys& keys, const Mirrored_values& values, bool with_file_data,
                Read_trace* trace);

    std::variant<Aes_keys, Lrp_key> keys_;
};

// The encrypted card data of a made read: one block in AES mode; in LRP mode
// the 8 random bytes, then the block (picc_random is unused in AES mode).
std::vector<std::uint8_t> encrypt_card_data(const Read_keys& keys, const Card_data& card,
                                            Byte_view padding, const Picc_random& picc_random);

// Checks a read, and fills the trace when one is given.
Read_check verify_read(const Read_keys& keys, const Sdm_read& read, Read_trace* trace = nullptr);

// The read most logs are made of, checked in one go: AES card data of one
// block and a MAC over mac_input, with no file data and nothing mirrored as
// plain text. It comes to what verify_read finds for such a read, without
// the bookkeeping the other shapes need. Both keys must be set up.
struct Card_read {
    std::uint8_t picc_tag = 0;
    bool tag_valid = false;  // one of the three tags: the card data decrypted
    Mirrored_values values;  // what it holds, when it did
    bool mac_valid = false;  // not compared when it did not
};
Card_read aes_check_card_read(const Aes_read_keys& keys,
                              std::span<const std::uint8_t, block_size> picc,
                              std::string_view mac_input,
                              std::span<const std::uint8_t, truncated_mac_size> mac);

// The same in two steps, for a file read key that depends on the UID (a
// diversified key): the card data and the plain values first; then, unless
// that decided the check, the session keys, the file data and the MAC.
Read_check read_card_data(const Read_keys& keys, const Sdm_read& read, Read_trace* trace = nullptr);
void check_session(const Read_keys& keys, const Sdm_read& read, Read_check& check,
                   Read_trace* trace = nullptr);

// The second step for a read without a MAC: its file data decrypted under the
// session key, when it has some, and nothing compared. Nothing shows that
// such a read came from a tag.
void decrypt_session(const Read_keys& keys, const Sdm_read& read, Read_check& check);

}  // namespace crypto
