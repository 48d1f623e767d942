#pragma once

// sdm-vector make: produces what a tag would send for a chosen UID, counter
// and keys, in upper-case hex as a tag writes it.

#include <optional>
#include <string>

#include "core/keys/key_source.hpp"

struct Make_options {
    std::optional<std::string> mode;         // aes (default) or lrp
    std::optional<std::string> picc_random;  // LRP: the 8 random bytes of the card data
    std::string uid;
    std::string counter;
    std::optional<std::string> mirror;
    std::optional<Key_text> meta_key;
    std::optional<Key_text> file_key;
    std::optional<std::string> padding;
    std::optional<std::string> file_data;
    std::optional<std::string> tt;
    std::optional<std::string> tt_offset;  // write the status into the file data here
    std::optional<std::string> url_template;
    // A tag's own settings and NDEF file, which give the template and the
    // file data instead.
    std::optional<std::string> file_settings;
    std::optional<std::string> ndef;
    std::optional<std::string> mac_input;
    std::optional<std::string> count;
    std::optional<std::string> div_suffix;
    bool diversify = false;  // --file-key is a master; the tag's key is its AN10922 diversification
    Backend_kdf sdm_backend;  // the keys are of an sdm-backend scheme: --file-key its master
    // Typed on the command line as the tag's key itself: only then does the
    // sdm-check line spell it out, else it names a variable to hold it.
    bool meta_key_typed = false;
    bool file_key_typed = false;
    bool json = false;
};

// Writes the reads to standard output as they are made; returns 0, or 128 +
// the signal when SIGINT or SIGTERM stopped it between two reads. Throws
// Usage_error when the options do not describe a read, or on a write error.
int run_make(const Make_options& options);

// The reads of the options as make --json writes them, without newlines:
// one read's object, or with count an array of their objects, at most
// max_count of them; throws Usage_error as run_make does, and beyond it.
std::string make_json(const Make_options& options, std::uint32_t max_count = 1);
