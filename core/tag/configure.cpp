#include "core/tag/configure.hpp"

#include <algorithm>
#include <array>

#include "codec/hex.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/url_template.hpp"

namespace {

// A key number: 0 to 4, or free or none where allowed.
std::uint8_t key_number(std::string_view where, const std::optional<std::string>& text,
                        std::uint8_t fallback, bool free_allowed, bool none_allowed) {
    // The fallback is returned as it is, without a look at free_allowed or none_allowed, so the
    // caller must pass one that suits the option.
    if (!text) {
        return fallback;
    }
    // A word that is not allowed here falls through to the error below, which lists only the words
    // that are.
    if (*text == "free" && free_allowed) {
        return key_free;
    }
    if (*text == "none" && none_allowed) {
        return key_none;
    }
    // Exactly one character is taken: "4" gives 4, while "5", "04" and an empty text are refused.
    if (text->size() == 1 && (*text)[0] >= '0' && (*text)[0] <= '4') {
        return static_cast<std::uint8_t>((*text)[0] - '0');
    }
    throw Usage_error(std::string(where) + ": expected a key number 0 to 4" +
                      (free_allowed ? ", free" : "") + (none_allowed ? ", none" : "") + ", not \"" +
                      printable_text(text->substr(0, 16)) + "\"");
}

// Where each placeholder stands in the URL as the tag holds it.
struct Filled_url {
    // The whole URL, with the part that later becomes the URI prefix still in front.
    std::string url;
    // Indexed by the Field's value. Offsets count from the start of url, not from the start of the
    // NDEF file; an entry stays empty when the template lacks that field.
    std::array<std::optional<Span>, field_count> at;
};

// Builds the URL piece by piece, so the length reached before a placeholder is added is that
// placeholder's offset. Literals are copied; the other fields get zeros that hold the room the tag
// writes over.
Filled_url fill(const Url_template& tmpl, const std::vector<std::uint8_t>& file_data) {
    Filled_url out;
    for (const Segment& segment : tmpl.segments()) {
        if (segment.is_literal) {
            out.url += segment.literal;
            continue;
        }
        const std::size_t start = out.url.size();
        // The encrypted data comes out as hex, two characters a byte, so the room is twice the
        // data: 16 bytes give 16 characters of plain data, then 16 zeros, a span of 32. The data
        // goes first because the tag reads what it encrypts from there.
        if (segment.field == Field::enc) {
            out.url.append(file_data.begin(), file_data.end());
            out.url.append(file_data.size(), '0');
        } else {
            out.url.append(*tmpl.width(segment.field), '0');
        }
        out.at[static_cast<std::size_t>(segment.field)] = Span{start, out.url.size() - start};
    }
    return out;
}

// Refuses combinations that no choice of keys could satisfy, so it has to run before set_keys.
void check_template_fields(const Url_template& tmpl, bool has_file_data) {
    if (tmpl.has(Field::tt)) {
        throw Usage_error(SDM_INPUT(
            template) ": {tt} is not configured this way: the tamper status mirror belongs to "
                      "the TagTamper variant's own settings");
    }
    // {picc} needs a meta read key of 0 to 4 and a plain mirror needs free. As one setting serves
    // both, set_keys can count on seeing at most one of the two.
    if (tmpl.has(Field::picc) && (tmpl.has(Field::uid) || tmpl.has(Field::ctr))) {
        throw Usage_error(SDM_INPUT(
            template) ": {picc} not together with a plain {uid} or {ctr}: the card data "
                      "already holds them");
    }
    // Both sides are bool, so this catches either one without the other. What counts is that the
    // option was given, not how many bytes it held.
    if (tmpl.has(Field::enc) != has_file_data) {
        throw Usage_error(has_file_data ? SDM_INPUT(file_data) ": the template has no {enc}"
                                        : SDM_INPUT(template) ": {enc} needs " SDM_INPUT(
                                              file_data) ", what the tag encrypts there");
    }
}

// The key numbers of the access rights, each checked against the mirrors.
void set_keys(const Configure_options& options, const Url_template& tmpl, File_settings& s) {
    // The template decides which kind of key is right, and the options may only choose within that
    // kind. Defaults are 2 for {picc}, free for a plain mirror and none for neither.
    const bool picc = tmpl.has(Field::picc);
    const bool plain = tmpl.has(Field::uid) || tmpl.has(Field::ctr);
    const std::uint8_t meta_default = picc ? 2 : plain ? key_free : key_none;
    s.meta_read = key_number(SDM_INPUT(meta_key_no), options.meta_key_no, meta_default, true, true);
    // key_number has only checked the spelling; this checks the fit. With {uid} in the template
    // and "2" given, the number is valid but plain mirroring needs free, so it is refused.
    if ((picc && s.meta_read > 4) || (plain && s.meta_read != key_free) ||
        (!picc && !plain && s.meta_read != key_none)) {
        throw Usage_error(SDM_INPUT(
            meta_key_no) ": a key 0 to 4 encrypts {picc}, free mirrors a plain {uid} or {ctr}, "
                         "and none mirrors neither; the template asks for " +
                          std::string(picc ? "a key" : plain ? "free" : "none"));
    }
    const bool mac = tmpl.has(Field::mac);
    s.file_read =
        key_number(SDM_INPUT(file_key_no), options.file_key_no, mac ? 1 : key_none, false, true);
    // True when just one of the two holds: {mac} with none, or a key such as 3 without {mac}.
    if (mac != (s.file_read <= 4)) {
        throw Usage_error(SDM_INPUT(file_key_no) ": a key 0 to 4 with {mac}, none without");
    }
    s.ctr_ret = key_number(SDM_INPUT(counter_key_no), options.counter_key_no, 1, true, true);
    // {picc} carries both the UID and the counter, so it turns on both mirrors although neither
    // has a placeholder of its own.
    s.uid_mirror = picc || tmpl.has(Field::uid);
    s.ctr_mirror = picc || tmpl.has(Field::ctr);
}

// Needs meta_read from set_keys, and spans that all start at or after the end of the URI prefix,
// which configure_tag checks first.
void set_offsets(const Filled_url& filled, const Ndef_file& ndef, File_settings& s) {
    const auto offset = [&](Field field) -> std::optional<std::uint32_t> {
        const auto& span = filled.at[static_cast<std::size_t>(field)];
        if (!span) {
            return std::nullopt;
        }
        // From a position in the URL to one in the file: the prefix is not stored as text, so its
        // length comes off. With text_at 7 and an 8-character prefix, a placeholder at URL offset
        // 30 stands at 7 + 30 - 8 = 29 in the file.
        return static_cast<std::uint32_t>(ndef.text_at + span->offset - ndef.prefix.size());
    };
    s.uid_offset = s.meta_read == key_free ? offset(Field::uid) : std::nullopt;
    s.ctr_offset = s.meta_read == key_free ? offset(Field::ctr) : std::nullopt;
    s.picc_offset = offset(Field::picc);
    s.mac_offset = offset(Field::mac);
    s.enc_offset = offset(Field::enc);
    s.enc_file_data = s.enc_offset.has_value();
    if (s.enc_file_data) {
        s.enc_length =
            static_cast<std::uint32_t>(filled.at[static_cast<std::size_t>(Field::enc)]->length);
    }
    // Without {mac} the input offset stays unset too, even if a start was marked.
    if (s.mac_offset) {
        // Where verify starts the MAC input: {mac_start}, else {enc}, else
        // nothing before the MAC.
        s.mac_input_offset = offset(Field::mac_start);
        if (!s.mac_input_offset) {
            s.mac_input_offset = s.enc_offset ? s.enc_offset : s.mac_offset;
        }
    }
}

}  // namespace

