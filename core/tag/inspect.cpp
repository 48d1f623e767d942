/*
 * Gathers what a tag tells about itself, first by plain commands and then, when key 0 is given or
 * derived, in authenticated sessions, and writes the findings as JSON. inspect_tag checks the
 * options, opens the link and hands a Tag_reader to inspect, whose steps fill one shared
 * Inspection. Later steps build on earlier ones: file 2's settings decide how the counter is read,
 * and with the URL and the known keys they let check_tap judge the read. A refused plain query
 * leaves its value empty, to be written as null, while a failed authentication throws and ends the
 * inspection.
 */
#include "core/tag/inspect.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/keys/derive.hpp"
#include "core/read/verify.hpp"
#include "core/tag/card_link.hpp"
#include "core/tag/configure.hpp"
#include "core/tag/provision.hpp"
#include "core/tag/status_word_codes.hpp"
#include "core/tag/status_words.hpp"
#include "core/tag/tag_reader.hpp"
#include "crypto/originality.hpp"

namespace {

constexpr std::uint8_t key_count = inspected_key_count;

// The tag's keys this run knows: key 0 given, or each key of a KDF.
struct Known_keys {
    // The index is the key number, and an empty slot is a key this run does not know. With
    // auth_key alone slot 0 is filled; with a KDF, slots 0 to 4.
    std::array<std::optional<crypto::Secret_block>, key_count> keys;
};

// Writes into the caller's block, so a slot made by emplace() is filled in place. The size is
// checked first because the copy takes its length from the decoded bytes: 30 digits make 15 bytes
// and throw here.
void set_key(const char* where, crypto::Secret_block& key, const Key_text& hex_text) {
    Hex_decoded decoded = hex_decode(hex_text);
    if (decoded.error || decoded.bytes.size() != 16) {
        throw Usage_error(std::string(where) + ": expected 32 hex digits (an AES-128 key)");
    }
    std::copy(decoded.bytes.begin(), decoded.bytes.end(), key.data());
}

// Key n of the tag with this UID as provision gives it, in each scheme (its
// key 1, the meta read key, is every tag's): by the same function.
void kdf_key(const Inspect_options& options, const crypto::Uid& uid, std::uint8_t n,
             crypto::Secret_block& key) {
    // Both options can be dereferenced because check_options refuses one without the other.
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(master_key), *options.master_key);
    derive_tag_key(decode_kdf(*options.kdf), SDM_INPUT(master_key), master, n, &uid, key);
}

// Runs before a reader is opened, so a mistake found here ends the run before any tag is touched.
// Later steps rely on it: reader is set, kdf and master_key come as a pair, and key 0 has a single
// source.
void check_options(const Inspect_options& options) {
    if (!options.reader) {
        throw Usage_error(SDM_INPUT(reader) ": missing; sdm-vector readers lists them");
    }
    if (options.auth_key && (options.kdf || options.master_key)) {
        throw Usage_error(
            SDM_INPUT(auth_key) ": not with " SDM_INPUT(kdf) ", whose master gives key 0");
    }
    if (options.kdf.has_value() != options.master_key.has_value()) {
        throw Usage_error(options.kdf ? SDM_INPUT(kdf) ": needs " SDM_INPUT(master_key)
                                      : SDM_INPUT(master_key) ": needs " SDM_INPUT(kdf));
    }
    if (options.kdf && !kdf_named(*options.kdf)) {
        throw Usage_error(SDM_INPUT(kdf) ": an10922, sdm-backend or sdm-backend-legacy");
    }
    if (options.auth_key) {
        // Decoded into a throwaway block for the sake of its error; find_known_keys decodes the
        // text again when the key is needed.
        crypto::Secret_block key;
        set_key(SDM_INPUT(auth_key), key, *options.auth_key);
    }
    if (options.public_key) {
        static_cast<void>(decode_hex(SDM_INPUT(public_key), *options.public_key,
                                     crypto::originality_key_size,
                                     "an uncompressed secp224r1 point (04 || X || Y)"));
    }
}

