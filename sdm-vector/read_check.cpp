/*
 * Takes one read from the user's text to a verdict and its JSON members. The three from_ functions
 * each fill a Raw_read with views into the caller's text, and decode_read turns those into bytes
 * and notes what the MAC input holds. check_read then runs the crypto under the given or prepared
 * keys, and write_read_members and covered_by_mac interpret its result together with the
 * Decoded_read. Input that cannot be decoded throws Usage_error, while a read that merely fails
 * its check comes back in the Outcome. The source text must outlive the Raw_read and the
 * Decoded_read, since both keep views into it.
 */
#include "sdm-vector/read_check.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "codec/hex.hpp"
#include "crypto/diversify.hpp"
#include "crypto/key_sizes.hpp"
#include "sdm-vector/url_query.hpp"
#include "sdm-vector/usage_error.hpp"

namespace {

// The width of {picc} in hex digits, or nothing when the mode is not known.
std::optional<std::size_t> picc_digits(std::optional<Mode> mode) {
    // No fixed width is passed on here, so a template can be parsed before the mode is known.
    if (!mode) {
        return std::nullopt;
    }
    // Two hex digits per byte: 16 bytes of AES card data make 32 digits, 24 bytes of LRP card data
    // make 48.
    return (*mode == Mode::aes ? crypto::block_size : crypto::lrp_picc_size) * 2;
}

}  // namespace

Url_template parse_template_option(const std::string& text, std::optional<Mode> mode) {
    std::string error;
    auto tmpl = Url_template::parse(text, picc_digits(mode), error);
    if (!tmpl) {
        throw Usage_error("--template: " + error);
    }
    return std::move(*tmpl);
}

// Every text stored here is a substring view of url, never a copy. mac_input_holds depends on
// that: it compares positions by pointer, so a copied value would break it.
Raw_read from_template(std::string_view url, const Url_template& tmpl) {
    const Template_match match = match_template(tmpl, url);
    if (!match.error.empty()) {
        throw Usage_error("--url: " + match.error);
    }
    Raw_read read;
    for (std::size_t i = 0; i < field_count; ++i) {
        // mac_start is not a value to decode, so it stays out of read.fields; its entry in the
        // table below is empty.
        if (match.fields[i] && static_cast<Field>(i) != Field::mac_start) {
            // Indexed by the numeric value of Field, so the entries must stay in the enumerators'
            // order or errors will name the wrong placeholder.
            static constexpr std::array<std::string_view, field_count> where{"--url: {picc}",
                                                                             "--url: {uid}",
                                                                             "--url: {ctr}",
                                                                             "--url: {enc}",
                                                                             "--url: {tt}",
                                                                             "--url: {mac}",
                                                                             ""};
            read.fields[i] =
                Raw_value{url.substr(match.fields[i]->offset, match.fields[i]->length), where[i]};
        }
    }
    read.mac_input = url.substr(match.mac_input.offset, match.mac_input.length);
    read.mac_missing = "--template: no {mac}; the read's MAC is needed";
    read.url = url;
    read.mac_span = match[Field::mac];
    return read;
}

// Gives the same kind of Raw_read as from_template, with the values found by parameter name
// instead of by position. Here too the views must point into url itself, for the position test in
// mac_input_holds.
Raw_read from_query(std::string_view url) {
    const Query_match match = match_query(url);
    if (!match.error.empty()) {
        throw Usage_error("--url: " + match.error);
    }
    // In the order of Field, like the table in from_template.
    static constexpr std::array<std::string_view, field_count> where{"--url: parameter picc_data",
                                                                     "--url: parameter uid",
                                                                     "--url: parameter ctr",
                                                                     "--url: parameter enc",
                                                                     "--url: parameter tt",
                                                                     "--url: parameter cmac",
                                                                     ""};
    Raw_read read;
    for (std::size_t i = 0; i < field_count; ++i) {
        if (match.fields[i]) {
            read.fields[i] =
                Raw_value{url.substr(match.fields[i]->offset, match.fields[i]->length), where[i]};
        }
    }
    read.mac_input = url.substr(match.mac_input.offset, match.mac_input.length);
    read.mac_missing = "--url: no cmac or c parameter; the read's MAC is needed";
    read.url = url;
    read.mac_span = match.fields[static_cast<std::size_t>(Field::mac)];
    return read;
}

