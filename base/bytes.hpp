#pragma once

// The ground floor: the byte types, the error value and secret wiping that
// the codec and the card cryptography both use. It includes nothing of the
// project.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace base {

inline constexpr std::size_t block_size = 16;  // AES, and so LRP

using Block = std::array<std::uint8_t, block_size>;
using Byte_view = std::span<const std::uint8_t>;

// A failure travels back to the caller as a value; only the command prints it.
struct Error {
    std::string text;
};

using Maybe_error = std::optional<Error>;

}  // namespace base
