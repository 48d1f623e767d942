/*
 * Turns a read from a URL or from separate fields into the bytes and views that the checks work
 * on. The from_ functions first collect Raw_values, pieces of text paired with the input they came
 * from, so that later errors can name it. decode_read then fills a Decoded_read from them,
 * settling the mode, and records whether the MAC input holds the file data and the tamper status.
 * Once a check has run, reported_tamper and authenticated combine its result with that record. The
 * raw values stay views, so the URL or the fields must outlive them.
 */
#include "core/read/read_input.hpp"

#include <algorithm>
#include <utility>

#include "core/common/usage_error.hpp"
#include "core/layout/url_query.hpp"
#include "crypto/read_flow.hpp"

Raw_read from_template(std::string_view url, const Url_template& tmpl) {
    // A matching fixed layout spares the walk. walked is filled only when layout is null, which
    // the choices between the two below rely on.
    const Url_template::Fixed_layout* layout = matching_layout(tmpl, url);
    std::optional<Template_match> walked;
    if (layout == nullptr) {
        walked = walk_template(tmpl, url);
        if (!walked->error.empty()) {
            throw Usage_error(SDM_INPUT(url) ": " + walked->error);
        }
    }
    const auto& fields = layout != nullptr ? layout->fields : walked->fields;
    const Span mac_input = layout != nullptr ? layout->mac_input : walked->mac_input;
    Raw_read read;
    for (std::size_t i = 0; i < field_count; ++i) {
        // mac_start marks a position and has no value to decode, so it is left out and its entry
        // in the table below is empty.
        if (fields[i] && static_cast<Field>(i) != Field::mac_start) {
            // Indexed by Field, so the entries must stay in the order of that enum, or errors
            // would name the wrong placeholder.
            static constexpr std::array<std::string_view, field_count> where{
                SDM_INPUT(url) ": {picc}",
                SDM_INPUT(url) ": {uid}",
                SDM_INPUT(url) ": {ctr}",
                SDM_INPUT(url) ": {enc}",
                SDM_INPUT(url) ": {tt}",
                SDM_INPUT(url) ": {mac}",
                ""};
            read.fields[i] = Raw_value{url.substr(fields[i]->offset, fields[i]->length), where[i]};
        }
    }
    read.mac_input = url.substr(mac_input.offset, mac_input.length);
    read.mac_missing = SDM_INPUT(template) ": no {mac}; the read's MAC is needed";
    read.url = url;
    read.mac_span = fields[static_cast<std::size_t>(Field::mac)];
    return read;
}

Raw_read from_query(std::string_view url) {
    const Query_match match = match_query(url);
    if (!match.error.empty()) {
        throw Usage_error(SDM_INPUT(url) ": " + match.error);
    }
    const auto given = [&match](Field field) {
        return match.fields[static_cast<std::size_t>(field)].has_value();
    };
    // Encrypted file data needs a UID and a counter, from the card data or in plain text. A query
    // with e and c alone is refused here, while one that also has both plain values passes.
    if (given(Field::enc) && !given(Field::picc) && !(given(Field::uid) && given(Field::ctr))) {
        // AN12196's example layout puts the card data in e.
        throw Usage_error(
            std::string(match.where[static_cast<std::size_t>(Field::enc)]) +
            ": read as the encrypted file data, which needs the UID and the counter, and the "
            "read has no card data (picc_data or p); where it holds the card data, give the "
            "tag's layout with " SDM_INPUT(
                template) ", such as https://example.com/?e={picc}&c={mac}" +
            unread_parameter_note(match.unread_hex));
    }
    Raw_read read;
    for (std::size_t i = 0; i < field_count; ++i) {
        if (match.fields[i]) {
            read.fields[i] = Raw_value{url.substr(match.fields[i]->offset, match.fields[i]->length),
                                       match.where[i]};
        }
    }
    read.mac_input = url.substr(match.mac_input.offset, match.mac_input.length);
    read.mac_missing = SDM_INPUT(url) ": no cmac or c parameter; the read's MAC is needed";
    read.unread_hex = match.unread_hex;
    read.url = url;
    read.mac_span = match.fields[static_cast<std::size_t>(Field::mac)];
    return read;
}