std::uint32_t le24_of(const std::vector<std::uint8_t>& bytes) {
    // Needs at least three bytes, which the callers ensure by accepting an answer of exactly 5.
    // The bytes 05 01 00 give 5 + 1 * 256 = 261.
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    return upper_hex(bytes);
}

// GetFileSettings of files 1 to 3 outside a session, each checked with the
// rules of settings; file 2 with the NDEF file, which gives its template.
void read_files(Tag_reader& reader, Inspection& out) {
    for (std::uint8_t n = 1; n <= 3; ++n) {
        File_report file;
        file.number = n;
        const Plain_answer answer = reader.plain_command(
            "reading file " + std::to_string(n) + "'s settings (GetFileSettings)", 0xF5,
            std::array<std::uint8_t, 1>{n}, 64);
        // A refusal is recorded and the loop goes on, so the remaining files are still asked.
        if (answer.status != tag_status::native_ok) {
            file.refused = answer.status;
            out.files.push_back(std::move(file));
            continue;
        }
        Settings_options settings;
        settings.get_file_settings = hex_of(answer.data);
        // out.url is set by read_ndef, which therefore has to run first. Without a URL, file 2 is
        // checked from its settings alone, like files 1 and 3.
        const bool with_ndef = n == 2 && out.url;
        if (with_ndef) {
            settings.ndef = hex_of(out.ndef);
        }
        try {
            // parsed is assigned before the check, so it stays if check_settings throws.
            // ndef_settings then still finds file 2 while ndef_check gives null, which is why
            // check_tap tests both.
            file.parsed = parse_get_file_settings("GetFileSettings", answer.data);
            file.settings = check_settings(settings);
        } catch (const Usage_error& error) {
            file.problem = spelled(error.what(), member_spelling);
        }
        out.files.push_back(std::move(file));
    }
}

void read_key_versions(Tag_reader& reader, Inspection& out) {
    for (std::uint8_t n = 0; n < key_count; ++n) {
        const Plain_answer answer =
            reader.plain_command("reading key " + std::to_string(n) + "'s version (GetKeyVersion)",
                                 0x64, std::array<std::uint8_t, 1>{n}, 1);
        // A refusal or an answer of another length leaves the slot empty, which marks it for
        // read_in_session to ask again under key 0.
        if (answer.status == tag_status::native_ok && answer.data.size() == 1) {
            out.key_versions[n] = answer.data[0];
        }
    }
}

// File 2's settings as the tag told them, when it did.
const File_settings* ndef_settings(const Inspection& in) {
    // The result points into in.files, so it holds only while that vector is unchanged. Null means
    // file 2 was not read or could not be parsed.
    const auto file = std::find_if(in.files.begin(), in.files.end(),
                                   [](const File_report& f) { return f.number == 2 && f.parsed; });
    return file == in.files.end() ? nullptr : &file->parsed->settings;
}

// The SDM read counter, outside a session where its retrieval is free.
void read_counter_free(Tag_reader& reader, Inspection& out) {
    const File_settings* s = ndef_settings(out);
    // Where retrieval takes a key, the counter is left to read_counter_keyed.
    if (s == nullptr || !s->sdm || s->ctr_ret != key_free) {
        return;
    }
    const Plain_answer answer = reader.plain_command("reading the SDM counter (GetFileCounters)",
                                                     0xF6, std::array<std::uint8_t, 1>{2}, 5);
    if (answer.status == tag_status::native_ok && answer.data.size() == 5) {
        out.sdm_counter = le24_of(answer.data);
    }
}

// Read_Sig outside a session (free unless random ID is on), checked against
// the UID: GetCardUID's when a session read it, else GetVersion's.
void read_signature(Tag_reader& reader, Inspection& out) {
    const Plain_answer answer =
        reader.plain_command("reading the signature (Read_Sig)", 0x3C,
                             std::array<std::uint8_t, 1>{0x00}, crypto::originality_signature_size);
    // Read_Sig has a success status of its own besides the general one, so either is accepted.
    // Otherwise signature stays empty, and so does verified, which is neither a pass nor a
    // failure.
    if ((answer.status == tag_status::native_ok ||
         answer.status == tag_status::native_signature_ok) &&
        answer.data.size() == crypto::originality_signature_size) {
        out.signature = answer.data;
    }
}

