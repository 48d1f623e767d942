#pragma once

// What the subcommands that check reads share: the mode, the keys, the
// diversification, the template, where the tamper status is, and strictness;
// and a read given field by field instead of as a URL.

#include <optional>
#include <string>

#include "core/keys/key_source.hpp"

struct Read_options {
    std::optional<std::string> mode;  // aes or lrp; by default from the card data's length
    std::optional<Key_text> meta_key;
    std::optional<Key_text> file_key;
    std::optional<std::string> url_template;
    // A tag's own settings and NDEF file, which give the template instead.
    std::optional<std::string> file_settings;
    std::optional<std::string> ndef;
    std::optional<std::string> tt_offset;  // the tamper status inside the file data
    std::optional<std::string> div_suffix;
    bool diversify = false;   // --file-key is the master of an AN10922-diversified key
    Backend_kdf sdm_backend;  // the keys are of an sdm-backend scheme: --file-key its master
    bool strict = false;      // a read is valid only when the MAC covers all it reports
};

struct Read_fields {
    std::optional<std::string> picc;
    std::optional<std::string> enc;
    std::optional<std::string> uid;
    std::optional<std::string> ctr;
    std::optional<std::string> tt;
    std::optional<std::string> mac;
    std::optional<std::string> mac_input;
};
