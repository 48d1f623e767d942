/*
 * Makes reads as a tag would mirror them, with card data and file data encrypted, a MAC computed
 * and a URL filled in. A Read_maker turns the options into a Make_plan once, which is where bad or
 * conflicting options are refused and the keys are set up. After that make builds any one read
 * from the unchanged plan and an index that is added to the first counter. Within a read the order
 * is fixed: encrypt, put the values in place, MAC the text that results, then insert the MAC.
 * make_json runs the whole path and joins the objects.
 */
#include "core/read/make.hpp"

#include <array>
#include <cctype>
#include <memory>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/random_bytes.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/url_template.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_verifier.hpp"
#include "core/read/tamper.hpp"
#include "crypto/read_flow.hpp"

namespace {

// No text means both values. Since any other text is refused, at least one of the two is mirrored,
// and mirror_name can take "not the UID" to mean the counter.
crypto::Mirror parse_mirror(const std::optional<std::string>& text) {
    if (!text || *text == "uid,ctr" || *text == "ctr,uid") {
        return {true, true};
    }
    if (*text == "uid") {
        return {true, false};
    }
    if (*text == "ctr") {
        return {false, true};
    }
    throw Usage_error(SDM_INPUT(mirror) ": expected uid,ctr, uid or ctr");
}

std::string mirror_name(crypto::Mirror mirror) {
    return mirror.uid && mirror.counter ? "uid,ctr" : (mirror.uid ? "uid" : "ctr");
}

}  // namespace

// Appends one object and its newline to out; make_json counts on that last character. Members the
// read lacks are written as null instead of being left out. The two authenticated flags are null,
// not false, when there is no file data or status to speak of, and the counter number appears only
// if the read mirrors it, though made.counter is set in every case.
void append_made_json(std::string& out, const Made_read& read) {
    Json_writer json(out);
    json.begin_object();
    json.key("mode").string(mode_name(read.mode));
    json.key("picc").string_or_null(read.picc);
    json.key("enc").string_or_null(read.enc);
    json.key("file_data").string_or_null(read.file_data);
    json.key("file_data_authenticated")
        .boolean_or_null(read.enc ? std::optional<bool>(read.file_data_covered) : std::nullopt);
    json.key("uid").string_or_null(read.uid);
    json.key("ctr").string_or_null(read.ctr);
    json.key("counter");
    if (read.ctr) {
        json.number(read.counter);
    } else {
        json.null();
    }
    json.key("tt").string_or_null(read.tt);
    json.key("tamper_authenticated")
        .boolean_or_null(read.tt ? std::optional<bool>(read.tamper_covered) : std::nullopt);
    json.key("mac").string_or_null(read.mac);
    json.key("mac_input").string(read.mac_input);
    json.key("url").string_or_null(read.url);
    json.end_object().end_line();
}

namespace {

// Whether the span lies inside the MAC input.
bool inside(const Span& value, const Span& mac_input) {
    // Both ends count: for a MAC input from 10 to 50, a value from 18 to 50 lies inside and one
    // from 18 to 51 does not.
    return value.offset >= mac_input.offset && value.end() <= mac_input.end();
}

// A template whose {enc} (or {picc}, of a length verify only knows from the
// mode) is followed by a hex digit: verify, which finds where the value
// ends by the text after it, could end it early.
void check_readable(const Url_template& tmpl) {
    const auto& segments = tmpl.segments();
    // Written as k + 1 < size so that an empty list does not wrap below zero. The last segment
    // needs no check, as no text follows it.
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
        const Segment& segment = segments[k];
        if (segment.is_literal || (segment.field != Field::enc && segment.field != Field::picc)) {
            continue;
        }
        const Segment& after = segments[k + 1];
        // "{enc}&c={mac}" passes, while "{enc}c={mac}" is refused because c is a hex digit and
        // would read as part of the value. A placeholder right after the value is not looked at
        // here.
        if (after.is_literal && std::isxdigit(static_cast<unsigned char>(after.literal[0])) != 0) {
            throw Usage_error(SDM_INPUT(template) ": " + std::string(placeholder(segment.field)) +
                              " is followed by the hex digit '" + after.literal.substr(0, 1) +
                              "', so a read could not tell where it ends; put a character "
                              "that is no hex digit after it");
        }
    }
}

}  // namespace