void check_signature(const Inspect_options& options, Inspection& out) {
    if (!out.signature) {
        return;
    }
    std::vector<std::uint8_t> key(crypto::ntag424_originality_key.begin(),
                                  crypto::ntag424_originality_key.end());
    if (options.public_key) {
        key = decode_hex(SDM_INPUT(public_key), *options.public_key, crypto::originality_key_size,
                         "an uncompressed secp224r1 point (04 || X || Y)");
        out.nxp_key = false;
    }
    const crypto::Uid uid = out.card_uid.value_or(out.version.uid);
    const crypto::Originality_check checked = crypto::originality_verify(key, uid, *out.signature);
    // An error is reported as a fault of the public key and throws. A verdict other than genuine
    // sets verified to false, and the inspection is still returned.
    if (checked.error) {
        throw Usage_error(SDM_INPUT(public_key) ": " + checked.error->text);
    }
    out.verified = checked.verdict == crypto::Originality::genuine;
}

void read_ndef(Tag_reader& reader, Inspection& out) {
    out.ndef = reader.read_ndef_file();
    // The first two bytes are the length of the NDEF message, so two zeros mean an empty file:
    // there is nothing to parse and url stays empty.
    if (out.ndef[0] != 0 || out.ndef[1] != 0) {
        try {
            out.url = parse_ndef_uri("the NDEF file", out.ndef).url;
        } catch (const Usage_error&) {
            out.url.reset();  // no single URI record: no URL to tell
        }
    }
}

void find_known_keys(const Inspect_options& options, const crypto::Uid& uid, Known_keys& known) {
    // Slot 0 is filled whichever of the two options is given, which read_in_session depends on
    // when it dereferences keys[0].
    if (options.auth_key) {
        set_key(SDM_INPUT(auth_key), known.keys[0].emplace(), *options.auth_key);
    }
    if (options.kdf) {
        for (std::uint8_t n = 0; n < key_count; ++n) {
            kdf_key(options, uid, n, known.keys[n].emplace());
        }
    }
}

void authenticate_with(Tag_reader& reader, std::uint8_t key_no, const crypto::Secret_block& key) {
    // A rejected key comes back as false, so the tag's status is put into a Tag_status_error here.
    // That lets inspect_failure_json add its status and meaning.
    if (!reader.authenticate(key_no, key)) {
        const Status_meaning meaning =
            status_meaning(tag_status::native_authentication_error, 0x71);
        throw Tag_status_error("authenticating with key " + std::to_string(key_no) +
                                   ": the tag answered 91AE (" + meaning.name + ": " +
                                   meaning.meaning + ")",
                               tag_status::native_authentication_error, 0x71);
    }
}

// In a session of key 0: the UID under random ID, and each key's version
// where the tag tells it only there.
void read_in_session(Tag_reader& reader, const Known_keys& known, Inspection& out) {
    reader.select_application();
    authenticate_with(reader, 0, *known.keys[0]);
    out.card_uid = reader.card_uid();
    for (std::uint8_t n = 0; n < key_count; ++n) {
        // Versions already told outside a session are kept: if keys 0 and 1 were told and key 2
        // was not, asking starts at key 2.
        if (out.key_versions[n]) {
            continue;
        }
        try {
            const crypto::Secret_bytes version =
                reader.command("reading key " + std::to_string(n) + "'s version (GetKeyVersion)",
                               0x64, std::array<std::uint8_t, 1>{n}, {}, Comm_mode::mac);
            if (version.size() == 1) {
                out.key_versions[n] = version[0];
            }
        } catch (const Tag_status_error&) {
            // Stands in the handler and not in the try block, so a failure here leaves the
            // function and ends the inspection. After the break, versions not yet read stay empty.
            authenticate_with(reader, 0, *known.keys[0]);  // the refusal ended the session
            break;
        }
    }
}