Tag_configuration configure_tag(const Configure_options& options) {
    if (!options.url_template) {
        throw Usage_error(SDM_INPUT(template) ": missing; it is the URL the tag sends");
    }
    Tag_configuration out;
    // The mode is settled first because parsing the template and checking the rules both depend on
    // it. AES is taken when none is given.
    out.mode = decode_mode(options.mode).value_or(Mode::aes);
    if (options.file_size) {
        out.file_size = decode_decimal(SDM_INPUT(file_size), *options.file_size, 1, 256);
    }
    std::vector<std::uint8_t> file_data;
    if (options.file_data) {
        file_data = decode_hex_blocks(SDM_INPUT(file_data), *options.file_data, "file data");
    }
    const Url_template tmpl = parse_template_option(*options.url_template, out.mode);
    check_template_fields(tmpl, options.file_data.has_value());
    // A reference into the result: what the helpers below write lands directly in the returned
    // configuration.
    File_settings& s = out.settings;
    set_keys(options, tmpl, s);
    if (options.read_ctr_limit) {
        s.ctr_limit_on = true;
        // 0xFFFFFF is the largest value that fits the three bytes offset_hex writes for the limit.
        s.ctr_limit = decode_decimal(SDM_INPUT(read_ctr_limit), *options.read_ctr_limit, 0xFFFFFF);
    }
    const Filled_url filled = fill(tmpl, file_data);
    out.url = filled.url;
    out.ndef = ndef_uri_file(filled.url);
    const std::size_t prefix = out.ndef.prefix.size();
    if (std::any_of(filled.at.begin(), filled.at.end(),
                    [prefix](const auto& span) { return span && span->offset < prefix; })) {
        throw Usage_error(SDM_INPUT(template) ": a placeholder inside the URI prefix \"" +
                          out.ndef.prefix + "\"");
    }
    set_offsets(filled, out.ndef, s);
    const auto file_length = static_cast<std::uint32_t>(out.ndef.bytes.size());
    const std::vector<std::string> broken = broken_rules(
        s, out.mode, out.file_size,
        Ndef_extent{file_length, static_cast<std::uint32_t>(out.ndef.text_at), file_length});
    // The broken rules go into a single error, joined with "; ", so a user can mend them in one
    // go.
    if (!broken.empty()) {
        std::string text = SDM_INPUT(template) ": the layout breaks ";
        for (std::size_t i = 0; i < broken.size(); ++i) {
            text += (i == 0 ? "" : "; ") + broken[i];
        }
        throw Usage_error(text);
    }
    return out;
}

