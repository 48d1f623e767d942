#pragma once

// sdm-vector derive: a tag's AN10922-diversified key from the master key, the
// UID and an optional suffix.

#include <optional>
#include <string>

#include "sdm-vector/command_output.hpp"
#include "sdm-vector/key_source.hpp"

struct Derive_options {
    std::optional<Key_text> key;  // the master
    std::string uid;
    std::optional<std::string> suffix;
    bool json = false;
};

// Throws Usage_error on a bad key, UID or suffix.
Command_output run_derive(const Derive_options& options);