// Everything decided from the options before the first read is made.
struct Make_plan {
    // Set whether or not the read mirrors it, because a master key is diversified with it.
    crypto::Uid uid{};
    std::uint32_t first_counter = 0;
    std::uint32_t count = 1;
    crypto::Mirror mirror;
    Mode mode = Mode::aes;
    std::optional<Url_template> tmpl;
    bool card_data = false;
    bool with_mac = false;
    bool plain_uid = false;
    bool plain_ctr = false;
    bool has_uid = false;  // anywhere in the read
    bool has_ctr = false;
    std::optional<std::string> tt;
    std::optional<std::string> tt_offset;  // as given, for the text form
    bool with_file_data = false;
    // The bytes to encrypt, with the tamper status already written in when an offset is given.
    std::vector<std::uint8_t> file_plain;
    std::string file_data_hex;
    std::size_t padding_size = 0;
    std::optional<std::vector<std::uint8_t>> fixed_padding;
    std::optional<crypto::Picc_random> fixed_picc_random;
    std::optional<std::string> mac_input;  // without a template
    bool has_file_key = false;
    std::unique_ptr<crypto::Read_keys> keys;  // set up once for all the reads
    crypto::Secret_bytes meta_key;            // for the sdm-check command line
    crypto::Secret_bytes file_key;            // as the tag has it, likewise
    bool meta_key_typed = false;              // shown there only when typed
    bool file_key_typed = false;
    Backend_kdf sdm_backend;        // both keys derived from the master
    bool derived_file_key = false;  // the tag's key derived from a master

    // False for every field when there is no template, so the checks that use it need not ask for
    // one first.
    [[nodiscard]] bool has(Field field) const { return tmpl && tmpl->has(field); }
};