namespace {

// free and none are tested before the range, and a value that is neither of them nor 0 to 4 is
// shown in hex: 7 becomes "RFU 07".
std::string key_words(std::uint8_t key) {
    return key == key_free   ? "free"
           : key == key_none ? "none"
           : key <= 4        ? "key " + std::to_string(key)
                             : "RFU " + upper_hex({&key, 1});
}

}  // namespace

// Three bytes, lowest first, as the tag's commands carry them: 300 is 0x00012C and gives "2C0100".
// Bits above the 24th are dropped.
std::string offset_hex(std::uint32_t value) {
    const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(value),
                                            static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value >> 16)};
    return upper_hex(bytes);
}

namespace {

std::string sdm_option_words(const File_settings& s) {
    std::string words;
    const auto add = [&words](bool on, const char* what) {
        if (on) {
            words += (words.empty() ? "" : ", ") + std::string(what);
        }
    };
    add(s.uid_mirror, "UID mirrored");
    add(s.ctr_mirror, "read counter mirrored");
    add(s.ctr_limit_on, "read counter limit");
    add(s.enc_file_data, "file data encrypted");
    add(s.ascii, "ASCII");
    return words.empty() ? "nothing" : words;
}

// The table's order is the order of the lines. It holds pointers to the optionals, so s must
// outlive it, and unset values give no line.
void add_offset_lines(const File_settings& s, std::vector<Field_line>& out) {
    const std::array<std::pair<const char*, const std::optional<std::uint32_t>*>, 8> offsets{{
        {"UIDOffset", &s.uid_offset},
        {"SDMReadCtrOffset", &s.ctr_offset},
        {"PICCDataOffset", &s.picc_offset},
        {"SDMMACInputOffset", &s.mac_input_offset},
        {"SDMENCOffset", &s.enc_offset},
        {"SDMENCLength", &s.enc_length},
        {"SDMMACOffset", &s.mac_offset},
        {"SDMReadCtrLimit", &s.ctr_limit},
    }};
    for (const auto& [name, value] : offsets) {
        if (!*value) {
            continue;
        }
        // The name decides the kind: SDMENCLength and SDMReadCtrLimit do not end in "Offset", so
        // they get neither the word "offset" nor a position in the last member. Renaming an entry
        // can change this.
        const bool is_offset = std::string_view(name).ends_with("Offset");
        const std::uint32_t v = **value;
        out.push_back({name, offset_hex(v),
                       std::string(is_offset ? "offset " : "") + number_words(v),
                       is_offset ? *value : std::nullopt});
    }
}

}  // namespace

