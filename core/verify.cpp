#include "core/verify.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "codec/hex.hpp"
#include "core/inputs.hpp"
#include "core/json_writer.hpp"
#include "core/read_check.hpp"
#include "core/read_report.hpp"
#include "core/read_result.hpp"
#include "core/tamper.hpp"
#include "core/url_query.hpp"
#include "core/url_template.hpp"
#include "core/usage_error.hpp"
#include "crypto/aes_read.hpp"
#include "crypto/lrp_read.hpp"

namespace {

// The NDEF file of an NTAG 424 DNA holds 256 bytes: no MAC window is longer.
constexpr std::size_t ndef_file_size = 256;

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

// The causes a diagnosis tries, each as the one change to what was given
// that makes the read valid; each adds what it finds.
void try_keys(const Decoded_read& d, const Given_keys& keys, std::vector<Diagnosis>& found) {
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
}

void try_mac_windows(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                     std::vector<Diagnosis>& found) {
    if (!raw.url || !raw.mac_span) {
        return;
    }
    // Every start of the MAC input a tag can have: the MAC window lies inside
    // the NDEF file, so it starts at most ndef_file_size characters before
    // the MAC.
    const std::size_t mac_at = raw.mac_span->offset;
    const std::size_t current = mac_at - d.read.mac_input.size();
    for (std::size_t start = mac_at - std::min(mac_at, ndef_file_size); start <= mac_at; ++start) {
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
                             "The tag's MAC input starts at character " + std::to_string(start) +
                                 " of the URL (\"" + printable_text(input) +
                                 "\"), not where the server starts it: set SDMMACInputOffset "
                                 "on the tag, or the server's MAC window ({mac_start}), so "
                                 "that they agree."});
        }
    }
}

void try_case_and_order(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                        std::vector<Diagnosis>& found) {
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
}

