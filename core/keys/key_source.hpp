#pragma once

// Where a key comes from: the command line (visible to other local users in
// the process list), a file (- for standard input), or the environment. The
// text is held in memory that is cleared when freed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/types.hpp"

using Key_text = std::basic_string<char, std::char_traits<char>, crypto::Wiping_allocator<char>>;

// Which of the sdm-backend service's schemes derives the keys from its
// master: none, its standard one, or the older one its shipped configuration
// names. True when there is one.
struct Backend_kdf {
    enum Scheme : unsigned char { none, standard, legacy };
    Scheme scheme = none;
    explicit operator bool() const { return scheme != none; }
};

// One key's sources, in the order they count: the option, its file, the
// environment variable.
struct Key_source {
    std::string_view option;        // --meta-key
    std::string_view file_option;   // --meta-key-file
    std::string_view environment;   // SDM_META_KEY
    std::optional<Key_text> given;  // the option's value
    std::optional<std::string> file;
};

// The key from the first source that has one, or nothing. Throws Usage_error
// when both the option and its file are given, or the file cannot be read or
// holds more than a key; a file that others may read adds a warning.
std::optional<Key_text> resolve_key(const Key_source& source, std::vector<std::string>& warnings);

// The source resolve_key took the key from, as a message names it: its file
// ("--meta-key-file FILE") or the environment ("SDM_META_KEY"); nothing when
// it came from the option itself or from nowhere.
std::optional<std::string> key_source_name(const Key_source& source);

// A key in upper-case hex, held in memory that is cleared when freed: a key
// derived here, given on as if it had been typed.
Key_text key_text_of(crypto::Byte_view key);

// The text of a key file: at most a few KiB, surrounding white space removed.
Key_text read_key_file(std::string_view option, const std::string& name,
                       std::vector<std::string>& warnings);
