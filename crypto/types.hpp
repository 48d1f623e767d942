#pragma once

// The ground floor of the card cryptography: the types every part shares.
// It includes nothing of the project.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace crypto {

inline constexpr std::size_t block_size = 16;  // AES, and so LRP
inline constexpr std::size_t truncated_mac_size = 8;

using Block = std::array<std::uint8_t, block_size>;
using Byte_view = std::span<const std::uint8_t>;

// A failure travels back to the caller as a value; only the command prints it.
struct Error {
    std::string text;
};

using Maybe_error = std::optional<Error>;

// A tag computes its SDM in AES mode unless it was switched for good to LRP.
enum class Sdm_mode { aes, lrp };

}  // namespace crypto
