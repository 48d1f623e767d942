#include "sdm-vector/verify.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "codec/hex.hpp"
#include "crypto/aes_read.hpp"
#include "crypto/lrp_read.hpp"
#include "sdm-vector/inputs.hpp"
#include "sdm-vector/json_writer.hpp"
#include "sdm-vector/read_check.hpp"
#include "sdm-vector/tamper.hpp"
#include "sdm-vector/url_query.hpp"
#include "sdm-vector/url_template.hpp"
#include "sdm-vector/usage_error.hpp"

namespace {

// The NDEF file of an NTAG 424 DNA holds 256 bytes: no MAC window is longer.
constexpr std::size_t ndef_file_size = 256;

struct Diagnosis {
    std::string code;
    std::vector<std::pair<std::string, std::string>> strings;  // members of its own
    std::optional<std::size_t> start;                          // mac_window only
    std::string sentence;
};

bool all_zero(const crypto::Secret_bytes& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

std::string with_case(std::string text, bool to_upper) {
    std::transform(text.begin(), text.end(), text.begin(), [to_upper](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return static_cast<char>(to_upper ? std::toupper(byte) : std::tolower(byte));
    });
    return text;
}

// The MAC input with the hex values of the read that stand in it turned to
// one case.
std::string recased(const Raw_read& raw, std::string input, bool to_upper) {
    const std::string folded_input = with_case(input, false);
    for (const Field field : {Field::picc, Field::enc, Field::uid, Field::ctr}) {
        const auto& value = raw[field];
        if (!value || value->text.empty()) {
            continue;
        }
        const std::string folded = with_case(std::string(value->text), false);
        for (std::size_t at = folded_input.find(folded); at != std::string::npos;
             at = folded_input.find(folded, at + folded.size())) {
            input.replace(at, folded.size(), with_case(input.substr(at, folded.size()), to_upper));
        }
    }
    return input;
}

// Each single change to what was given that makes the read valid.
std::vector<Diagnosis> diagnose(const Raw_read& raw, const Decoded_read& d,
                                const Given_keys& keys) {
    std::vector<Diagnosis> found;
    if (keys.meta) {
        Given_keys swapped = keys.copy();
        std::swap(*swapped.meta, swapped.file);
        if (valid_with(d.mode, swapped, d.read)) {
            found.push_back(
                {"keys_swapped",
                 {},
                 {},
                 "The meta and file read keys are swapped: the key that decrypts the "
                 "card data (SDM meta read key) goes to --meta-key, the one the session "
                 "keys derive from (SDM file read key) to --file-key."});
        }
        if (!all_zero(*keys.meta)) {
            Given_keys factory = keys.copy();
            std::fill(factory.meta->begin(), factory.meta->end(), 0);
            if (valid_with(d.mode, factory, d.read)) {
                found.push_back({"factory_key",
                                 {{"key", "meta"}},
                                 {},
                                 "The tag still has its factory SDM meta read key (all zero): "
                                 "change the key on the tag, or use the zero key on the server."});
            }
        }
    }
    if (!all_zero(keys.file)) {
        Given_keys factory = keys.copy();
        std::fill(factory.file.begin(), factory.file.end(), 0);
        factory.diversify = false;
        if (valid_with(d.mode, factory, d.read)) {
            found.push_back({"factory_key",
                             {{"key", "file"}},
                             {},
                             "The tag still has its factory SDM file read key (all zero): change "
                             "the key on the tag, or use the zero key on the server."});
        }
    }
    if (raw.url && raw.mac_span) {
        // Every start of the MAC input a tag can have: the MAC window lies
        // inside the NDEF file, so it starts at most ndef_file_size
        // characters before the MAC.
        const std::size_t mac_at = raw.mac_span->offset;
        const std::size_t current = mac_at - d.read.mac_input.size();
        for (std::size_t start = mac_at - std::min(mac_at, ndef_file_size); start <= mac_at;
             ++start) {
            if (start == current) {
                continue;
            }
            const std::string input(raw.url->substr(start, mac_at - start));
            crypto::Sdm_read moved = d.read;
            moved.mac_input = input;
            if (valid_with(d.mode, keys, moved)) {
                found.push_back({"mac_window",
                                 {{"mac_input", input}},
                                 start,
                                 "The tag's MAC input starts at character " +
                                     std::to_string(start) + " of the URL (\"" +
                                     printable_text(input) +
                                     "\"), not where the server starts it: set SDMMACInputOffset "
                                     "on the tag, or the server's MAC window ({mac_start}), so "
                                     "that they agree."});
            }
        }
    }
    for (const bool to_upper : {true, false}) {
        const std::string input = recased(raw, std::string(d.read.mac_input), to_upper);
        if (input == d.read.mac_input) {
            continue;
        }
        crypto::Sdm_read recase = d.read;
        recase.mac_input = input;
        if (valid_with(d.mode, keys, recase)) {
            found.push_back({"case_changed",
                             {},
                             {},
                             std::string("The hex in the MAC input changed case on its way: the "
                                         "tag MACed it in ") +
                                 (to_upper ? "upper" : "lower") +
                                 " case; have the server keep the URL as the tag wrote it."});
            break;
        }
    }
    if (d.read.plain.counter) {
        crypto::Sdm_read reversed = d.read;
        const crypto::Counter_bytes& c = *d.read.plain.counter;
        reversed.plain.counter = crypto::Counter_bytes{c[2], c[1], c[0]};
        if (valid_with(d.mode, keys, reversed)) {
            found.push_back({"counter_order",
                             {},
                             {},
                             "The plain counter was read in the wrong byte order: the tag mirrors "
                             "it most significant byte first; have the server reverse it."});
        }
    }
    if (!keys.diversify && keys.file.size() == 16) {
        Given_keys master = keys.copy();
        master.diversify = true;
        if (valid_with(d.mode, master, d.read)) {
            const std::string suffix = upper_hex(keys.div_suffix);
            found.push_back({"diversified_key",
                             {{"key", "file"}, {"suffix", suffix}},
                             {},
                             "The tag's SDM file read key is the AN10922 diversification of the "
                             "given key with the UID" +
                                 (suffix.empty() ? std::string() : " and the suffix " + suffix) +
                                 ": diversify it on the server (sdm-vector --diversify)."});
        }
    }
    return found;
}

std::optional<std::string> hex_or_null(const std::optional<crypto::Block>& block) {
    return block ? std::optional<std::string>(hex_encode(*block)) : std::nullopt;
}

}  // namespace

Command_output run_verify(const Verify_options& options) {
    if (options.url_template && !options.url) {
        throw Usage_error("--template: needs --url");
    }
    const std::optional<Mode> given_mode = decode_mode(options.mode);
    const Raw_read raw =
        options.url ? (options.url_template
                           ? from_template(*options.url,
                                           parse_template_option(*options.url_template, given_mode))
                           : from_query(*options.url))
                    : from_fields(options);
    const Decoded_read d = decode_read(raw, options, given_mode);
    const Mode mode = d.mode;
    const crypto::Sdm_read& read = d.read;

    if (read.picc && !options.meta_key) {
        throw Usage_error("--meta-key: missing; the read has card data, which it decrypts");
    }
    const Given_keys keys = decode_given_keys(options, read.picc.has_value(), mode, mode);

    const Prepared_keys prepared(keys, mode);
    const Outcome outcome = check_read(mode, keys, read, &prepared, true);
    const crypto::Read_check& check = outcome.check;
    if (check.error) {
        throw_read_problem(raw, check);
    }
    const bool tag_failed = check.failure == crypto::Read_failure::picc_tag;
    const bool covered = covered_by_mac(d, check);
    const bool unauthenticated = check.valid() && options.strict && !covered;
    const bool valid = check.valid() && !unauthenticated;
    std::optional<std::vector<Diagnosis>> diagnosis;
    if (options.explain && !check.valid()) {
        diagnosis = diagnose(raw, d, keys);
    }

    Command_output output;
    output.status = valid ? 0 : 1;
    std::optional<std::string> tamper = d.tamper;
    std::optional<std::string> uid_hex;
    std::optional<std::string> file_data_hex;
    if (!tag_failed && check.values.uid) {
        uid_hex = hex_encode(*check.values.uid);
    }
    if (!tag_failed && check.file_data) {
        file_data_hex = hex_encode(*check.file_data);
    }
    if (d.tt_offset && !tag_failed && check.file_data) {
        const auto at = check.file_data->begin() + static_cast<std::ptrdiff_t>(*d.tt_offset);
        tamper = std::string(at, at + 2);
    }
    const bool has_counter = !tag_failed && check.values.counter.has_value();
    const std::uint32_t counter = has_counter ? crypto::Counter_value(*check.values.counter) : 0;
    const crypto::Read_trace& trace = outcome.trace;
    const std::optional<std::string> tag_hex =
        check.picc_tag
            ? std::optional<std::string>(hex_encode(std::array<std::uint8_t, 1>{*check.picc_tag}))
            : std::nullopt;

    if (options.json) {
        Json_writer json;
        json.begin_object();
        json.key("valid").boolean(valid);
        json.key("reason");
        if (valid) {
            json.null();
        } else {
            json.string(unauthenticated ? "unauthenticated" : tag_failed ? "picc_tag" : "mac");
        }
        write_read_members(json, d, check);
        if (options.explain) {
            json.key("steps").begin_object();
            json.key("picc_plain").string_or_null(hex_or_null(trace.picc_plain));
            json.key("sv1").string_or_null(hex_or_null(trace.sv1));
            json.key("sv2").string_or_null(hex_or_null(trace.sv2));
            json.key("session_enc_key").string_or_null(hex_or_null(trace.session_enc_key));
            json.key("session_mac_key").string_or_null(hex_or_null(trace.session_mac_key));
            json.key("iv").string_or_null(hex_or_null(trace.iv));
            json.key("full_mac").string_or_null(hex_or_null(trace.full_mac));
            json.key("mac").string_or_null(
                trace.mac ? std::optional<std::string>(hex_encode(*trace.mac)) : std::nullopt);
            json.end_object();
            json.key("diagnosis");
            if (!diagnosis) {
                json.null();
            } else {
                json.begin_array();
                for (const Diagnosis& found : *diagnosis) {
                    json.begin_object().key("code").string(found.code);
                    for (const auto& [name, value] : found.strings) {
                        json.key(name).string(value);
                    }
                    if (found.start) {
                        json.key("start").number(static_cast<std::int64_t>(*found.start));
                    }
                    json.end_object();
                }
                json.end_array();
            }
        }
        json.end_object();
        output.text = json.text() + "\n";
        return output;
    }

    std::string& text = output.text;
    text += valid             ? "valid: the MAC is right\n"
            : unauthenticated ? "not valid: the MAC is right, but does not cover all of the read\n"
            : tag_failed      ? "not valid: the card data tag is wrong\n"
                              : "not valid: the MAC is wrong\n";
    text += mode == Mode::aes ? "mode:       AES\n" : "mode:       LRP\n";
    const auto step = [&text](const std::string& label, const std::optional<crypto::Block>& block) {
        if (block) {
            text += label + hex_encode(*block) + "\n";
        }
    };
    if (options.explain) {
        step("card data:  decrypted ", trace.picc_plain);
    }
    if (tag_hex) {
        text += "card data:  tag " + *tag_hex + ", " + tag_meaning(*check.picc_tag) + "\n";
    }
    if (uid_hex) {
        text += "uid:        " + *uid_hex + "\n";
    }
    if (has_counter) {
        text += "counter:    " + std::to_string(counter) + " (stored as " +
                hex_encode(*check.values.counter) + ", least significant byte first)\n";
    }
    if (options.explain) {
        step("sv1:        ", trace.sv1);
        step(mode == Mode::aes ? "sv2:        " : "sv:         ", trace.sv2);
        step("session encryption key: ", trace.session_enc_key);
        step(mode == Mode::aes ? "session MAC key: " : "session key: ", trace.session_mac_key);
        step("file data IV: ", trace.iv);
    }
    if (file_data_hex) {
        text += "file data:  " + *file_data_hex;
        if (printable_ascii(*check.file_data)) {
            text += " \"" + std::string(check.file_data->begin(), check.file_data->end()) + "\"";
        }
        text += "\n";
    }
    if (tamper) {
        text += "tamper:     " + printable_text(*tamper) + ": " + tamper_meaning(*tamper) + "\n";
    }
    if (file_data_hex && d.file_data_covered != true) {
        text +=
            "warning:    the MAC input does not hold the file data: anyone could have "
            "changed it\n";
    }
    if (tamper && d.tamper_covered != true) {
        text +=
            "warning:    the MAC input does not hold the tamper status: anyone could have "
            "changed it\n";
    }
    text += "mac input:  \"" + printable_text(read.mac_input) + "\" (" +
            std::to_string(read.mac_input.size()) + " characters)\n";
    if (options.explain) {
        step("full MAC:   ", trace.full_mac);
        if (trace.mac) {
            text +=
                "MAC:        " + upper_hex(*trace.mac) + " (bytes 1, 3, ..., 15 of the full MAC)\n";
        }
        text += "given MAC:  " + upper_hex(read.mac) + "\n";
    }
    if (diagnosis) {
        if (diagnosis->empty()) {
            text += "diagnosis:  no single change of keys, MAC window (starting up to " +
                    std::to_string(ndef_file_size) +
                    " characters before the MAC), case, counter order or key diversification makes "
                    "this read valid\n";
        }
        for (const Diagnosis& found : *diagnosis) {
            text += "diagnosis:  " + found.sentence + "\n";
        }
    }
    return output;
}
