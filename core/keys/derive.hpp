#pragma once

// A tag's diversified key from the master key: AN10922's from the UID and an
// optional suffix, or a scheme's key number N of the UID, as text options
// (derive's) or as bytes (what provision writes and inspect authenticates
// with). Nothing is printed; a fault is a Usage_error naming the input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/inputs.hpp"
#include "core/keys/key_source.hpp"
#include "crypto/types.hpp"

struct Derive_options {
    std::optional<Key_text> master_key;
    std::optional<std::string> uid;
    std::optional<std::string> suffix;
    std::optional<std::string> kdf;     // an10922 (the default) or sdm-backend
    std::optional<std::string> key_no;  // sdm-backend: the key's number
    bool json = false;                  // the command's: its answer as JSON
};

// What derive gives: the key, the diversification input it took and a note
// on what the user may not expect.
struct Derived_key {
    crypto::Secret_bytes key;
    std::optional<std::vector<std::uint8_t>> input;  // AN10922's M
    std::optional<std::string> note;
};

// Throw Usage_error on a bad key, UID or suffix.
Derived_key derive_diversified(const Derive_options& options);
// The JSON object of derive --json: key, input and note (one line, no
// newline).
std::string derived_json(const Derived_key& derived);
std::string derive_json(const Derive_options& options);
// The derived key alone, in upper-case hex.
Key_text derive_key(const Derive_options& options);

// Key number n of the tag with *uid as the scheme has it, as provision writes
// it: AN10922's master diversified with UID || n (n alone for key 1, the meta
// read key every tag shares), or the sdm-backend schemes' key n. uid may be
// null for key 1, and with sdm-backend-legacy for the key every tag shares.
// A master the scheme refuses is a Usage_error naming master_input.
void derive_tag_key(Kdf kdf, const char* master_input, crypto::Byte_view master, std::uint8_t n,
                    const crypto::Uid* uid, crypto::Secret_block& key);
