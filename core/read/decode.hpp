#pragma once

// decode: a read without a MAC (a tag that mirrors card data or file data
// with no SDMMAC), decrypted. It never says valid: without a MAC nothing
// shows that the read came from a tag. Nothing is printed; the commands,
// serve and the C API each give what decrypt_read finds.

#include <optional>
#include <string>

#include "core/read/read_input.hpp"
#include "core/read/read_options.hpp"
#include "crypto/sdm_read.hpp"

struct Decode_options : Read_options, Read_fields {
    std::optional<std::string> url;
    bool json = false;  // the command's: its answer as JSON
};

// What decode found, filled in place (the read views into itself and into
// the options' text, which outlive it).
struct Decoded {
    Decoded_read read;
    crypto::Read_check check;
    std::optional<crypto::Block> picc_plain;  // the decrypted card data whole
    std::optional<std::string> tamper;        // the tamper status as reported

    // false when the card data tag is wrong: nothing of the read is known.
    [[nodiscard]] bool decrypted() const { return !tag_failed(check); }
};

// Throws Usage_error, naming the input, when the read cannot be decrypted.
void decrypt_read(const Decode_options& options, Decoded& out);
// The JSON object of decode --json (one line, no newline).
std::string decoded_json(const Decoded& decoded);
// Both at once; *decrypted, when given, says whether the tag was right.
std::string decode_json(const Decode_options& options, bool* decrypted = nullptr);