void try_diversification(const Decoded_read& d, const Given_keys& keys,
                         std::vector<Diagnosis>& found) {
    if (keys.diversify || keys.file.size() != 16) {
        return;
    }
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

// Each single change to what was given that makes the read valid.
std::vector<Diagnosis> diagnose(const Raw_read& raw, const Decoded_read& d,
                                const Given_keys& keys) {
    std::vector<Diagnosis> found;
    try_keys(d, keys, found);
    try_mac_windows(raw, d, keys, found);
    try_case_and_order(raw, d, keys, found);
    try_diversification(d, keys, found);
    return found;
}

std::optional<std::string> hex_or_null(const std::optional<crypto::Block>& block) {
    return block ? std::optional<std::string>(hex_encode(*block)) : std::nullopt;
}

// One read checked, with everything either form shows of it.
struct Verify_report {
    Verify_report(const Checked_read& checked, const Read_explanation& explanation, bool explained)
        : d(checked.read->d),
          check(checked.read->check),
          trace(explanation.trace),
          tag_failed(checked.reason == Reason::picc_tag),
          unauthenticated(checked.reason == Reason::unauthenticated),
          valid(checked.valid()),
          diagnosis(explanation.diagnosis),
          tamper(checked.tamper()),
          explain(explained) {}

    const Decoded_read& d;
    const crypto::Read_check& check;
    const crypto::Read_trace& trace;
    bool tag_failed = false;
    bool unauthenticated = false;
    bool valid = false;
    const std::optional<std::vector<Diagnosis>>& diagnosis;
    std::optional<std::string> tamper;
    bool explain = false;
};

void write_steps(Json_writer& json, const crypto::Read_trace& trace) {
    json.key("steps").begin_object();
    json.key("picc_plain").string_or_null(hex_or_null(trace.picc_plain));
    json.key("sv1").string_or_null(hex_or_null(trace.sv1));
    json.key("sv2").string_or_null(hex_or_null(trace.sv2));
    json.key("session_enc_key").string_or_null(hex_or_null(trace.session_enc_key));
    json.key("session_mac_key").string_or_null(hex_or_null(trace.session_mac_key));
    json.key("iv").string_or_null(hex_or_null(trace.iv));
    json.key("full_mac").string_or_null(hex_or_null(trace.full_mac));
    json.key("mac").string_or_null(trace.mac ? std::optional<std::string>(hex_encode(*trace.mac))
                                             : std::nullopt);
    json.end_object();
}

void write_diagnosis(Json_writer& json, const std::optional<std::vector<Diagnosis>>& diagnosis) {
    json.key("diagnosis");
    if (!diagnosis) {
        json.null();
        return;
    }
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

void append_file_data_and_tamper(std::string& text, const Verify_report& report) {
    const bool file_data = reports_file_data(report.check);
    append_file_data_lines(text, report.check, report.tamper);
    if (file_data && report.d.file_data_covered != true) {
        text +=
            "warning:    the MAC input does not hold the file data: anyone could have "
            "changed it\n";
    }
    if (report.tamper && report.d.tamper_covered != true) {
        text +=
            "warning:    the MAC input does not hold the tamper status: anyone could have "
            "changed it\n";
    }
}

void append_diagnosis(std::string& text, const std::optional<std::vector<Diagnosis>>& diagnosis) {
    if (!diagnosis) {
        return;
    }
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

std::string render_json(const Verify_report& report) {
    Json_writer json;
    json.begin_object();
    write_verdict(json, report.valid             ? Reason::none
                        : report.unauthenticated ? Reason::unauthenticated
                        : report.tag_failed      ? Reason::picc_tag
                                                 : Reason::mac);
    write_read_members(json, report.d, report.check);
    if (report.explain) {
        write_steps(json, report.trace);
        write_diagnosis(json, report.diagnosis);
    }
    json.end_object();
    return json.text();
}

// The text form: the verdict, then the values in the order the tag computed
// them, with every step when explained.
std::string render_text(const Verify_report& report) {
    const crypto::Read_check& check = report.check;
    const crypto::Read_trace& trace = report.trace;
    const Decoded_read& d = report.d;
    std::string text = report.valid ? "valid: the MAC is right\n"
                       : report.unauthenticated
                           ? "not valid: the MAC is right, but does not cover all of the read\n"
                       : report.tag_failed ? "not valid: the card data tag is wrong\n"
                                           : "not valid: the MAC is wrong\n";
    text += d.mode == Mode::aes ? "mode:       AES\n" : "mode:       LRP\n";
    const auto step = [&](const std::string& label, const std::optional<crypto::Block>& block) {
        if (report.explain && block) {
            text += label + hex_encode(*block) + "\n";
        }
    };
    step("card data:  decrypted ", trace.picc_plain);
    append_card_data_lines(text, check);
    step("sv1:        ", trace.sv1);
    step(d.mode == Mode::aes ? "sv2:        " : "sv:         ", trace.sv2);
    step("session encryption key: ", trace.session_enc_key);
    step(d.mode == Mode::aes ? "session MAC key: " : "session key: ", trace.session_mac_key);
    step("file data IV: ", trace.iv);
    append_file_data_and_tamper(text, report);
    text += "mac input:  \"" + printable_text(d.read.mac_input) + "\" (" +
            std::to_string(d.read.mac_input.size()) + " characters)\n";
    if (report.explain) {
        step("full MAC:   ", trace.full_mac);
        if (trace.mac) {
            text +=
                "MAC:        " + upper_hex(*trace.mac) + " (bytes 1, 3, ..., 15 of the full MAC)\n";
        }
        text += "given MAC:  " + upper_hex(d.read.mac) + "\n";
    }
    append_diagnosis(text, report.diagnosis);
    return text;
}

}  // namespace

void explain_read(const Verify_options& options, Checked_read& out, Read_explanation& explanation) {
    out.card.reset();
    out.read.reset();
    out.error.clear();
    const std::optional<Mode> given_mode = decode_mode(options.mode);
    const Raw_read raw = raw_read_of(options, options, options.url, given_mode);
    Verified_read& verified = out.read.emplace();
    Decoded_read& d = verified.d;
    decode_read(raw, options, given_mode, d);
    if (d.read.picc && !options.meta_key) {
        throw Usage_error(
            SDM_INPUT(meta_key) ": missing; the read has card data, which it decrypts");
    }
    const Given_keys keys = decode_given_keys(options, d.read.picc.has_value(), d.mode, d.mode);
    const Prepared_keys prepared(keys, d.mode);
    verified.check = check_decoded(raw, d, keys, &prepared, &explanation.trace);
    const crypto::Read_check& check = verified.check;
    verified.reason = !check.valid() ? (tag_failed(check) ? Reason::picc_tag : Reason::mac)
                      : options.strict && !covered_by_mac(d, check) ? Reason::unauthenticated
                                                                    : Reason::none;
    out.reason = verified.reason;
    if (options.explain && !check.valid()) {
        explanation.diagnosis = diagnose(raw, d, keys);
    }
}

std::string explained_json(const Checked_read& read, const Read_explanation& explanation,
                           bool explain) {
    return render_json(Verify_report(read, explanation, explain));
}

Command_output run_verify(const Verify_options& options) {
    Checked_read read;
    Read_explanation explanation;
    explain_read(options, read, explanation);
    const Verify_report report(read, explanation, options.explain);
    return {options.json ? render_json(report) + "\n" : render_text(report), read.valid() ? 0 : 1};
}