Raw_read from_fields(const Read_fields& fields) {
    Raw_read read;
    const auto set = [&read](Field field, const std::optional<std::string>& value,
                             const char* option) {
        if (value) {
            read.fields[static_cast<std::size_t>(field)] = Raw_value{*value, option};
        }
    };
    set(Field::picc, fields.picc, SDM_INPUT(picc));
    set(Field::enc, fields.enc, SDM_INPUT(enc));
    set(Field::uid, fields.uid, SDM_INPUT(uid));
    set(Field::ctr, fields.ctr, SDM_INPUT(ctr));
    set(Field::tt, fields.tt, SDM_INPUT(tt));
    set(Field::mac, fields.mac, SDM_INPUT(mac));
    // No MAC input means a MAC over nothing, not an error. read.url stays unset, which tells
    // mac_input_holds to compare texts instead of positions.
    read.mac_input = fields.mac_input ? std::string_view(*fields.mac_input) : std::string_view();
    read.mac_missing = SDM_INPUT(mac) ": missing; the read's MAC is needed";
    return read;
}

Raw_read raw_read_of(const Read_options& options, const Read_fields& fields,
                     const std::optional<std::string>& url, std::optional<Mode> given_mode) {
    if (options.url_template && !url) {
        throw Usage_error(SDM_INPUT(template) ": needs " SDM_INPUT(url));
    }
    if (!url) {
        return from_fields(fields);
    }
    return options.url_template
               ? from_template(*url, parse_template_option(*options.url_template, given_mode))
               : from_query(*url);
}

namespace {

// Whether the MAC input holds the value: where it stands in the URL they
// both come from, or, for fields given one by one, as text of its own.
bool mac_input_holds(const Raw_read& raw, const Raw_value& value) {
    // Separate fields share no buffer, so positions mean nothing and the text itself is searched
    // for.
    if (!raw.url) {
        return text_holds(raw.mac_input, value.text);
    }
    // Subtracting the pointers is valid only because both parts are views into the URL's own
    // buffer; a copied string must never be passed here.
    const auto offset = [&raw](std::string_view part) {
        return static_cast<std::size_t>(part.data() - raw.url->data());
    };
    const std::size_t input_start = offset(raw.mac_input);
    const std::size_t start = offset(value.text);
    // The value must lie wholly inside. With a MAC input of 50 characters from offset 20, a
    // 32-character value at 38 ends at 70 and is held; at 39 it is not.
    return start >= input_start && start + value.text.size() <= input_start + raw.mac_input.size();
}

std::string one_byte_short(std::size_t digits) {
    // Two hex digits fewer than a full AES or LRP card data: 30 instead of 32, or 46 instead of
    // 48. Other lengths get no hint.
    if (digits == crypto::block_size * 2 - 2 || digits == crypto::lrp_picc_size * 2 - 2) {
        return "; the card data is one byte short, which usually means the tag's placeholder is " +
               std::to_string(digits) + " characters instead of " + std::to_string(digits + 2);
    }
    return "";
}

// The card data, in the given mode or the one its length tells.
void decode_card_data(const Raw_value& value, std::optional<Mode> given_mode, Decoded_read& d) {
    const std::size_t digits = value.text.size();
    // Without a given mode, 48 digits select LRP, and 32 keep the AES that decode_read has already
    // set.
    if (!given_mode) {
        if (digits == crypto::lrp_picc_size * 2) {
            d.mode = Mode::lrp;
        } else if (digits != crypto::block_size * 2) {
            // Called only for the error it may throw about the text itself, which then comes
            // before the complaint about the length.
            static_cast<void>(decode_hex(value.where, value.text, digits / 2, ""));
            throw Usage_error(std::string(value.where) + ": " + std::to_string(digits) +
                              " hex digits, expected 32 (16 bytes) of AES card data or 48 (24 "
                              "bytes) of LRP card data" +
                              one_byte_short(digits));
        }
    }
    // d.picc is sized for LRP, the larger of the two; in AES mode only its first 16 bytes are
    // filled and viewed.
    const std::size_t size = crypto::card_data_size(d.mode);
    try {
        decode_hex_into(value.where, value.text, std::span(d.picc).first(size),
                        d.mode == Mode::aes ? "card data in AES mode" : "card data in LRP mode");
    } catch (const Usage_error& error) {
        // Reached with a given mode too, so a short value gets the same hint there.
        throw Usage_error(error.what() + one_byte_short(digits));
    }
    d.read.picc = crypto::Byte_view(d.picc).first(size);
}

// Where in the decrypted file data the tamper status stands.
void decode_tt_offset(const std::string& text, Decoded_read& d) {
    // A plain status and one inside the file data would be two answers to one question, so giving
    // both is refused.
    if (d.tamper) {
        throw Usage_error(
            SDM_INPUT(tt_offset) ": the read also mirrors a tamper status in plain text");
    }
    if (!d.read.enc) {
        throw Usage_error(
            SDM_INPUT(tt_offset) ": the read has no file data to hold the tamper status");
    }
    d.tt_offset = decode_decimal(SDM_INPUT(tt_offset), text, crypto::counter_max);
    // Two bytes must fit from the offset on: with 16 bytes of file data 14 passes and 15 does not.
    // reported_tamper takes its two bytes without a check of its own and depends on this one.
    if (*d.tt_offset + 2 > d.enc.size()) {
        throw Usage_error(SDM_INPUT(tt_offset) ": " + std::to_string(*d.tt_offset) +
                          " leaves no 2 bytes inside " + std::to_string(d.enc.size()) +
                          " bytes of file data; expected 0 to " + std::to_string(d.enc.size() - 2));
    }
}

}  // namespace

