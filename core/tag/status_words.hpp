#pragma once

// The status words an NTAG 424 DNA answers, each named with its likely cause
// and what to do about it: one table for every command that talks to a tag
// (provision, inspect, tap) and for the page. Native commands answer 91xx
// (the tag's own codes); ISO 7816 commands (select, ReadBinary) answer 6xxx.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/usage_error.hpp"

struct Status_meaning {
    std::string name;     // "authentication error"
    std::string meaning;  // the likely cause, then what to do
};

// The status word in the words of the command (its INS byte) that met it:
// 919E of ChangeFileSettings is a broken settings rule, 91AE of an
// authentication a wrong key. A word the table does not hold is named as
// such, never left without words.
Status_meaning status_meaning(std::uint16_t status, std::uint8_t ins);

// "91AE": the status word as the messages spell it.
std::string status_word_text(std::uint16_t status);

// Each status word of the table, in order, for a list of them all.
std::vector<std::uint16_t> known_status_words();

// The JSON list of the table: status, name and meaning of each, and under
// commands the INS, name and meaning where a command has words of its own.
std::string status_words_json();

// A tag's refusal of a command: the message names the step, the status word
// and its meaning, and the status word stays with it for --json.
class Tag_status_error : public Usage_error {
public:
    Tag_status_error(const std::string& message, std::uint16_t status, std::uint8_t ins)
        : Usage_error(message), status_(status), ins_(ins) {}
    [[nodiscard]] std::uint16_t status() const { return status_; }
    [[nodiscard]] std::uint8_t ins() const { return ins_; }

private:
    std::uint16_t status_;
    std::uint8_t ins_;
};