std::vector<Field_line> field_lines(const File_settings& s) {
    std::vector<Field_line> out;
    // Taken from the encoded command data rather than built again, so the hex shown is the byte
    // the tag would be sent.
    const std::uint8_t option = change_file_settings_data(s)[0];
    out.push_back({"FileOption", upper_hex({&option, 1}),
                   std::string(s.sdm ? "SDM on" : "SDM off") + ", " +
                       (s.comm_mode == 0   ? "plain communication"
                        : s.comm_mode == 1 ? "MAC communication"
                        : s.comm_mode == 3 ? "full (encrypted) communication"
                                           : "communication mode RFU"),
                   std::nullopt});
    // Each half byte is one right, and the second byte holds read and write. Access bytes 12 34
    // read as: read key 3, write key 4, read-write key 1, change key 2.
    out.push_back({"AccessRights", upper_hex(s.access),
                   "read " + key_words(s.access[1] >> 4) + ", write " +
                       key_words(s.access[1] & 0x0F) + ", read-write " +
                       key_words(s.access[0] >> 4) + ", change " + key_words(s.access[0] & 0x0F),
                   std::nullopt});
    // Must come before the lines below, which index SDM bytes that belong to the data only when
    // SDM is on.
    if (!s.sdm) {
        return out;
    }
    // Byte 0 is FileOption and bytes 1 and 2 the access rights, so the SDM options are at 3 and
    // the SDM access rights at 4 and 5.
    const std::vector<std::uint8_t> data = change_file_settings_data(s);
    out.push_back({"SDMOptions", upper_hex({&data[3], 1}), sdm_option_words(s), std::nullopt});
    out.push_back({"SDMAccessRights", upper_hex({&data[4], 2}),
                   "counter retrieval " + key_words(s.ctr_ret) + ", meta read " +
                       key_words(s.meta_read) + ", file read " + key_words(s.file_read),
                   std::nullopt});
    add_offset_lines(s, out);
    return out;
}

namespace {

// Writes all eight keys, with null for an unset value, so a reader can tell "not set" from offset
// 0. Values are plain numbers here, unlike the low-byte-first hex in "fields".
void write_offsets(Json_writer& json, const File_settings& s) {
    const auto member = [&json](std::string_view name, const std::optional<std::uint32_t>& v) {
        json.key(name);
        if (v) {
            json.number(*v);
        } else {
            json.null();
        }
    };
    json.key("offsets").begin_object();
    member("uid", s.uid_offset);
    member("read_ctr", s.ctr_offset);
    member("picc_data", s.picc_offset);
    member("mac_input", s.mac_input_offset);
    member("enc", s.enc_offset);
    member("enc_length", s.enc_length);
    member("mac", s.mac_offset);
    member("read_ctr_limit", s.ctr_limit);
    json.end_object();
}

void write_fields(Json_writer& json, const File_settings& s) {
    json.key("fields").begin_array();
    for (const Field_line& line : field_lines(s)) {
        json.begin_object().key("name").string(line.name).key("hex").string(line.hex);
        json.key("meaning").string(line.words).end_object();
    }
    json.end_array();
}

}  // namespace

