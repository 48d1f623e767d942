#pragma once

// The software tag served: its state opened from a file (made as a factory
// tag where there is none) and held, then APDUs answered, given one a line
// in hex (stdio), or over vsmartcard's virtual reader (vpcd HOST:PORT),
// where PC/SC programs see it as a card on the reader "Virtual PCD 00 00".
// Each answer comes after the state it changed is saved. What happens on
// the way is told through callbacks; the loops print nothing. SIGINT or
// SIGTERM (with an Interrupt_guard) stops them between messages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tag/soft_tag.hpp"
#include "core/tag/tag_state.hpp"
#include "crypto/types.hpp"

// The state named loaded, or made as a factory tag (with new_uid, or a
// random UID) where nothing is; held for as long as hold lives, unless only
// read. Returns the file that holds it, the one a symlink there names.
std::string open_tag_state(const std::optional<std::string>& named_state,
                           const std::optional<std::string>& new_uid, bool only_read,
                           Tag_state& state, std::optional<Tag_state_lock>& hold);

// What the tag tells whoever serves it.
struct Tag_reports {
    // Where it is plugged in, and what the reader does with the field.
    std::function<void(const std::string&)> notice;
    // Each command and answer (of ChangeKey only its key number and its
    // data's length) and the reader asking for the ATR; none when empty.
    std::function<void(const std::string&)> trace;
};

// Why a loop ended: its input ended, or the connection closed, after so
// many commands. interrupt_signal() says whether a signal ended it.
struct Tag_stop {
    std::string why;
    std::size_t commands = 0;
};

// The tag of a state file, answering and saving.
class Served_tag {
public:
    Served_tag(Soft_tag& tag, const Tag_state& state, std::string state_file, Tag_reports reports);
    // The answer, with the state saved first when the command changed it:
    // what the reader is told has happened has been written.
    std::vector<std::uint8_t> answer(crypto::Byte_view apdu);
    Soft_tag& tag() { return tag_; }
    [[nodiscard]] const Tag_state& state() const { return state_; }
    [[nodiscard]] const Tag_reports& reports() const { return reports_; }

private:
    Soft_tag& tag_;
    const Tag_state& state_;
    std::string state_file_;
    Tag_reports reports_;
};

// Takes an answer's line, hex and newline; throws to stop the tag.
using Answer_sink = std::function<void(const std::string&)>;

// APDUs one a line in hex from input_fd, each answer to answer_to.
// Usage_error for a line that is no APDU, or input that cannot be read.
Tag_stop serve_stdio(Served_tag& served, int input_fd, const Answer_sink& answer_to);

// Plugged into vpcd at vpcd (default 127.0.0.1:35963), until it closes the
// connection. Usage_error for an address it cannot reach.
Tag_stop serve_vpcd(Served_tag& served, const std::optional<std::string>& vpcd);