// The counter in a session of its retrieval key, when this run knows it.
void read_counter_keyed(Tag_reader& reader, const Known_keys& known, Inspection& out) {
    const File_settings* s = ndef_settings(out);
    // The bound is tested before ctr_ret serves as an index, since the settings can hold numbers
    // that name no key. With auth_key alone, a ctr_ret of 0 goes on and a ctr_ret of 2 returns,
    // because slot 2 is empty.
    if (out.sdm_counter || s == nullptr || !s->sdm || s->ctr_ret >= key_count ||
        !known.keys[s->ctr_ret]) {
        return;
    }
    // Authenticates even when ctr_ret is 0, so this step does not depend on the session
    // read_in_session left behind.
    authenticate_with(reader, s->ctr_ret, *known.keys[s->ctr_ret]);
    const crypto::Secret_bytes counter =
        reader.command("reading the SDM counter (GetFileCounters)", 0xF6,
                       std::array<std::uint8_t, 1>{2}, {}, Comm_mode::full);
    if (counter.size() == 5) {
        out.sdm_counter = le24_of(std::vector<std::uint8_t>(counter.begin(), counter.end()));
    }
}

// The URL read is a tap: checked with the keys of the settings' key numbers.
Tap_report check_tap(const Known_keys& known, const Inspection& in) {
    Tap_report tap;
    const File_settings* s = ndef_settings(in);
    const Settings_check* check = in.ndef_check();
    // Each of these returns leaves checked false, so failed() does not count the tap against the
    // tag.
    if (s == nullptr || check == nullptr || !s->sdm || !in.url || !check->url_template) {
        tap.reason = "the tag gives no template to check a tap with";
        return tap;
    }
    Verify_options verify;
    verify.url = in.url;
    verify.url_template = check->url_template;
    Given_keys keys;
    for (const std::uint8_t key_no : {s->meta_read, s->file_read}) {
        // A number above 4 has no slot in known.keys, so that part of Given_keys is left as it was
        // built and the check goes on.
        if (key_no >= key_count) {
            continue;
        }
        // With auth_key alone, a meta_read of 0 and a file_read of 2 stop here, naming key 2.
        if (!known.keys[key_no]) {
            tap.reason = "key " + std::to_string(key_no) + " is not known to this run";
            return tap;
        }
        const crypto::Secret_block& key = *known.keys[key_no];
        // Two separate tests and no else: when meta_read and file_read are both 2, the same key
        // has to fill both parts.
        if (key_no == s->meta_read) {
            keys.meta.emplace(key.data(), key.data() + key.size());
        }
        if (key_no == s->file_read) {
            keys.file.assign(key.data(), key.data() + key.size());
        }
    }
    Checked_read read;
    Read_explanation explanation;
    try {
        explain_read(verify, keys, read, explanation);
    } catch (const Usage_error& error) {
        tap.reason = spelled(error.what(), member_spelling);
        return tap;
    }
    tap.checked = true;
    tap.valid = read.valid();
    tap.counter = read.counter();
    tap.reason = tap.valid ? "" : reason_name(read.reason);
    return tap;
}

Inspection inspect(Tag_reader& reader, const Inspect_options& options) {
    // The order carries the data: read_ndef precedes read_files, which checks file 2 together with
    // the NDEF file, and read_files precedes both counter reads, which look up file 2's settings.
    Inspection out;
    reader.select_application();
    out.version = reader.get_version();
    read_signature(reader, out);
    read_key_versions(reader, out);
    read_ndef(reader, out);
    reader.select_application();
    read_files(reader, out);
    read_counter_free(reader, out);
    if (options.auth_key || options.kdf) {
        Known_keys known;
        // GetVersion's UID is used because card_uid is not there yet: the session that reads it
        // needs these keys first.
        find_known_keys(options, out.version.uid, known);
        read_in_session(reader, known, out);
        read_counter_keyed(reader, known, out);
        out.tap = check_tap(known, out);
    }
    // Comes after the session because card_uid, when it was read there, replaces GetVersion's UID
    // in the check.
    check_signature(options, out);
    return out;
}

