#pragma once

// sdm-vector verify: checks one read given as a URL (by template or by
// parameter names) or as separate fields.

#include <optional>
#include <string>

#include "sdm-vector/key_source.hpp"

struct Verify_options {
    std::optional<std::string> mode;  // aes or lrp; by default from the card data's length
    std::optional<Key_text> meta_key;
    std::optional<Key_text> file_key;
    std::optional<std::string> url;
    std::optional<std::string> url_template;
    std::optional<std::string> picc;
    std::optional<std::string> enc;
    std::optional<std::string> uid;
    std::optional<std::string> ctr;
    std::optional<std::string> tt;
    std::optional<std::string> mac;
    std::optional<std::string> mac_input;
    std::optional<std::string> tt_offset;  // the tamper status inside the file data
    std::optional<std::string> div_suffix;
    bool diversify = false;  // --file-key is the master of an AN10922-diversified key
    bool explain = false;    // every step, and a diagnosis of a read that is not valid
    bool json = false;
    bool strict = false;  // a read is valid only when the MAC covers all it reports
};

struct Command_output {
    std::string text;  // for standard output
    int status = 0;
};

// Throws Usage_error when the read cannot be checked.
Command_output run_verify(const Verify_options& options);