bool reports_file_data(const crypto::Read_check& check) {
    return !tag_failed(check) && check.file_data.has_value();
}

// Three answers: nothing when the read has no such value, false when it is uncovered or the read
// is not valid, true only when both hold.
std::optional<bool> authenticated(std::optional<bool> covered, const crypto::Read_check& check) {
    if (!covered) {
        return std::nullopt;
    }
    return *covered && check.valid();
}

std::optional<std::string> reported_tamper(const Decoded_read& d, const crypto::Read_check& check) {
    if (d.tamper) {
        return d.tamper;
    }
    // The offset points into decrypted data, so there is no status to report until the check has
    // produced that data.
    if (d.tt_offset && reports_file_data(check)) {
        const auto at = check.file_data->begin() + static_cast<std::ptrdiff_t>(*d.tt_offset);
        return std::string(at, at + 2);
    }
    return std::nullopt;
}

void decode_read(const Raw_read& raw, const Read_options& options, std::optional<Mode> given_mode,
                 Decoded_read& d, bool mac_needed) {
    // AES is only a starting point: card data of LRP length changes it when no mode was given. A
    // read without card data keeps it.
    d.mode = given_mode.value_or(Mode::aes);
    if (const auto& value = raw[Field::picc]) {
        decode_card_data(*value, given_mode, d);
    }
    if (const auto& value = raw[Field::enc]) {
        d.enc = decode_hex_blocks(value->where, value->text, "encrypted file data");
        // The view is taken after d.enc has its final contents; assigning to or resizing d.enc
        // later would leave it dangling.
        d.read.enc = crypto::Byte_view(d.enc);
    }
    if (const auto& uid = raw[Field::uid]) {
        d.read.plain.uid = decode_uid(uid->where, uid->text);
    }
    if (const auto& ctr = raw[Field::ctr]) {
        d.read.plain.counter = decode_plain_counter(ctr->where, ctr->text);
    }
    if (const auto& tt = raw[Field::tt]) {
        d.tamper = check_tamper_text(tt->where, tt->text);
    }
    // Must come after the file data and the plain status are decoded, since decode_tt_offset looks
    // at both.
    if (options.tt_offset) {
        decode_tt_offset(*options.tt_offset, d);
    }
    if (const auto& mac_value = raw[Field::mac]) {
        decode_hex_into(mac_value->where, mac_value->text, d.mac, "MAC");
        d.read.mac = d.mac;
    } else if (mac_needed) {
        // An unread hex parameter of the query is mentioned too, as it may be the MAC under
        // another name.
        throw Usage_error(raw.mac_missing + unread_parameter_note(raw.unread_hex));
    }
    d.read.mac_input = raw.mac_input;
    // Coverage is judged on the text as the tag wrote it, not on the decoded bytes, because the
    // MAC input is text as well.
    if (const auto& enc = raw[Field::enc]) {
        d.file_data_covered = mac_input_holds(raw, *enc);
    }
    if (const auto& tt = raw[Field::tt]) {
        d.tamper_covered = mac_input_holds(raw, *tt);
    } else if (d.tt_offset) {
        // A status inside the file data is covered exactly when the file data is.
        d.tamper_covered = d.file_data_covered;
    }
}
