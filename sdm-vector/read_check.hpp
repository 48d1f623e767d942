#pragma once

// One read of sdm-vector verify, from the text the user gave to the verdict:
// reading the values out of a URL (by template or parameter names) or out of
// the options, decoding them, and checking the read under the keys. Shared
// by verify (one read, explained and diagnosed on request) and batch (many
// reads under keys set up once). Failures that mean the read cannot be
// checked throw Usage_error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/read_flow.hpp"
#include "crypto/sdm_read.hpp"
#include "sdm-vector/inputs.hpp"
#include "sdm-vector/json_writer.hpp"
#include "sdm-vector/url_template.hpp"
#include "sdm-vector/verify.hpp"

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

    [[nodiscard]] const std::optional<Raw_value>& operator[](Field field) const {
        return fields[static_cast<std::size_t>(field)];
    }
};

// --template, parsed for the mode ({picc} of variable length when unknown).
Url_template parse_template_option(const std::string& text, std::optional<Mode> mode);
Raw_read from_template(std::string_view url, const Url_template& tmpl);
Raw_read from_query(std::string_view url);
Raw_read from_fields(const Verify_options& options);

// The read decoded, with what the checks need beside it.
struct Decoded_read {
    Mode mode = Mode::aes;
    std::vector<std::uint8_t> picc;
    std::vector<std::uint8_t> enc;
    std::vector<std::uint8_t> mac;
    crypto::Sdm_read read;  // views into the vectors above
    std::optional<std::string> tamper;
    std::optional<std::size_t> tt_offset;
    // Whether the MAC input holds the file data and the tamper status (the
    // latter also when it lies inside file data that the MAC input holds);
    // nothing when the read has none.
    std::optional<bool> file_data_covered;
    std::optional<bool> tamper_covered;
};

// Whether the MAC covers every value the check reports: false when it
// reports file data or a tamper status outside the MAC input.
bool covered_by_mac(const Decoded_read& d, const crypto::Read_check& check);

// The mode is the given one, or told by the card data's length.
Decoded_read decode_read(const Raw_read& raw, const Verify_options& options,
                         std::optional<Mode> given_mode);

// The keys as given, decoded.
struct Given_keys {
    std::optional<crypto::Secret_bytes> meta;
    crypto::Secret_bytes file;
    bool diversify = false;
    std::vector<std::uint8_t> div_suffix;

    [[nodiscard]] Given_keys copy() const;
};

// The keys of verify's options: the meta key (when with_meta) and the file
// key for their modes, the diversification and its suffix.
Given_keys decode_given_keys(const Verify_options& options, bool with_meta, Mode meta_mode,
                             Mode file_mode);

// The key schedules and LRP tables of the given keys, set up once for any
// number of reads: in the given mode, or, when the reads may be of either, in
// each mode whose key sizes they fit. Nothing is prepared for a diversified
// file key, which depends on each read's UID.
class Prepared_keys {
public:
    Prepared_keys(const Given_keys& keys, std::optional<Mode> mode);
    // The keys set up for reads of the mode, or null when they are not.
    [[nodiscard]] const crypto::Read_keys* for_mode(Mode mode) const;

private:
    std::optional<crypto::Read_keys> aes_;
    std::optional<crypto::Read_keys> lrp_;
};

// What a check found, with its trace.
struct Outcome {
    crypto::Read_check check;
    crypto::Read_trace trace;
};

// Checks the read under the keys (prepared ones when there are), the file key
// diversified with the read's UID when asked; the trace is filled on request.
Outcome check_read(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read,
                   const Prepared_keys* prepared, bool with_trace);

// Whether an alternative of the read is valid; one that cannot be checked is
// not.
bool valid_with(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read);

// Turns a problem of a checked read into the usage error that names where
// the value at fault came from.
[[noreturn]] void throw_read_problem(const Raw_read& raw, const crypto::Read_check& check);

std::string tag_meaning(std::uint8_t tag);
bool printable_ascii(crypto::Byte_view bytes);

// The members of verify --json after valid and reason: mode, picc_tag, uid,
// counter, tamper, tamper_authenticated, file_data, file_data_authenticated,
// mac_input. With a wrong card data tag, nothing
// of the read is known: UID, counter and file data are null.
void write_read_members(Json_writer& json, const Decoded_read& d, const crypto::Read_check& check);