// Leaves url and mac_span empty because there is no common URL. The empty url is what makes
// mac_input_holds compare text instead of positions. The views point into the strings of options,
// which must outlive the result.
Raw_read from_fields(const Verify_options& options) {
    Raw_read read;
    const auto set = [&read](Field field, const std::optional<std::string>& value,
                             const char* option) {
        if (value) {
            read.fields[static_cast<std::size_t>(field)] = Raw_value{*value, option};
        }
    };
    set(Field::picc, options.picc, "--picc");
    set(Field::enc, options.enc, "--enc");
    set(Field::uid, options.uid, "--uid");
    set(Field::ctr, options.ctr, "--ctr");
    set(Field::tt, options.tt, "--tt");
    set(Field::mac, options.mac, "--mac");
    // Without the option the MAC input is an empty view, not an error; file data or a tamper
    // status given beside it then counts as not covered.
    read.mac_input = options.mac_input ? std::string_view(*options.mac_input) : std::string_view();
    read.mac_missing = "--mac: missing; the read's MAC is needed";
    return read;
}

// Compares the whole tag byte, not single bits, so a tag such as c4 gets the last text even though
// it shares bits with c7.
std::string tag_meaning(std::uint8_t tag) {
    if (tag == crypto::Picc_data_tag({true, true})) {
        return "UID and counter mirrored";
    }
    if (tag == crypto::Picc_data_tag({true, false})) {
        return "UID mirrored";
    }
    if (tag == crypto::Picc_data_tag({false, true})) {
        return "counter mirrored";
    }
    return "none of c7, 87 and 40: the card data did not decrypt (wrong meta read key?)";
}

// Accepts 0x20 (space) to 0x7E (tilde); 0x7F is a control character and is refused. Empty input
// counts as printable.
bool printable_ascii(crypto::Byte_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
}

// The file key is required and checked first. A --meta-key is ignored when with_meta is false, so
// a caller that needs no card data key does not fail on a malformed one.
Given_keys decode_given_keys(const Verify_options& options, bool with_meta, Mode meta_mode,
                             Mode file_mode) {
    if (!options.file_key) {
        throw Usage_error("--file-key: missing; the session keys of the MAC derive from it");
    }
    Given_keys keys;
    if (with_meta && options.meta_key) {
        keys.meta = decode_key("--meta-key", *options.meta_key, meta_mode);
    }
    // A master key is not used in a mode directly, so file_mode plays no part in decoding it;
    // check_read derives the real file key from it for each read.
    keys.file = options.diversify ? decode_master_key("--file-key", *options.file_key)
                                  : decode_key("--file-key", *options.file_key, file_mode);
    keys.diversify = options.diversify;
    if (options.div_suffix) {
        keys.div_suffix = decode_div_suffix("--div-suffix", *options.div_suffix);
    }
    return keys;
}

// Builds new buffers from the key bytes. A member added to Given_keys must be added here too, or
// copies will silently lack it.
Given_keys Given_keys::copy() const {
    Given_keys out;
    if (meta) {
        out.meta = crypto::Secret_bytes(meta->begin(), meta->end());
    }
    out.file = crypto::Secret_bytes(file.begin(), file.end());
    out.diversify = diversify;
    out.div_suffix = div_suffix;
    return out;
}

namespace {

// Whether the MAC input holds the value: where it stands in the URL they
// both come from, or, for fields given one by one, as text of its own.
bool mac_input_holds(const Raw_read& raw, const Raw_value& value) {
    if (!raw.url) {  // hex in either case stands for the same bytes
        // The casts matter: passing a negative char to std::tolower is undefined behaviour.
        const auto same = [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        };
        return std::search(raw.mac_input.begin(), raw.mac_input.end(), value.text.begin(),
                           value.text.end(), same) != raw.mac_input.end();
    }
    // Only meaningful for views into the same URL buffer, which from_template and from_query
    // provide.
    const auto offset = [&raw](std::string_view part) {
        return static_cast<std::size_t>(part.data() - raw.url->data());
    };
    const std::size_t input_start = offset(raw.mac_input);
    const std::size_t start = offset(value.text);
    // The value must lie wholly inside the input. With an input of 50 characters from offset 10, a
    // 32-character value at 20 ends at 52 and is held; at 40 it ends at 72, past 60, and is not.
    // Positions are used rather than a search because equal digits could also stand elsewhere in
    // the URL.
    return start >= input_start && start + value.text.size() <= input_start + raw.mac_input.size();
}

// Gives a hint for 30 or 46 digits, one byte less than 32 or 48, and an empty string otherwise, so
// callers can append it unconditionally.
std::string one_byte_short(std::size_t digits) {
    if (digits == crypto::block_size * 2 - 2 || digits == crypto::lrp_picc_size * 2 - 2) {
        return "; the card data is one byte short, which usually means the tag's placeholder is " +
               std::to_string(digits) + " characters instead of " + std::to_string(digits + 2);
    }
    return "";
}

}  // namespace

