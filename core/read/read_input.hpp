#pragma once

// A read as the user gave it, and decoded: its values read out of a URL (by
// template or by parameter names) or out of the fields, then decoded from
// hex for the mode. Every fault is a usage error that names the value's
// place.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/inputs.hpp"
#include "core/layout/url_template.hpp"
#include "core/read/read_options.hpp"
#include "crypto/lrp_read.hpp"
#include "crypto/sdm_read.hpp"

// A value of the read as text (a view into the URL or the options, which
// outlive it), and where it came from, for error messages. (cppcheck does
// not see the members read through std::optional.)
struct Raw_value {
    // cppcheck-suppress unusedStructMember
    std::string_view text;
    // cppcheck-suppress unusedStructMember
    std::string_view where;
};

struct Raw_read {
    std::array<std::optional<Raw_value>, field_count> fields;
    std::string_view mac_input;
    std::optional<std::string_view> url;  // the whole URL, when the read came as one
    std::optional<Span> mac_span;         // where the MAC stands in it
    const char* mac_missing = "";         // how to give the MAC, for the error when there is none
    std::optional<std::string_view> unread_hex;  // a query parameter of hex not read

    [[nodiscard]] const std::optional<Raw_value>& operator[](Field field) const {
        return fields[static_cast<std::size_t>(field)];
    }
};

Raw_read from_template(std::string_view url, const Url_template& tmpl);
Raw_read from_query(std::string_view url);
Raw_read from_fields(const Read_fields& fields);
// The read of verify and decode: the URL, by the template or by parameter
// names, or else the fields.
Raw_read raw_read_of(const Read_options& options, const Read_fields& fields,
                     const std::optional<std::string>& url, std::optional<Mode> given_mode);

// The read decoded, with what the checks need beside it.
struct Decoded_read {
    // read views into it: it stays where it was decoded.
    Decoded_read() = default;
    Decoded_read(const Decoded_read&) = delete;
    Decoded_read& operator=(const Decoded_read&) = delete;
    Decoded_read(Decoded_read&&) = delete;
    Decoded_read& operator=(Decoded_read&&) = delete;
    ~Decoded_read() = default;

    Mode mode = Mode::aes;
    // The card data and the MAC have a size of their own, held in place.
    std::array<std::uint8_t, crypto::lrp_picc_size> picc{};
    std::vector<std::uint8_t> enc;
    std::array<std::uint8_t, crypto::truncated_mac_size> mac{};
    crypto::Sdm_read read;  // views into the vectors above
    std::optional<std::string> tamper;
    std::optional<std::size_t> tt_offset;
    // Whether the MAC input holds the file data and the tamper status (the
    // latter also when it lies inside file data that the MAC input holds);
    // nothing when the read has none.
    std::optional<bool> file_data_covered;
    std::optional<bool> tamper_covered;
};

// Whether the card data's tag byte failed: nothing of the read is known then.
inline bool tag_failed(const crypto::Read_check& check) {
    return check.failure == crypto::Read_failure::picc_tag;
}

// The file data and the tamper status a checked read reports: the plain
// status, or the two bytes at its offset in the decrypted file data.
bool reports_file_data(const crypto::Read_check& check);
std::optional<std::string> reported_tamper(const Decoded_read& d, const crypto::Read_check& check);
// Whether the MAC vouches for a value (the file data, the tamper status):
// the MAC input holds it and the MAC is right. Nothing of a read whose MAC
// fails is; nothing when the read has no such value.
std::optional<bool> authenticated(std::optional<bool> covered, const crypto::Read_check& check);

// The mode is the given one, or told by the card data's length.
// A read without a MAC (decode) may lack one; a MAC it has is decoded.
void decode_read(const Raw_read& raw, const Read_options& options, std::optional<Mode> given_mode,
                 Decoded_read& d, bool mac_needed = true);
