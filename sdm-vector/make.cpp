/*
 * Builds one or more tag reads from given keys, a UID and a starting counter, and prints them as
 * text or as one JSON object per line. run_make first decodes the options and refuses combinations
 * that contradict each other, then sets up the keys once and loops over the counter values. Each
 * pass encrypts the card data, encrypts the file data, fills the template, computes the MAC over
 * part of the filled text and puts that MAC into the URL, in that order, because each step uses
 * the result of earlier ones. The results gather in a Made_read, which is written into the shared
 * buffer of Read_output. Bad input and failed writes leave as a Usage_error.
 */
#include "sdm-vector/make.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codec/hex.hpp"
#include "crypto/read_flow.hpp"
#include "sdm-vector/inputs.hpp"
#include "sdm-vector/interrupt.hpp"
#include "sdm-vector/json_writer.hpp"
#include "sdm-vector/random_bytes.hpp"
#include "sdm-vector/url_template.hpp"
#include "sdm-vector/usage_error.hpp"

namespace {

// The pair returned is {uid, counter}. Absent text means both, and the two names may come in
// either order. No path returns {false, false}, which mirror_name relies on when it falls back to
// "ctr".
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
    throw Usage_error("--mirror: expected uid,ctr, uid or ctr");
}

std::string mirror_name(crypto::Mirror mirror) {
    return mirror.uid && mirror.counter ? "uid,ctr" : (mirror.uid ? "uid" : "ctr");
}

// One read as the tag writes it.
struct Made_read {
    Mode mode = Mode::aes;
    // Upper case hex, as are enc and mac; an empty optional means that the read has no such part.
    std::optional<std::string> picc;
    std::optional<std::string> enc;
    std::optional<std::string> file_data;  // lower case, as verify shows values
    bool file_data_covered = false;        // by the MAC input
    std::optional<std::string> uid;        // lower case, when the read carries it
    std::optional<std::string> ctr;        // lower case, most significant byte first
    // JSON shows this number only when ctr is set; the text output prints it for every read.
    std::uint32_t counter = 0;
    std::optional<std::string> tt;
    bool tamper_covered = false;
    std::optional<std::string> mac;
    // The exact text handed to the MAC, empty when it covers nothing.
    std::string mac_input;
    std::optional<std::string> url;
    bool sdm_check_reads_it = false;  // AES, both in the card data, MAC over nothing
};

// Appends one object and a newline to out. Every key is written for every read, with null for what
// the read lacks, so all lines have the same shape.
void write_json_line(std::string& out, const Made_read& read) {
    Json_writer json(out);
    json.begin_object();
    json.key("mode").string(mode_name(read.mode));
    json.key("picc").string_or_null(read.picc);
    json.key("enc").string_or_null(read.enc);
    json.key("file_data").string_or_null(read.file_data);
    // Three states: null when there is no encrypted file data, otherwise true or false for whether
    // the MAC covers it. The tamper status below follows the same scheme.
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
    json.end_object();
    out += '\n';
}

// Hex in lower case, as verify writes values.
std::string lower_hex(crypto::Byte_view bytes) {
    return hex_encode(bytes);
}

// Whether the span lies inside the MAC input.
bool inside(const Span& value, const Span& mac_input) {
    // Touching the edges counts as inside: for a MAC input from 10 to 30, a value from 20 to 30 is
    // inside and one from 8 to 12 is not.
    return value.offset >= mac_input.offset && value.end() <= mac_input.end();
}

// Writes whole reads as they are made: the first at once, the rest in
// blocks, each ending with a read.
class Read_output {
public:
    // The read in buffer() is complete.
    void end_read() {
        // The size is tested only after a whole read has been added, so a block can exceed 64 KiB
        // by part of a read but never splits one.
        if (first_ || buffer_.size() >= block_size) {
            flush();
            first_ = false;
        }
    }
    void flush() {
        // An empty buffer passes the first test, as 0 bytes are asked for and 0 are written. The
        // stream is flushed too, so an error that stdio has held back shows up here and not after
        // a successful exit.
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size() ||
            std::fflush(stdout) != 0) {
            throw Usage_error(std::string("cannot write standard output: ") + std::strerror(errno));
        }
        buffer_.clear();
    }
    // Callers append to this string directly and then call end_read(), which may empty it.
    std::string& buffer() { return buffer_; }

