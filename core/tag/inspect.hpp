#pragma once

// sdm-vector inspect: what a tag on a PC/SC reader is, as NXP's TagInfo
// shows it: its UID, GetVersion decoded, files 1 to 3 with their settings
// checked, the URL and the template its settings give, the SDM counter, the
// key versions and the originality signature checked. With key 0 (or a
// KDF's master) it also authenticates, reads the UID under random ID and
// checks a tap. Nothing is written to the tag.

#include <optional>
#include <string>

#include "core/keys/key_source.hpp"

struct Inspect_options {
    std::optional<std::string> reader;
    std::optional<std::string> timeout;
    std::optional<std::string> public_key;  // default NXP's
    std::optional<Key_text> auth_key;       // key 0 as the tag has it
    std::optional<std::string> kdf;         // with master_key: every key of the tag
    std::optional<Key_text> master_key;
    bool json = false;
};

// 0 when the tag was read (and its signature and tap hold where checked),
// 1 when a check failed; Usage_error (a Tag_status_error for a refusal)
// otherwise.
int run_inspect(const Inspect_options& options);

// The failure as inspect --json gives it: error, and for a status word of
// the tag, status and meaning.
std::string inspect_failure_json(const std::string& message, const std::exception& error);
