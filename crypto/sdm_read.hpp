#pragma once

// A read as the reader got it from the tag, and the outcome of checking it:
// the same in AES and LRP mode.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/session_keys.hpp"
#include "crypto/types.hpp"

namespace crypto {

// What a reader got from the tag, decoded.
struct Sdm_read {
    std::optional<Byte_view> picc;  // encrypted card data
    Mirrored_values plain;          // UID and counter mirrored as plain text
    std::optional<Byte_view> enc;   // encrypted file data
    std::string_view mac_input;
    Byte_view mac;
};

enum class Read_failure { none, picc_tag, mac };

// Why a read could not be checked at all.
enum class Read_problem {
    none,
    no_meta_key,  // card data but no meta read key
    no_file_key,
    file_data_mirrors,  // file data without both UID and counter mirrored
    file_data_size,
    picc_size,    // card data of the wrong length for the mode
    uid_differs,  // the plain UID contradicts the card data
    counter_differs,
};

struct Read_check {
    Read_failure failure = Read_failure::none;
    std::optional<std::uint8_t> picc_tag;  // the decrypted tag byte, when there is card data
    Mirrored_values values;                // the UID and counter the read carries
    std::optional<std::vector<std::uint8_t>> file_data;
    // The read could not be checked: a key it needs is missing, file data
    // without both UID and counter, or a plain value that contradicts the
    // card data. failure is then meaningless.
    Read_problem problem = Read_problem::none;
    Maybe_error error;

    [[nodiscard]] bool valid() const { return !error && failure == Read_failure::none; }
};

// The intermediate values of a check, in the order the tag computes them,
// for showing how a read was checked. They include the session keys and the
// full MAC: filled only when asked for, to be shown.
struct Read_trace {
    std::optional<Block> picc_plain;       // the decrypted card data
    std::optional<Block> sv1;              // AES only
    std::optional<Block> sv2;              // LRP: its one session vector
    std::optional<Block> session_enc_key;  // AES only
    std::optional<Block> session_mac_key;  // LRP: its one session key
    std::optional<Block> iv;               // AES file data only
    std::optional<Block> full_mac;
    std::optional<std::array<std::uint8_t, truncated_mac_size>> mac;
};

}  // namespace crypto