// GetVersion's storage size byte: 2^n bytes for its 7 high bits n, or
// between 2^n and 2^(n+1) when its lowest bit is set.
void write_part(Json_writer& json, const std::array<std::uint8_t, 7>& part) {
    json.begin_object();
    json.key("vendor").number(part[0]).key("vendor_name");
    part[0] == 0x04 ? static_cast<void>(json.string("NXP")) : static_cast<void>(json.null());
    json.key("type").number(part[1]).key("type_name");
    part[1] == 0x04 ? static_cast<void>(json.string("NTAG")) : static_cast<void>(json.null());
    json.key("subtype").number(part[2]);
    json.key("major_version").number(part[3]).key("minor_version").number(part[4]);
    // A byte of 0x11 gives 0x11 >> 1 = 8 and so 1 << 8 = 256. Its low bit is set, so
    // storage_size_exact is false and the size lies between 256 and 512 bytes.
    json.key("storage_size").number(std::int64_t{1} << (part[5] >> 1));
    json.key("storage_size_exact").boolean((part[5] & 1) == 0);
    json.key("protocol").number(part[6]);
    json.key("hex").hex(part).end_object();
}

void write_version(Json_writer& json, const Tag_version& v) {
    json.key("version").begin_object();
    json.key("hardware");
    write_part(json, v.hardware);
    json.key("software");
    write_part(json, v.software);
    const std::vector<std::uint8_t>& p = v.production;
    // After the UID: the batch number in 4 bytes and a half, then the
    // calendar week (7 bits) and the year of production, both BCD.
    const std::vector<std::uint8_t> batch(p.begin() + 7, p.begin() + 12);
    // Bytes 7 to 11 make ten hex digits and the batch takes nine, so the last one is dropped: 12
    // 34 56 78 90 becomes 123456789.
    std::string batch_hex = upper_hex(batch);
    batch_hex.pop_back();
    json.key("batch").string(batch_hex);
    json.key("production_week").number(production_week(v));
    json.key("production_year").number(production_year(v));
    json.key("hex").string(upper_hex(p)).end_object();
}

void write_status(Json_writer& json, std::uint16_t status, std::uint8_t ins) {
    // Adds members to the object the caller has open, so it belongs between begin_object and
    // end_object.
    const Status_meaning meaning = status_meaning(status, ins);
    json.key("status").string(status_word_text(status));
    json.key("meaning").string(meaning.name + ": " + meaning.meaning);
}

void write_files(Json_writer& json, const Inspection& in) {
    json.key("files").begin_array();
    for (const File_report& file : in.files) {
        json.begin_object().key("number").number(file.number).key("size");
        // Null when the tag refused or the settings could not be read. size, file_settings and
        // valid are then null, and broken is an empty array, so an empty broken alone does not
        // mean that the rules hold.
        const Settings_check* s = file.settings ? &*file.settings : nullptr;
        s != nullptr && s->file_size ? static_cast<void>(json.number(*s->file_size))
                                     : static_cast<void>(json.null());
        json.key("file_settings");
        s != nullptr ? static_cast<void>(json.string(s->file_settings))
                     : static_cast<void>(json.null());
        json.key("valid");
        s != nullptr ? static_cast<void>(json.boolean(s->broken.empty()))
                     : static_cast<void>(json.null());
        json.key("broken").begin_array();
        // The conditional makes a temporary vector, which the range-for keeps alive for the whole
        // loop.
        for (const std::string& rule : s != nullptr ? s->broken : std::vector<std::string>{}) {
            json.string(rule);
        }
        json.end_array();
        if (file.refused) {
            write_status(json, *file.refused, 0xF5);
        }
        if (!file.problem.empty()) {
            json.key("problem").string(file.problem);
        }
        json.end_object();
    }
    json.end_array();
}