namespace {

void plan_values(const Make_options& options, Make_plan& plan) {
    plan.uid = decode_uid(SDM_INPUT(uid), options.uid);
    plan.first_counter = decode_decimal(SDM_INPUT(counter), options.counter, crypto::counter_max);
    if (options.count) {
        plan.count = decode_decimal(SDM_INPUT(count), *options.count, 1, crypto::counter_max + 1);
    }
    // Compared by subtraction so that the sum cannot overflow; count is at least 1 and
    // first_counter at most counter_max, so neither side wraps. Starting one below counter_max, a
    // count of 2 is allowed and a count of 3 is refused.
    if (plan.count - 1 > crypto::counter_max - plan.first_counter) {
        throw Usage_error(SDM_INPUT(count) ": the counter would pass " +
                          std::to_string(crypto::counter_max));
    }
    plan.mirror = parse_mirror(options.mirror);
    plan.mode = decode_mode(options.mode).value_or(Mode::aes);
    if (options.url_template) {
        std::string error;
        // Two hex digits a byte. The size depends on the mode, so the mode has to be decoded
        // before the template is parsed.
        const std::size_t picc_digits = crypto::card_data_size(plan.mode) * 2;
        plan.tmpl = Url_template::parse(*options.url_template, picc_digits, error);
        if (!plan.tmpl) {
            throw Usage_error(SDM_INPUT(template) ": " + error);
        }
        if (options.mac_input) {
            throw Usage_error(SDM_INPUT(mac_input) ": the template says where the MAC input is");
        }
        check_readable(*plan.tmpl);
    }
    plan.mac_input = options.mac_input;
}

// What the read carries, and whether the options agree with it.
void plan_layout(const Make_options& options, Make_plan& plan) {
    // With a template its placeholders say what the read carries. Without one the keys given do: a
    // meta key means card data, a file key means a MAC, and the UID and counter count as plain
    // values only if there is no card data to hold them. The checks that follow refuse options
    // that the layout has no place for, and placeholders that no option fills.
    const bool tmpl = plan.tmpl.has_value();
    plan.card_data = tmpl ? plan.has(Field::picc) : options.meta_key.has_value();
    plan.with_mac = tmpl ? plan.has(Field::mac) : options.file_key.has_value();
    plan.plain_uid = tmpl ? plan.has(Field::uid) : !plan.card_data && plan.mirror.uid;
    plan.plain_ctr = tmpl ? plan.has(Field::ctr) : !plan.card_data && plan.mirror.counter;
    if (tmpl && !plan.card_data && options.mirror) {
        throw Usage_error(SDM_INPUT(
            mirror) ": the template has no {picc}, so there is no card data to mirror into");
    }
    if (!plan.card_data && options.padding) {
        throw Usage_error(SDM_INPUT(padding) ": there is no card data to pad (it needs " SDM_INPUT(
            meta_key) " or {picc})");
    }
    if (options.tt_offset && !options.tt) {
        throw Usage_error(SDM_INPUT(tt_offset) ": needs " SDM_INPUT(
            tt) ", the status to write into the file data");
    }
    if (options.tt_offset && plan.has(Field::tt)) {
        throw Usage_error(SDM_INPUT(tt_offset) ": the template mirrors {tt} in plain text");
    }
    if (tmpl && options.tt && !options.tt_offset && !plan.has(Field::tt)) {
        throw Usage_error(SDM_INPUT(tt) ": the template has no {tt}");
    }
    if (plan.has(Field::tt) && !options.tt) {
        throw Usage_error(SDM_INPUT(tt) ": missing; the template has {tt}");
    }
    // An offset for the tamper status is enough to fill {enc}, since plan_file_data then makes up
    // a block to write it into.
    if (plan.has(Field::enc) && !options.file_data && !options.tt_offset) {
        throw Usage_error(SDM_INPUT(file_data) ": missing; the template has {enc}");
    }
    if (tmpl && options.file_data && !plan.has(Field::enc)) {
        throw Usage_error(SDM_INPUT(file_data) ": the template has no {enc}");
    }
    if (tmpl && options.tt_offset && !plan.has(Field::enc)) {
        throw Usage_error(SDM_INPUT(tt_offset) ": the template has no {enc} for the file data");
    }
    // The tamper status inside the file data: by default 16 bytes of '-' hold it.
    plan.tt_offset = options.tt_offset;
    plan.with_file_data = options.file_data.has_value() || options.tt_offset.has_value();
    // This also settles that the status is two characters long, which the bounds check in
    // plan_file_data counts on when it is copied into the file data.
    if (options.tt && !is_tamper_code(*options.tt)) {
        throw Usage_error(
            SDM_INPUT(tt) ": expected CC, CO, OC, OO, II or NT, the statuses a tag writes");
    }
    plan.tt = options.tt;
}

// Needs the mode, the UID and the layout, so it comes after plan_values and plan_layout. A key the
// layout calls for but the options lack is refused here, which lets make_read use its session
// without asking again.
void plan_keys(const Make_options& options, Make_plan& plan) {
    plan.keys = std::make_unique<crypto::Read_keys>(plan.mode);
    plan.meta_key_typed = options.meta_key_typed;
    plan.file_key_typed = options.file_key_typed;
    plan.sdm_backend = options.sdm_backend;
    plan.derived_file_key = options.diversify;
    if (plan.card_data) {
        if (!options.meta_key) {
            throw Usage_error(
                SDM_INPUT(meta_key) ": missing; the template has {picc}, which it encrypts");
        }
        plan.meta_key = decode_key(SDM_INPUT(meta_key), *options.meta_key, plan.mode);
        set_meta_key(*plan.keys, plan.meta_key, true);
    }
    // Without a template with_mac is true only when a file key was given, so the message about
    // {mac} can arise only with a template.
    if ((plan.with_mac || plan.with_file_data) && !options.file_key) {
        throw Usage_error(plan.with_file_data
                              ? SDM_INPUT(file_key) ": missing; the file data is encrypted under its "
                                "session key"
                              : SDM_INPUT(file_key) ": missing; the template has {mac}");
    }
    plan.has_file_key = options.file_key.has_value();
    if (options.div_suffix && !options.diversify) {
        throw Usage_error(SDM_INPUT(div_suffix) ": needs " SDM_INPUT(diversify));
    }
    if (options.diversify && !plan.has_file_key) {
        throw Usage_error(SDM_INPUT(diversify) ": needs " SDM_INPUT(file_key) ", the master key");
    }
    if (plan.has_file_key) {
        if (options.diversify) {
            // Held as Given_keys so that tag_file_key, the same function decode uses, derives the
            // key from the master and the UID. Under an sdm-backend scheme the text is decoded as
            // that scheme's master key and errors name that option instead.
            Given_keys master;
            master.sdm_backend = options.sdm_backend;
            master.file = options.sdm_backend
                              ? decode_any_key(SDM_INPUT(master_key), *options.file_key)
                              : decode_master_key(SDM_INPUT(file_key), *options.file_key);
            if (options.div_suffix) {
                master.div_suffix = decode_div_suffix(SDM_INPUT(div_suffix), *options.div_suffix);
            }
            plan.file_key = tag_file_key(SDM_INPUT(div_suffix), master, plan.uid);
        } else {
            plan.file_key = decode_key(SDM_INPUT(file_key), *options.file_key, plan.mode);
        }
        set_file_key(*plan.keys, plan.file_key);
    }
    if (options.picc_random) {
        if (plan.mode != Mode::lrp) {
            throw Usage_error(
                SDM_INPUT(picc_random) ": only LRP card data has random bytes (it needs " SDM_INPUT(
                    mode) " lrp)");
        }
        if (!plan.card_data) {
            throw Usage_error(SDM_INPUT(
                picc_random) ": the read has no card data, so no random bytes (the template has "
                             "no {picc})");
        }
        const auto bytes = decode_hex(SDM_INPUT(picc_random), *options.picc_random,
                                      crypto::picc_random_size, "PICCRand");
        // The optional must hold an array before the copy can write into it. decode_hex was given
        // picc_random_size, so the bytes match its length.
        plan.fixed_picc_random.emplace();
        std::copy(bytes.begin(), bytes.end(), plan.fixed_picc_random->begin());
    }
}

void plan_file_data(const Make_options& options, Make_plan& plan) {
    // A value counts as present whether it travels in the card data or in plain text. make_read
    // passes on to the session only the values marked here.
    plan.has_uid = (plan.card_data && plan.mirror.uid) || plan.plain_uid;
    plan.has_ctr = (plan.card_data && plan.mirror.counter) || plan.plain_ctr;
    if (options.file_data) {
        plan.file_plain = decode_hex_blocks(SDM_INPUT(file_data), *options.file_data, "file data");
    } else if (options.tt_offset) {
        plan.file_plain.assign(crypto::block_size, '-');
    }
    // The session key for file data derives from both values, so a reader that lacked either could
    // not decrypt it.
    if (plan.with_file_data && (!plan.has_uid || !plan.has_ctr)) {
        throw Usage_error(
            std::string(options.file_data ? SDM_INPUT(file_data) : SDM_INPUT(tt_offset)) +
            ": encrypted file data needs both the UID and the counter mirrored");
    }
    if (options.tt_offset) {
        const std::size_t at =
            decode_decimal(SDM_INPUT(tt_offset), *options.tt_offset, crypto::counter_max);
        const std::size_t size = plan.file_plain.size();
        // The status takes two bytes: in 16 bytes of file data, offset 14 is the last that fits
        // and 15 is refused. The offset was limited to counter_max when decoded, so adding 2 does
        // not overflow.
        if (at + 2 > size) {
            throw Usage_error(SDM_INPUT(tt_offset) ": " + std::to_string(at) +
                              " leaves no 2 bytes inside " + std::to_string(size) +
                              " bytes of file data; expected 0 to " + std::to_string(size - 2));
        }
        std::copy(plan.tt->begin(), plan.tt->end(),
                  plan.file_plain.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Encoded after the status is copied in, so the reported file data is what gets encrypted.
    plan.file_data_hex = hex_encode(plan.file_plain);
    plan.padding_size = crypto::card_data_padding_size(plan.mirror);
    if (options.padding) {
        plan.fixed_padding =
            decode_hex(SDM_INPUT(padding), *options.padding, plan.padding_size,
                       "padding for " SDM_INPUT(mirror) " " + mirror_name(plan.mirror));
    }
}

Make_plan plan_reads(const Make_options& given) {
    const Make_options options = with_tag_layout(given);
    Make_plan plan;
    // The order is part of the contract: the layout needs the parsed template, the keys need the
    // mode, UID and layout, and the file data needs to know which values the read carries.
    plan_values(options, plan);
    plan_layout(options, plan);
    plan_keys(options, plan);
    plan_file_data(options, plan);
    return plan;
}

// The card data of one read, with fresh padding (and PICCRand) unless fixed.
std::string card_data(const Make_plan& plan, const crypto::Counter_bytes& counter) {
    // Works on a copy, so the plan stays unchanged from read to read. Unless fixed, the padding is
    // drawn anew on each call, and two reads of the same counter can therefore differ in their
    // card data.
    std::vector<std::uint8_t> padding = plan.fixed_padding.value_or(std::vector<std::uint8_t>());
    if (!plan.fixed_padding) {
        padding.resize(plan.padding_size);
        random_bytes(padding);
    }
    // Stays all zero in AES mode, since plan_keys refuses a fixed value there and random bytes are
    // drawn for LRP alone.
    crypto::Picc_random picc_random{};
    if (plan.fixed_picc_random) {
        picc_random = *plan.fixed_picc_random;
    } else if (plan.mode == Mode::lrp) {  // LRP card data starts with random bytes of its own
        random_bytes(picc_random);
    }
    return upper_hex(crypto::encrypt_card_data(*plan.keys, {plan.mirror, plan.uid, counter},
                                               padding, picc_random));
}

// The values in their places in the template, or the MAC input as given;
// and whether the MAC input holds the file data and the tamper status.
std::optional<Filled_template> place(const Make_plan& plan, Made_read& made) {
    const bool tt_in_file = plan.tt_offset.has_value();
    std::optional<Filled_template> filled;
    // Without a template there is no URL and no position to go by, so whether a value is covered
    // is judged by finding its text in the MAC input given. A status inside the file data is
    // covered exactly when the file data is.
    if (!plan.tmpl) {
        made.mac_input = plan.mac_input.value_or("");
        made.file_data_covered = made.enc && text_holds(made.mac_input, *made.enc);
        made.tamper_covered =
            tt_in_file ? made.file_data_covered : made.tt && text_holds(made.mac_input, *made.tt);
        return filled;
    }
    // The MAC has no entry here, as it cannot be known before this text exists; its place stays
    // empty until make_read inserts it. The card data and file data must be encrypted by now.
    std::array<std::string, field_count> fill{};
    fill[static_cast<std::size_t>(Field::picc)] = made.picc.value_or("");
    fill[static_cast<std::size_t>(Field::enc)] = made.enc.value_or("");
    fill[static_cast<std::size_t>(Field::uid)] = made.uid_text;
    fill[static_cast<std::size_t>(Field::ctr)] = made.ctr_text;
    fill[static_cast<std::size_t>(Field::tt)] = tt_in_file ? "" : made.tt.value_or("");
    filled = fill_template(*plan.tmpl, fill);
    // Cut from the filled text by the span found while filling, so the MAC covers the real values
    // and not the placeholders.
    made.mac_input = filled->text.substr(filled->mac_input.offset, filled->mac_input.length);
    // A field the template does not have has no span and counts as not covered.
    const auto covered = [&filled](Field field) {
        const auto& at = filled->fields[static_cast<std::size_t>(field)];
        return at && inside(*at, filled->mac_input);
    };
    made.file_data_covered = covered(Field::enc);
    made.tamper_covered = tt_in_file ? made.file_data_covered : covered(Field::tt);
    return filled;
}

// The sdm-check command line that checks the read: its keys spelt out only
// where they were typed, else the variables that hold them.
std::string sdm_check_line(const Make_plan& plan, const Made_read& made) {
    // The caller must have made both card data and MAC, which are used here unchecked. The
    // variable names tell keys derived from a master, with TAG in the name, from keys given as
    // they are.
    std::string text = "sdm-check " + *made.picc + " " + *made.mac + " ";
    if (plan.meta_key_typed) {
        append_upper_hex(text, plan.meta_key);
    } else {
        text += plan.sdm_backend ? "\"$TAG_META_KEY\"" : "\"$SDM_META_KEY\"";
    }
    text += ' ';
    if (plan.file_key_typed) {
        append_upper_hex(text, plan.file_key);
    } else {
        text += plan.derived_file_key ? "\"$TAG_FILE_KEY\"" : "\"$SDM_FILE_KEY\"";
    }
    return text;
}

Made_read make_read(const Make_plan& plan, std::uint32_t counter_number) {
    Made_read made;
    made.mode = plan.mode;
    made.counter = counter_number;
    // These are the bytes that go into the card data and the session. The ctr member shows them in
    // reverse, so bytes 05 00 00 read as 000005.
    const crypto::Counter_bytes counter = crypto::counter_from_value(counter_number);
    made.uid_text = upper_hex(plan.uid);
    made.ctr_text = plain_counter_hex(counter);
    crypto::Mirrored_values values;
    if (plan.has_uid) {
        made.uid = hex_encode(plan.uid);
        values.uid = plan.uid;
    }
    if (plan.has_ctr) {
        made.ctr = hex_encode(crypto::Counter_bytes{counter[2], counter[1], counter[0]});
        values.counter = counter;
    }
    made.tt = plan.tt;
    if (plan.card_data) {
        made.picc = card_data(plan, counter);
    }
    // Made whenever there is a file key, even if the template has no {mac}. File data and MAC both
    // imply such a key after plan_keys, so the uses of session below find it set.
    std::optional<crypto::Read_session> session;
    if (plan.has_file_key) {
        session.emplace(*plan.keys, values, plan.with_file_data);
    }
    if (plan.with_file_data) {
        const crypto::File_data file = session->encrypt_file_data(counter, plan.file_plain);
        if (file.error) {
            throw Usage_error(SDM_INPUT(file_data) ": " + file.error->text);
        }
        made.enc = upper_hex(file.bytes);
        made.file_data = plan.file_data_hex;
    }
    // Must follow the encryption, whose results it puts in place, and precede the MAC, whose input
    // it sets.
    const std::optional<Filled_template> filled = place(plan, made);
    if (plan.with_mac) {
        crypto::Sdm_mac_bytes mac;
        session->mac(made.mac_input, mac);
        made.mac = upper_hex(mac);
    }
    if (filled) {
        made.url = filled->text;
        if (const auto& at = filled->fields[static_cast<std::size_t>(Field::mac)]) {
            // Inserted last, so the spans in filled describe the text without the MAC; in the
            // finished URL everything after this offset has moved on by the MAC's length.
            made.url->insert(at->offset, made.mac.value_or(""));
        }
    }
    made.tt_offset = plan.tt_offset;
    // AES, both in the card data, a MAC over nothing: what sdm-check reads.
    if (plan.mode == Mode::aes && plan.card_data && plan.mirror.uid && plan.mirror.counter &&
        plan.with_mac && made.mac_input.empty() && !made.enc) {
        made.sdm_check = sdm_check_line(plan, made);
    }
    return made;
}

}  // namespace

Read_maker::Read_maker(const Make_options& options)
    : plan_(std::make_unique<Make_plan>(plan_reads(options))) {}

// Defined here, where Make_plan is a complete type, because unique_ptr needs that to delete it.
Read_maker::~Read_maker() = default;

std::uint32_t Read_maker::count() const {
    return plan_->count;
}

// The index must be below count(). It is not checked here, and a larger one would take the counter
// past the range plan_values made sure of.
Made_read Read_maker::make(std::uint32_t index) const {
    return make_read(*plan_, plan_->first_counter + index);
}

std::string make_json(const Make_options& options, std::uint32_t max_count) {
    const Read_maker maker(options);
    // Tested before any read is made, so a count that is too large costs no encryption.
    if (maker.count() > max_count) {
        throw Usage_error(SDM_INPUT(count) ": at most " + std::to_string(max_count) +
                          " reads a call");
    }
    std::string text;
    for (std::uint32_t i = 0; i < maker.count(); ++i) {
        append_made_json(text, maker.make(i));
        // Turns the line end of each object into a separator, which leaves one comma too many
        // after the last. Removing it is sound because count is at least 1, so text is not empty.
        // Whether count was given decides the form, not its value: a count of 1 still gives an
        // array with one object.
        text.back() = ',';  // its newline
    }
    text.pop_back();
    // One read is its object; a count of them an array of their objects.
    return options.count ? "[" + text + "]" : text;
}