std::string configuration_json(const Tag_configuration& c) {
    Json_writer json;
    json.begin_object();
    json.key("ndef").string(upper_hex(c.ndef.bytes));
    json.key("file_settings").string(upper_hex(change_file_settings_data(c.settings)));
    write_offsets(json, c.settings);
    json.key("url").string(c.url);
    write_fields(json, c.settings);
    json.end_object();
    return json.text();
}

Tag_read_back read_back_of(const Settings_options& options) {
    // Equal means both were given or neither was; either way there is no single source to read.
    if (options.file_settings.has_value() == options.get_file_settings.has_value()) {
        throw Usage_error(SDM_INPUT(file_settings) " or " SDM_INPUT(
            get_file_settings) ": give one of them, the tag's settings");
    }
    const Mode mode = decode_mode(options.mode).value_or(Mode::aes);
    // The two options hold different layouts, the data of a command and the answer to one, so each
    // has its own parser. Both yield the same type, and the code after this need not know which it
    // was.
    const Read_back_settings settings =
        options.file_settings
            ? parse_change_file_settings(SDM_INPUT(file_settings),
                                         any_hex(SDM_INPUT(file_settings), *options.file_settings))
            : parse_get_file_settings(
                  SDM_INPUT(get_file_settings),
                  any_hex(SDM_INPUT(get_file_settings), *options.get_file_settings));
    // Stays empty when no NDEF file was given, which is kept apart from a file of no bytes.
    std::optional<std::vector<std::uint8_t>> ndef;
    if (options.ndef) {
        ndef = any_hex(SDM_INPUT(ndef), *options.ndef);
    }
    return read_back(settings, std::move(ndef), mode);
}

Settings_check check_settings(const Settings_options& options) {
    const Tag_read_back tag = read_back_of(options);
    const File_settings& s = tag.read_back.settings;
    Settings_check out;
    out.file_settings = upper_hex(change_file_settings_data(s));
    // Passed on as an optional, so a caller can see that the size was not known; settings_json
    // puts 256 in its place.
    out.file_size = tag.read_back.file_size;
    out.broken = rules_broken(tag);
    Tag_template tmpl = template_of(tag);
    out.url_template = std::move(tmpl.text);
    out.template_problem = std::move(tmpl.why);
    return out;
}

// The verdict goes out twice, as "valid" in the text and through holds. holds is set only once the
// input has been read and checked, so a Usage_error from reading it leaves the caller's value as
// it was.
std::string settings_json(const Settings_options& options, bool& holds) {
    const Tag_read_back tag = read_back_of(options);
    const File_settings& s = tag.read_back.settings;
    // This default is only for the "file_size" shown; rules_broken works from the tag as it was
    // read back.
    const std::uint32_t file_size = tag.read_back.file_size.value_or(256);
    const std::vector<std::string> broken = rules_broken(tag);
    holds = broken.empty();
    Json_writer json;
    json.begin_object().key("valid").boolean(holds);
    json.key("broken").begin_array();
    for (const std::string& rule : broken) {
        json.string(rule);
    }
    json.end_array();
    json.key("file_type");
    // The conditional stands as a statement, so both arms are cast to void to discard what the
    // writer returns.
    tag.read_back.file_type ? static_cast<void>(json.number(*tag.read_back.file_type))
                            : static_cast<void>(json.null());
    json.key("file_size").number(file_size);
    json.key("file_settings").string(upper_hex(change_file_settings_data(s)));
    write_fields(json, s);
    write_offsets(json, s);
    const Tag_template tmpl = template_of(tag);
    json.key("template");
    // Of "template" and "template_problem" exactly one is null: the text when there is one,
    // otherwise the reason there is none.
    tmpl.text ? static_cast<void>(json.string(*tmpl.text)) : static_cast<void>(json.null());
    json.key("template_problem");
    tmpl.text ? static_cast<void>(json.null()) : static_cast<void>(json.string(tmpl.why));
    json.end_object();
    return json.text();
}
