#pragma once

// SDM on a tag switched to LRP mode.
//   Card data: PICCRand (8 bytes) || LRICB under the meta read key, UK0, with
//              PICCRand as counter, of the same 16-byte PICC data as in AES mode.
//   Session key: CMAC_LRP(file read key, SV), one key for MAC and file data,
//              SV = 00 01 00 80 || [UID] || [counter] || zero bytes || 1E E1,
//              a whole block.
//   MAC:       the odd-position bytes of CMAC_LRP(session key, MAC input).
//   File data: LRICB under the session key, UK1, counter SDMReadCtr || 00 00 00.
// The steps of a check are in read_flow.

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/card_data.hpp"
#include "crypto/file_data.hpp"
#include "crypto/lrp.hpp"
#include "crypto/sdm_mac.hpp"
#include "crypto/session_keys.hpp"

namespace crypto {

inline constexpr std::size_t picc_random_size = 8;
inline constexpr std::size_t lrp_picc_size = picc_random_size + block_size;

using Picc_random = std::array<std::uint8_t, picc_random_size>;
using Lrp_picc = std::array<std::uint8_t, lrp_picc_size>;

// The meta read key and the file read key of an LRP tag, each with its
// plaintexts and updated keys computed once.
class Lrp_read_keys {
public:
    Maybe_error set_meta_key(Byte_view key);
    Maybe_error set_file_key(Byte_view key);
    [[nodiscard]] bool has_meta_key() const { return has_meta_; }
    [[nodiscard]] bool has_file_key() const { return has_file_; }
    [[nodiscard]] const Lrp_key& meta_key() const { return meta_; }
    [[nodiscard]] const Lrp_key& file_key() const { return file_; }

private:
    Lrp_key meta_;
    Lrp_key file_;
    bool has_meta_ = false;
    bool has_file_ = false;
};

Block lrp_session_vector(const Mirrored_values& values);
void lrp_session_key(const Lrp_read_keys& keys, const Mirrored_values& values, Secret_block& key);

Lrp_picc lrp_encrypt_card_data(const Lrp_read_keys& keys, const Card_data& card, Byte_view padding,
                               const Picc_random& picc_random);

// File data under the session key (set as an Lrp_key); whole blocks only.
File_data lrp_encrypt_file_data(const Lrp_key& session, const Counter_bytes& counter,
                                Byte_view plain);
File_data lrp_decrypt_file_data(const Lrp_key& session, const Counter_bytes& counter,
                                Byte_view encrypted);

void lrp_sdm_mac(const Lrp_key& session, Byte_view input, Sdm_mac_bytes& mac);

// The PICC data of 24 bytes of LRP card data.
Block lrp_decrypt_card_data(const Lrp_read_keys& keys,
                            std::span<const std::uint8_t, lrp_picc_size> picc);

}  // namespace crypto
