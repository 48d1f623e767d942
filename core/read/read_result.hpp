#pragma once

// One read checked, as every interface reports it: why it is not valid (one
// reason, one table of names), what it holds, and its JSON members. The
// check (Read_verifier::check) takes the one-go path for the plainest shape
// of read and the general steps for any other; a result reads the same
// either way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_writer.hpp"
#include "core/common/reason.hpp"
#include "core/read/read_input.hpp"
#include "crypto/read_flow.hpp"
#include "crypto/sdm_read.hpp"

// A read of the plainest shape, checked in one go.
struct Card_read_url {
    crypto::Card_read check;
    std::string_view mac_input;  // a view into the URL
};

// A read checked by the general steps.
struct Verified_read {
    Decoded_read d;
    crypto::Read_check check;
    Reason reason = Reason::none;
};

struct Checked_read {
    Checked_read() = default;
    Checked_read(const Checked_read&) = delete;
    Checked_read& operator=(const Checked_read&) = delete;
    Checked_read(Checked_read&&) = delete;
    Checked_read& operator=(Checked_read&&) = delete;
    ~Checked_read() = default;

    Reason reason = Reason::input;
    std::optional<Card_read_url> card;  // the one-go path
    std::optional<Verified_read> read;  // the general steps
    std::string error;                  // what is wrong with a read that cannot be checked

    [[nodiscard]] bool valid() const { return reason == Reason::none; }
    // The UID and counter the card data holds; nothing when it did not
    // decrypt or the read could not be checked.
    [[nodiscard]] const crypto::Uid* uid() const;
    [[nodiscard]] std::optional<std::uint32_t> counter() const;
    [[nodiscard]] Mode mode() const;
    [[nodiscard]] std::optional<std::uint8_t> picc_tag() const;
    [[nodiscard]] std::string_view mac_input() const;
    // The file data and the tamper status: nothing when the read reports
    // none. Whether the MAC covers them is read->d's (a read checked in one
    // go reports neither).
    [[nodiscard]] const std::vector<std::uint8_t>* file_data() const;
    [[nodiscard]] std::optional<std::string> tamper() const;
};

// Read on every check: inline.
inline const crypto::Uid* Checked_read::uid() const {
    if (card) {
        return card->check.tag_valid && card->check.values.uid ? &*card->check.values.uid : nullptr;
    }
    if (read && !tag_failed(read->check) && read->check.values.uid) {
        return &*read->check.values.uid;
    }
    return nullptr;
}

inline std::optional<std::uint32_t> Checked_read::counter() const {
    const crypto::Mirrored_values* values = nullptr;
    if (card && card->check.tag_valid) {
        values = &card->check.values;
    } else if (read && !tag_failed(read->check)) {
        values = &read->check.values;
    }
    if (values == nullptr || !values->counter) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(crypto::counter_value(*values->counter));
}

inline Mode Checked_read::mode() const {
    return read ? read->d.mode : Mode::aes;
}

inline std::optional<std::uint8_t> Checked_read::picc_tag() const {
    if (card) {
        return card->check.picc_tag;
    }
    return read ? read->check.picc_tag : std::nullopt;
}

inline std::string_view Checked_read::mac_input() const {
    return card ? card->mac_input : read ? read->d.read.mac_input : std::string_view();
}

inline const std::vector<std::uint8_t>* Checked_read::file_data() const {
    return read && reports_file_data(read->check) ? &*read->check.file_data : nullptr;
}

// "valid" and "reason", as every result starts; after_member when they follow
// another member (a batch line's "line"), which lets the common verdicts go
// out as one run of text.
void write_verdict(Json_writer& json, Reason reason, bool after_member = false);
// The members after them: those of verify --json for a checked read, and
// "error" alone for one that cannot be checked.
void write_result_members(Json_writer& json, const Checked_read& result);
// {"valid":false,"reason":"input","error":...}: a read that cannot be checked.
std::string input_error_json(std::string_view error);
