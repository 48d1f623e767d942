#pragma once

// Inspecting a tag on a PC/SC reader, as inspect does and NXP's TagInfo
// shows it: its UID, GetVersion decoded, files 1 to 3 with their settings
// checked, the URL and the template its settings give, the SDM counter, the
// key versions and the originality signature checked. With key 0 (or a
// KDF's master) it also authenticates, reads the UID under random ID and
// checks a tap. Nothing is written to the tag. What it finds is a value,
// and its JSON that of inspect --json.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/keys/key_source.hpp"
#include "core/layout/tag_settings.hpp"
#include "core/tag/configure.hpp"
#include "core/tag/tag_reader.hpp"

struct Inspect_options {
    std::optional<std::string> reader;
    std::optional<std::string> timeout;
    std::optional<std::string> public_key;  // default NXP's
    std::optional<Key_text> auth_key;       // key 0 as the tag has it
    std::optional<std::string> kdf;         // with master_key: every key of the tag
    std::optional<Key_text> master_key;
    bool json = false;
};

constexpr std::uint8_t inspected_key_count = 5;

// What the tag told of a file, each part missing where it did not tell it.
struct File_report {
    std::uint8_t number = 0;
    std::optional<Read_back_settings> parsed;
    std::optional<Settings_check> settings;
    std::optional<std::uint16_t> refused;  // the status word of a refusal
    std::string problem;                   // settings that could not be read
};

struct Tap_report {
    bool checked = false;
    bool valid = false;
    std::string reason;  // why it is not valid, or why it was not checked
    std::optional<std::uint32_t> counter;
};

struct Inspection {
    Tag_version version;
    std::vector<File_report> files;
    std::vector<std::uint8_t> ndef;
    std::optional<std::string> url;
    std::optional<std::uint32_t> sdm_counter;
    std::array<std::optional<std::uint8_t>, inspected_key_count> key_versions{};
    std::optional<std::vector<std::uint8_t>> signature;
    std::optional<bool> verified;
    bool nxp_key = true;
    std::optional<crypto::Uid> card_uid;  // GetCardUID in a session
    std::optional<Tap_report> tap;

    // A check that failed: the signature, or the tap where it was checked.
    [[nodiscard]] bool failed() const;
    // File 2's settings checked, when the tag told them.
    [[nodiscard]] const Settings_check* ndef_check() const;
};

// The tag on options.reader read and checked; Usage_error (a
// Tag_status_error for a refusal) when it cannot be.
Inspection inspect_tag(const Inspect_options& options);

// inspect --json of it, with its newline.
std::string inspection_json(const Inspection& in);

// GetVersion's week and year of production, from their BCD.
unsigned production_week(const Tag_version& version);
unsigned production_year(const Tag_version& version);

// The failure as inspect --json gives it: error, and for a status word of
// the tag, status and meaning.
std::string inspect_failure_json(const std::string& message, const std::exception& error);