private:
    static constexpr std::size_t block_size = std::size_t{64} * 1024;
    std::string buffer_;
    bool first_ = true;
};

// A template whose {enc} (or {picc}, of a length verify only knows from the
// mode) is followed by a hex digit: verify, which finds where the value
// ends by the text after it, could end it early.
void check_readable(const Url_template& tmpl) {
    const auto& segments = tmpl.segments();
    // Written as k + 1 < size so that an empty list does not wrap around below zero. The last
    // segment has nothing after it that could be mistaken for more digits.
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
        const Segment& segment = segments[k];
        if (segment.is_literal || (segment.field != Field::enc && segment.field != Field::picc)) {
            continue;
        }
        const Segment& after = segments[k + 1];
        // "{enc}a" is refused and "{enc}&" passes. The cast is needed because isxdigit is
        // undefined for negative char values.
        if (after.is_literal && std::isxdigit(static_cast<unsigned char>(after.literal[0])) != 0) {
            throw Usage_error("--template: " + std::string(placeholder(segment.field)) +
                              " is followed by the hex digit '" + after.literal.substr(0, 1) +
                              "', so a read could not tell where it ends; put a character "
                              "that is no hex digit after it");
        }
    }
}

}  // namespace

// Returns 0 once all reads are written, or the status for the signal that stopped the loop.
int run_make(const Make_options& options) {
    const crypto::Uid uid = decode_uid("--uid", options.uid);
    const std::uint32_t first_counter =
        decode_decimal("--counter", options.counter, crypto::counter_max);
    const std::uint32_t count =
        options.count ? decode_decimal("--count", *options.count, 1, crypto::counter_max + 1) : 1;
    // Compared by subtraction so that the sum cannot overflow. Starting at counter_max - 1, a
    // count of 2 passes (1 > 1 is false) and a count of 3 is refused (2 > 1).
    if (count - 1 > crypto::counter_max - first_counter) {
        throw Usage_error("--count: the counter would pass " + std::to_string(crypto::counter_max));
    }
    const crypto::Mirror mirror = parse_mirror(options.mirror);
    const Mode mode = decode_mode(options.mode).value_or(Mode::aes);

    std::optional<Url_template> tmpl;
    if (options.url_template) {
        std::string error;
        // Two hex digits per byte; the size of the encrypted card data depends on the mode, so the
        // mode must be decoded before the template is parsed.
        const std::size_t picc_digits =
            (mode == Mode::aes ? crypto::block_size : crypto::lrp_picc_size) * 2;
        tmpl = Url_template::parse(*options.url_template, picc_digits, error);
        if (!tmpl) {
            throw Usage_error("--template: " + error);
        }
        if (options.mac_input) {
            throw Usage_error("--mac-input: the template says where the MAC input is");
        }
        check_readable(*tmpl);
    }
    // False for every field when there is no template, so the checks below can call it without
    // testing tmpl first.
    const auto has = [&tmpl](Field field) { return tmpl && tmpl->has(field); };

    // What the read carries.
    const bool card_data = tmpl ? has(Field::picc) : options.meta_key.has_value();
    const bool with_mac = tmpl ? has(Field::mac) : options.file_key.has_value();
    const bool plain_uid = tmpl ? has(Field::uid) : !card_data && mirror.uid;
    const bool plain_ctr = tmpl ? has(Field::ctr) : !card_data && mirror.counter;
    // Only an explicit --mirror is refused; the default of both values is harmless here because
    // nothing reads it without card data.
    if (tmpl && !card_data && options.mirror) {
        throw Usage_error(
            "--mirror: the template has no {picc}, so there is no card data to mirror into");
    }
    if (!card_data && options.padding) {
        throw Usage_error(
            "--padding: there is no card data to pad (it needs --meta-key or {picc})");
    }
    if (options.tt_offset && !options.tt) {
        throw Usage_error("--tt-offset: needs --tt, the status to write into the file data");
    }
    if (options.tt_offset && has(Field::tt)) {
        throw Usage_error("--tt-offset: the template mirrors {tt} in plain text");
    }
    if (tmpl && options.tt && !options.tt_offset && !has(Field::tt)) {
        throw Usage_error("--tt: the template has no {tt}");
    }
    if (has(Field::tt) && !options.tt) {
        throw Usage_error("--tt: missing; the template has {tt}");
    }
    // --tt-offset is enough for {enc}, because it supplies file data of its own when none is
    // given.
    if (has(Field::enc) && !options.file_data && !options.tt_offset) {
        throw Usage_error("--file-data: missing; the template has {enc}");
    }
    if (tmpl && options.file_data && !has(Field::enc)) {
        throw Usage_error("--file-data: the template has no {enc}");
    }
    if (tmpl && options.tt_offset && !has(Field::enc)) {
        throw Usage_error("--tt-offset: the template has no {enc} for the file data");
    }
    // The tamper status inside the file data: by default 16 bytes of '-' hold it.
    const bool tt_in_file = options.tt_offset.has_value();
    const bool with_file_data = options.file_data.has_value() || tt_in_file;
    // All four statuses are two characters long, which the bounds check on --tt-offset counts on.
    if (options.tt && *options.tt != "CC" && *options.tt != "OC" && *options.tt != "OO" &&
        *options.tt != "II") {
        throw Usage_error("--tt: expected CC, OC, OO or II, the statuses a tag writes");
    }
    const std::optional<std::string> tt = options.tt;

    // Keys are set up once for all the reads.
    crypto::Read_keys keys(mode);
    crypto::Secret_bytes meta_key_bytes;  // for the sdm-check command line
    if (card_data) {
        // Reached only with a template: without one, card_data is true just when the meta key was
        // given.
        if (!options.meta_key) {
            throw Usage_error("--meta-key: missing; the template has {picc}, which it encrypts");
        }
        const crypto::Secret_bytes key = decode_key("--meta-key", *options.meta_key, mode);
        meta_key_bytes = key;
        static_cast<void>(keys.set_meta_key(key, true));  // decoded for the mode: fits
    }
    // The MAC and the encrypted file data both come from a session under the file key. Past this
    // check, either of them implies has_file_key, so the loop can use the session without testing
    // it.
    const bool needs_file_key = with_mac || with_file_data;
    if (needs_file_key && !options.file_key) {
        throw Usage_error(
            with_file_data ? "--file-key: missing; the file data is encrypted under its session key"
                           : "--file-key: missing; the template has {mac}");
    }
    const bool has_file_key = options.file_key.has_value();
    crypto::Secret_bytes file_key_bytes;  // as the tag has it, for the sdm-check command line
    if (options.div_suffix && !options.diversify) {
        throw Usage_error("--div-suffix: needs --diversify");
    }
    if (options.diversify && !has_file_key) {
        throw Usage_error("--diversify: needs --file-key, the master key");
    }
    if (has_file_key) {
        // A master key is decoded without regard to the mode, since it is not the tag's own key.
        // It is then replaced by the key derived from it, the UID and the suffix; the UID is the
        // same for all reads, so one derivation serves them all.
        crypto::Secret_bytes key = options.diversify
                                       ? decode_master_key("--file-key", *options.file_key)
                                       : decode_key("--file-key", *options.file_key, mode);
        if (options.diversify) {
            const std::vector<std::uint8_t> suffix =
                options.div_suffix ? decode_div_suffix("--div-suffix", *options.div_suffix)
                                   : std::vector<std::uint8_t>();
            key = diversified_key("--div-suffix", key, uid, suffix);
        }
        // Taken after diversification, so the printed sdm-check command needs no master key.
        file_key_bytes = key;
        static_cast<void>(keys.set_file_key(key));  // decoded for the mode: fits
    }
    std::optional<crypto::Picc_random> fixed_picc_random;
    if (options.picc_random) {
        if (mode != Mode::lrp || !card_data) {
            throw Usage_error(
                "--picc-random: only LRP card data has random bytes (it needs --mode lrp)");
        }
        const auto bytes =
            decode_hex("--picc-random", *options.picc_random, crypto::picc_random_size, "PICCRand");
        fixed_picc_random.emplace();
        std::copy(bytes.begin(), bytes.end(), fixed_picc_random->begin());
    }

    // True when the value is mirrored in either form, encrypted in the card data or plain.
    const bool has_uid = (card_data && mirror.uid) || plain_uid;
    const bool has_ctr = (card_data && mirror.counter) || plain_ctr;
    std::vector<std::uint8_t> file_plain;
    if (options.file_data) {
        file_plain = decode_hex_blocks("--file-data", *options.file_data, "file data");
    } else if (tt_in_file) {
        file_plain.assign(crypto::block_size, '-');
    }
    if (with_file_data && (!has_uid || !has_ctr)) {
        throw Usage_error(std::string(options.file_data ? "--file-data" : "--tt-offset") +
                          ": encrypted file data needs both the UID and the counter mirrored");
    }
    if (tt_in_file) {
        const std::size_t at =
            decode_decimal("--tt-offset", *options.tt_offset, crypto::counter_max);
        // With 16 bytes of file data, offset 14 is the last that fits (14 + 2 > 16 is false) and
        // 15 is refused.
        if (at + 2 > file_plain.size()) {
            throw Usage_error("--tt-offset: " + std::to_string(at) + " leaves no 2 bytes inside " +
                              std::to_string(file_plain.size()) +
                              " bytes of file data; expected 0 to " +
                              std::to_string(file_plain.size() - 2));
        }
        // tt is set here, because --tt-offset without --tt was refused above. The status
        // overwrites two bytes of the plaintext before it is encrypted or shown as file_data.
        std::copy(tt->begin(), tt->end(), file_plain.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const std::size_t padding_size = crypto::Card_data_padding_size(mirror);
    std::vector<std::uint8_t> fixed_padding;
    if (options.padding) {
        fixed_padding = decode_hex("--padding", *options.padding, padding_size,
                                   "padding for --mirror " + mirror_name(mirror));
    }

    // Held until the function returns; the loop polls interrupt_signal() between reads, so a read
    // in progress is finished first.
    const Interrupt_guard interrupt_guard;
    Read_output output;
    const std::string file_data_hex = lower_hex(file_plain);
    for (std::uint32_t i = 0; i < count; ++i) {
        // At this point the buffer holds whole reads only. Flushing before the message makes i the
        // number of reads that were really written.
        if (interrupt_signal() != 0) {
            output.flush();
            static_cast<void>(std::fprintf(stderr, "sdm-vector: stopped by %s after %u reads\n",
                                           signal_name(interrupt_signal()), i));
            return interrupted_status(interrupt_signal());
        }
        Made_read made;
        // Cannot pass counter_max, since the range was checked against count before the loop.
        made.counter = first_counter + i;
        const crypto::Counter_bytes counter = crypto::Counter_from_value(made.counter);
        const std::string uid_text = upper_hex(uid);
        const std::string ctr_text = plain_counter_hex(counter);
        if (has_uid) {
            made.uid = lower_hex(uid);
        }
        if (has_ctr) {
            // Counter_bytes holds the least significant byte first, so the order is turned round:
            // counter 258 is stored as 02 01 00 and shown as 000102.
            made.ctr = lower_hex(crypto::Counter_bytes{counter[2], counter[1], counter[0]});
        }
        made.tt = tt;

        // Only mirrored values are set, so the session is built from what the read itself carries.
        crypto::Mirrored_values values;
        if (has_uid) {
            values.uid = uid;
        }
        if (has_ctr) {
            values.counter = counter;
        }
        if (card_data) {
            std::vector<std::uint8_t> padding = fixed_padding;
            // Without --padding, each read gets fresh random padding, so equal options give
            // different card data from run to run.
            if (!options.padding) {
                padding.resize(padding_size);
                random_bytes(padding);
            }
            // LRP card data starts with random bytes of its own.
            crypto::Picc_random picc_random{};
            if (fixed_picc_random) {
                picc_random = *fixed_picc_random;
            } else if (mode == Mode::lrp) {
                random_bytes(picc_random);
            }
            made.picc = upper_hex(
                crypto::Encrypt_card_data(keys, {mirror, uid, counter}, padding, picc_random));
        }
        std::optional<crypto::Read_session> session;
        if (has_file_key) {
            session.emplace(keys, values, with_file_data);
        }
        if (with_file_data) {
            const crypto::File_data file = session->encrypt_file_data(counter, file_plain);
            if (file.error) {
                throw Usage_error("--file-data: " + file.error->text);
            }
            made.enc = upper_hex(file.bytes);
            made.file_data = file_data_hex;
        }

        std::string mac_input = options.mac_input.value_or("");
        std::optional<Filled_template> filled;
        if (tmpl) {
            // The {mac} slot stays empty, because the MAC is computed from this very text. The
            // positions that fill_template reports are therefore those before the MAC is inserted.
            std::array<std::string, field_count> fill{};
            fill[static_cast<std::size_t>(Field::picc)] = made.picc.value_or("");
            fill[static_cast<std::size_t>(Field::enc)] = made.enc.value_or("");
            fill[static_cast<std::size_t>(Field::uid)] = uid_text;
            fill[static_cast<std::size_t>(Field::ctr)] = ctr_text;
            fill[static_cast<std::size_t>(Field::tt)] = tt_in_file ? "" : made.tt.value_or("");
            filled = fill_template(*tmpl, fill);
            mac_input = filled->text.substr(filled->mac_input.offset, filled->mac_input.length);
            const auto covered = [&filled](Field field) {
                // A field the template lacks has no position and so counts as not covered.
                const auto& at = filled->fields[static_cast<std::size_t>(field)];
                return at && inside(*at, filled->mac_input);
            };
            made.file_data_covered = covered(Field::enc);
            // A status inside the file data has no place of its own in the text, so it is covered
            // exactly when the encrypted data is.
            made.tamper_covered = tt_in_file ? made.file_data_covered : covered(Field::tt);
        } else {
            // Without a template, the MAC input is text of its own.
            made.file_data_covered = made.enc && mac_input.find(*made.enc) != std::string::npos;
            made.tamper_covered = tt_in_file
                                      ? made.file_data_covered
                                      : made.tt && mac_input.find(*made.tt) != std::string::npos;
        }
        made.mac_input = mac_input;
        if (with_mac) {
            crypto::Sdm_mac_bytes mac;
            session->mac(mac_input, mac);
            made.mac = upper_hex(mac);
        }
        if (filled) {
            std::string url = filled->text;
            // Inserted into a copy, at the offset where the empty slot stood: a slot at offset 40
            // puts the first MAC digit at index 40 and moves later text along. The text that
            // filled's positions refer to stays unchanged.
            if (const auto& at = filled->fields[static_cast<std::size_t>(Field::mac)]) {
                url.insert(at->offset, made.mac.value_or(""));
            }
            made.url = url;
        }
        made.mode = mode;
        // These conditions also guarantee that picc, mac and both keys are set, which the command
        // line printed below depends on.
        made.sdm_check_reads_it = mode == Mode::aes && card_data && mirror.uid && mirror.counter &&
                                  with_mac && made.mac_input.empty() && !made.enc;

        std::string& text = output.buffer();
        if (options.json) {
            write_json_line(text, made);
            output.end_read();
            continue;
        }
        // Put before each read but the first, so blank lines separate the reads and none trails
        // the output.
        if (i > 0) {
            text += "\n";
        }
        text += mode == Mode::aes ? "mode:       AES\n" : "mode:       LRP\n";
        if (made.picc) {
            text += "picc:       " + *made.picc + "\n";
        }
        if (made.enc) {
            text += "enc:        " + *made.enc + "\n";
        }
        // Text output shows the UID and counter even when the read does not carry them, where JSON
        // gives null.
        text += "uid:        " + uid_text + "\n";
        text += "ctr:        " + ctr_text + " (counter " + std::to_string(made.counter) + ")\n";
        if (made.tt) {
            text += "tt:         " + printable_text(*made.tt) +
                    (tt_in_file ? " (in the file data, at byte " + *options.tt_offset + ")" : "") +
                    "\n";
        }
        if (made.mac) {
            text += "mac:        " + *made.mac + "\n";
        }
        // The quotes and the length make an empty input visible, as "" (0 characters).
        text += "mac input:  \"" + printable_text(made.mac_input) + "\" (" +
                std::to_string(made.mac_input.size()) + " characters)\n";
        if (made.url) {
            text += "url:        " + printable_text(*made.url) + "\n";
        }
        if (made.sdm_check_reads_it) {
            text += "sdm-check:  sdm-check " + *made.picc + " " + *made.mac + " ";
            append_upper_hex(text, meta_key_bytes);
            text += ' ';
            append_upper_hex(text, file_key_bytes);
            text += '\n';
        }
        output.end_read();
    }
    // Writes the last block, which may be smaller than 64 KiB. It throws if that fails, so 0 is
    // returned only after all output has been handed over.
    output.flush();
    return 0;
}
