#pragma once

// sdm-vector decode: a read without a MAC (a tag that mirrors card data or
// file data with no SDMMAC), decrypted and shown. It never says valid:
// without a MAC nothing shows that the read came from a tag.

#include <optional>
#include <string>

#include "core/common/command_output.hpp"
#include "core/read/read_options.hpp"

struct Decode_options : Read_options, Read_fields {
    std::optional<std::string> url;
    bool json = false;
};

// Exit status 0 when it decrypted, 1 when the card data tag is wrong.
// Throws Usage_error when the read cannot be decrypted.
Command_output run_decode(const Decode_options& options);
