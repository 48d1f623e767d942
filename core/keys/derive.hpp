#pragma once

// sdm-vector derive: a tag's diversified key from the master key: AN10922's
// from the UID and an optional suffix, or the sdm-backend scheme's key number
// N of the UID.

#include <optional>
#include <string>

#include "core/common/command_output.hpp"
#include "core/keys/key_source.hpp"

struct Derive_options {
    std::optional<Key_text> key;  // the master
    std::optional<std::string> uid;
    std::optional<std::string> suffix;
    std::optional<std::string> kdf;     // an10922 (the default) or sdm-backend
    std::optional<std::string> key_no;  // sdm-backend: the key's number
    bool json = false;
};

// Throws Usage_error on a bad key, UID or suffix.
Command_output run_derive(const Derive_options& options);
// The derived key alone, in upper-case hex.
Key_text derive_key(const Derive_options& options);