// Fills d.read with views into d's own vectors. Moving the result keeps those views valid, since a
// moved vector hands over its buffer, but a copy's views would still point into the original. The
// vectors must not be resized afterwards.
Decoded_read decode_read(const Raw_read& raw, const Verify_options& options,
                         std::optional<Mode> given_mode) {
    Decoded_read d;
    // AES also stands when the mode is not given and the read has no card data to tell it.
    d.mode = given_mode.value_or(Mode::aes);
    if (const auto& value = raw[Field::picc]) {
        const std::size_t digits = value->text.size();
        if (!given_mode) {
            if (digits == crypto::lrp_picc_size * 2) {
                d.mode = Mode::lrp;
            } else if (digits != crypto::block_size * 2) {
                // Called only for its exceptions, so that text that is not hex is reported as such
                // before its length is. Passing digits / 2 makes the size agree: 30 good digits
                // pass as 15 bytes and reach the error below.
                static_cast<void>(decode_hex(value->where, value->text, digits / 2, ""));
                throw Usage_error(std::string(value->where) + ": " + std::to_string(digits) +
                                  " hex digits, expected 32 (16 bytes) of AES card data or 48 (24 "
                                  "bytes) of LRP card data" +
                                  one_byte_short(digits));
            }
        }
        const std::size_t size = d.mode == Mode::aes ? crypto::block_size : crypto::lrp_picc_size;
        // Caught only to add the short-placeholder hint, which also helps when the mode was given
        // and the length test above was skipped.
        try {
            d.picc =
                decode_hex(value->where, value->text, size,
                           d.mode == Mode::aes ? "card data in AES mode" : "card data in LRP mode");
        } catch (const Usage_error& error) {
            throw Usage_error(error.what() + one_byte_short(digits));
        }
        d.read.picc = crypto::Byte_view(d.picc);
    }
    if (const auto& value = raw[Field::enc]) {
        d.enc = decode_hex_blocks(value->where, value->text, "encrypted file data");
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
    // The offset points into the file data, so it needs encrypted data and excludes a second,
    // plain tamper status.
    if (options.tt_offset) {
        if (d.tamper) {
            throw Usage_error("--tt-offset: the read also mirrors a tamper status in plain text");
        }
        if (!d.read.enc) {
            throw Usage_error("--tt-offset: the read has no file data to hold the tamper status");
        }
        d.tt_offset = decode_decimal("--tt-offset", *options.tt_offset, crypto::counter_max);
        // The status takes two bytes: in 32 bytes of file data, offset 30 is the last that fits
        // and 31 is refused. write_read_members reads both bytes without a check of its own.
        if (*d.tt_offset + 2 > d.enc.size()) {
            throw Usage_error("--tt-offset: " + std::to_string(*d.tt_offset) +
                              " leaves no 2 bytes inside " + std::to_string(d.enc.size()) +
                              " bytes of file data; expected 0 to " +
                              std::to_string(d.enc.size() - 2));
        }
    }
    const auto& mac_value = raw[Field::mac];
    if (!mac_value) {
        throw Usage_error(raw.mac_missing);
    }
    d.mac = decode_hex(mac_value->where, mac_value->text, crypto::truncated_mac_size, "MAC");
    d.read.mac = d.mac;
    d.read.mac_input = raw.mac_input;
    if (const auto& enc = raw[Field::enc]) {
        // Tests the encrypted text as it was given, not the decrypted bytes, because that text is
        // what the MAC input contains.
        d.file_data_covered = mac_input_holds(raw, *enc);
    }
    if (const auto& tt = raw[Field::tt]) {
        d.tamper_covered = mac_input_holds(raw, *tt);
    } else if (d.tt_offset) {
        // A status inside the file data is covered exactly when the file data is.
        d.tamper_covered = d.file_data_covered;
    }
    return d;
}

// After a wrong card data tag the file data is disregarded, along with any status inside it, but a
// plain tamper status still counts. Comparing with true makes an empty optional count as not
// covered. A read that reports neither value gives true.
bool covered_by_mac(const Decoded_read& d, const crypto::Read_check& check) {
    const bool tag_failed = check.failure == crypto::Read_failure::picc_tag;
    const bool file_data = !tag_failed && check.file_data.has_value();
    const bool tamper = d.tamper.has_value() || (file_data && d.tt_offset);
    return (!file_data || d.file_data_covered == true) && (!tamper || d.tamper_covered == true);
}

namespace {

// Check_key_size returns an error or nothing, so the negation means the size is accepted. Without
// a meta key the file key alone decides.
bool fits(const Given_keys& keys, Mode mode) {
    return (!keys.meta || !crypto::Check_key_size(mode, keys.meta->size())) &&
           !crypto::Check_key_size(mode, keys.file.size());
}

// Both keys set up; sizes that fit the mode cannot fail.
void set_keys(crypto::Read_keys& read_keys, const Given_keys& keys) {
    if (keys.meta) {
        static_cast<void>(read_keys.set_meta_key(*keys.meta));
    }
    static_cast<void>(read_keys.set_file_key(keys.file));
}

// An LRP read under a key of another size than 16 bytes.
[[noreturn]] void lrp_key_size_error(const Given_keys& keys) {
    // Call only after fits has refused the keys for LRP. If the meta key is absent or passes, the
    // file key must be the one at fault, and the last line dereferences its error on that ground.
    if (keys.meta) {
        if (auto error = crypto::Check_lrp_key_size(keys.meta->size())) {
            throw Usage_error("--meta-key: " + error->text);
        }
    }
    throw Usage_error("--file-key: " + crypto::Check_lrp_key_size(keys.file.size())->text);
}

}  // namespace

Prepared_keys::Prepared_keys(const Given_keys& keys, std::optional<Mode> mode) {
    if (keys.diversify) {
        // Both members stay empty, so for_mode returns null and check_read sets up keys for each
        // read.
        return;  // the file key depends on each read's UID
    }
    for (const Mode candidate : {Mode::aes, Mode::lrp}) {
        // With no mode given, keys whose sizes suit both modes are set up twice. A mode they do
        // not fit is skipped without an error here; check_read reports it if an LRP read turns up.
        if ((!mode || *mode == candidate) && fits(keys, candidate)) {
            set_keys((candidate == Mode::aes ? aes_ : lrp_).emplace(candidate), keys);
        }
    }
}

// The pointer refers to a member, so it is valid only while this object lives and stays in place.
const crypto::Read_keys* Prepared_keys::for_mode(Mode mode) const {
    const auto& keys = mode == Mode::aes ? aes_ : lrp_;
    return keys ? &*keys : nullptr;
}

// Prepared keys take the short way through Verify_read. Otherwise the check runs in two steps,
// card data first and session second, because the UID needed to diversify the file key may only
// come out of the card data.
Outcome check_read(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read,
                   const Prepared_keys* prepared, bool with_trace) {
    Outcome outcome;
    crypto::Read_trace* trace = with_trace ? &outcome.trace : nullptr;
    if (const crypto::Read_keys* ready = prepared != nullptr ? prepared->for_mode(mode) : nullptr) {
        outcome.check = crypto::Verify_read(*ready, read, trace);
        return outcome;
    }
    // The mode may have been told by the card data's length after the keys were decoded, so a key
    // that was accepted for AES can still be unfit here.
    if (mode == Mode::lrp && !fits(keys, mode)) {
        lrp_key_size_error(keys);
    }
    // The file key diversified with the UID that the card data gives.
    crypto::Read_keys read_keys(mode);
    if (keys.meta) {
        static_cast<void>(read_keys.set_meta_key(*keys.meta));
    }
    outcome.check = crypto::Read_card_data(read_keys, read, trace);
    const crypto::Read_check& check = outcome.check;
    // Stops before the file key is touched: the caller gets the error or failure in outcome.check,
    // and a wrong tag never leads to a key derived from a meaningless UID.
    if (check.error || check.failure != crypto::Read_failure::none) {
        return outcome;
    }
    if (!keys.diversify) {
        static_cast<void>(read_keys.set_file_key(keys.file));
    } else if (!check.values.uid) {
        throw Usage_error("--diversify: the read has no UID to diversify the file key with");
    } else {
        static_cast<void>(read_keys.set_file_key(
            diversified_key("--diversify", keys.file, *check.values.uid, keys.div_suffix)));
    }
    // Continues in the same outcome.check that Read_card_data filled, which is why the file key
    // had to be set just before.
    crypto::Check_session(read_keys, read, outcome.check, trace);
    return outcome;
}

// Whether an alternative of the read is valid; one that cannot be checked
// is not.
bool valid_with(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read) {
    // Only Usage_error becomes false; other exceptions pass through. With no prepared keys handed
    // over, each call sets up its own.
    try {
        return check_read(mode, keys, read, nullptr, false).check.valid();
    } catch (const Usage_error&) {
        return false;
    }
}

void throw_read_problem(const Raw_read& raw, const crypto::Read_check& check) {
    // Gives an empty prefix when the read lacks the field, so the message still reads well.
    const auto where = [&raw](Field field) -> std::string {
        const auto& value = raw[field];
        return value ? std::string(value->where) + ": " : std::string();
    };
    // The conditional yields a temporary string, whose life the const reference extends to the end
    // of the function.
    const std::string& text =
        check.error ? check.error->text : std::string("the read cannot be checked");
    // Every branch throws, including the default, as the [[noreturn]] declaration requires.
    switch (check.problem) {
        case crypto::Read_problem::uid_differs: throw Usage_error(where(Field::uid) + text);
        case crypto::Read_problem::counter_differs: throw Usage_error(where(Field::ctr) + text);
        case crypto::Read_problem::file_data_mirrors:
        case crypto::Read_problem::file_data_size: throw Usage_error(where(Field::enc) + text);
        default: throw Usage_error(text);
    }
}

void write_read_members(Json_writer& json, const Decoded_read& d, const crypto::Read_check& check) {
    const bool tag_failed = check.failure == crypto::Read_failure::picc_tag;
    json.key("mode").string(mode_name(d.mode));
    json.key("picc_tag");
    // Written even when the tag is wrong, unlike the values below, since the byte itself shows why
    // the read failed.
    if (check.picc_tag) {
        json.hex(&*check.picc_tag, 1);
    } else {
        json.null();
    }
    json.key("uid");
    if (!tag_failed && check.values.uid) {
        json.hex(check.values.uid->data(), check.values.uid->size());
    } else {
        json.null();
    }
    json.key("counter");
    if (!tag_failed && check.values.counter) {
        json.number(crypto::Counter_value(*check.values.counter));
    } else {
        json.null();
    }
    const bool file_data = !tag_failed && check.file_data;
    // Keeps three answers apart: true or false for a value that is reported, null for one that is
    // not, even if d holds a flag for it.
    const auto covered = [&json](bool shown, std::optional<bool> value) {
        json.boolean_or_null(shown ? value : std::nullopt);
    };
    json.key("tamper");
    // The same condition as in covered_by_mac; the two must change together, or the verdict and
    // the reported members will disagree.
    const bool tamper = d.tamper.has_value() || (file_data && d.tt_offset);
    if (d.tamper) {
        json.string(*d.tamper);
    } else if (tamper) {
        // Passes the two decrypted bytes on as characters, with an explicit length because no
        // terminator follows them.
        json.string(std::string_view(
            reinterpret_cast<const char*>(check.file_data->data()) + *d.tt_offset, 2));
    } else {
        json.null();
    }
    json.key("tamper_authenticated");
    covered(tamper, d.tamper_covered);
    json.key("file_data");
    if (file_data) {
        json.hex(check.file_data->data(), check.file_data->size());
    } else {
        json.null();
    }
    json.key("file_data_authenticated");
    covered(file_data, d.file_data_covered);
    json.key("mac_input").string(d.read.mac_input);
}
