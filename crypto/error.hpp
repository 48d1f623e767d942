#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace crypto {

// A failure travels back to the caller as a value; only the command prints it.
struct Error {
    std::string text;
};

using Maybe_error = std::optional<Error>;

using Byte_view = std::span<const std::uint8_t>;

}  // namespace crypto