void write_tap(Json_writer& json, const Inspection& in) {
    json.key("card_uid");
    in.card_uid ? static_cast<void>(json.string(upper_hex(*in.card_uid)))
                : static_cast<void>(json.null());
    json.key("tap");
    // Null means that the run had no key to check with. An object with checked false means that
    // there was a key but the check could not be made, for the reason given.
    if (!in.tap) {
        json.null();
        return;
    }
    json.begin_object().key("checked").boolean(in.tap->checked);
    json.key("valid").boolean(in.tap->valid).key("counter");
    in.tap->counter ? static_cast<void>(json.number(*in.tap->counter))
                    : static_cast<void>(json.null());
    json.key("reason").string(in.tap->reason).end_object();
}

}  // namespace

std::string inspection_json(const Inspection& in) {
    Json_writer json;
    json.begin_object().key("uid").string(upper_hex(in.version.uid));
    write_version(json, in.version);
    write_files(json, in);
    json.key("url").string_or_null(in.url);
    const Settings_check* check = in.ndef_check();
    json.key("template").string_or_null(check != nullptr ? check->url_template : std::nullopt);
    json.key("sdm_counter");
    in.sdm_counter ? static_cast<void>(json.number(*in.sdm_counter))
                   : static_cast<void>(json.null());
    json.key("key_versions").begin_array();
    // Nulls hold the place of versions that were not read, so the position in the array stays the
    // key number.
    for (const auto& version : in.key_versions) {
        version ? static_cast<void>(json.number(*version)) : static_cast<void>(json.null());
    }
    json.end_array();
    json.key("originality").begin_object().key("signature");
    in.signature ? static_cast<void>(json.string(upper_hex(*in.signature)))
                 : static_cast<void>(json.null());
    json.key("verified").boolean_or_null(in.verified);
    json.key("key").string(in.nxp_key ? "nxp" : "given").end_object();
    write_tap(json, in);
    json.end_object();
    return json.text() + "\n";
}

Inspection inspect_tag(const Inspect_options& options) {
    check_options(options);
    // Declared before the reader that is built on it, so the link is destroyed after the reader.
    const std::unique_ptr<Card_link> link =
        pcsc_connect(*options.reader, card_timeout(options.timeout));
    Tag_reader reader(*link);
    return inspect(reader, options);
}

bool Inspection::failed() const {
    // A check that did not take place is no failure: an empty verified and a tap with checked
    // false both pass, so a run without keys can fail by its signature alone.
    return (verified && !*verified) || (tap && tap->checked && !tap->valid);
}

const Settings_check* Inspection::ndef_check() const {
    // Asks for settings where ndef_settings asks for parsed, so null here does not prove that the
    // tag refused.
    const auto file = std::find_if(files.begin(), files.end(), [](const File_report& f) {
        return f.number == 2 && f.settings;
    });
    return file == files.end() ? nullptr : &*file->settings;
}

namespace {

// A BCD byte as its number: 0x26 is 26.
unsigned bcd(std::uint8_t byte) {
    return (byte >> 4) * 10U + (byte & 0x0FU);
}

}  // namespace

unsigned production_week(const Tag_version& version) {
    // The mask drops the top bit, which is not part of the week: 0xA6 becomes 0x26, week 26.
    return bcd(version.production[12] & 0x7F);
}

unsigned production_year(const Tag_version& version) {
    // Two BCD digits count from 2000, so 0x23 gives 2023.
    return 2000 + bcd(version.production[13]);
}

std::string inspect_failure_json(const std::string& message, const std::exception& error) {
    Json_writer json;
    json.begin_object().key("error").string(message);
    // The cast looks at the error's real type, so callers have to pass the caught object by
    // reference; a copy sliced to std::exception would lose status and meaning.
    if (const auto* refusal = dynamic_cast<const Tag_status_error*>(&error)) {
        write_status(json, refusal->status(), refusal->ins());
    }
    json.end_object();
    return json.text() + "\n";
}
