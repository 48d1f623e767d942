#include "core/read/verify.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/url_query.hpp"
#include "core/layout/url_template.hpp"
#include "core/read/diagnosis.hpp"
#include "core/read/read_check.hpp"
#include "core/read/read_report.hpp"
#include "core/read/read_result.hpp"
#include "core/read/read_verifier.hpp"
#include "core/read/tamper.hpp"
#include "crypto/aes_read.hpp"
#include "crypto/lrp_read.hpp"

namespace {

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
                std::to_string(diagnosis_window) +
                " characters before the MAC), case, counter order, key diversification (AN10922 "
                "suffixes 00 to 04 too) or sdm-backend scheme makes this read valid\n";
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

namespace {

void check_read_source(const Verify_options& options) {
    if (options.url_template && !options.url) {
        throw Usage_error(SDM_INPUT(template) ": needs " SDM_INPUT(url));
    }
    if ((options.file_settings || options.ndef) && !options.url) {
        throw Usage_error((options.ndef ? SDM_INPUT(ndef) : SDM_INPUT(file_settings)) +
                          std::string(": needs ") + SDM_INPUT(url));
    }
}

void explain_by(const Read_verifier& verifier, const Verify_options& options, Checked_read& out,
                Read_explanation& explanation) {
    explanation.diagnose = options.explain;
    if (options.url) {
        verifier.check(*options.url, out, &explanation);
    } else {
        verifier.check_fields(options, out, &explanation);
    }
    if (out.reason == Reason::input) {
        throw Usage_error(out.error);
    }
    if (explanation.diagnosis && options.file_settings && options.ndef) {
        diagnose_in_settings(*options.file_settings, *options.ndef, *explanation.diagnosis);
    }
}

}  // namespace

void explain_read(const Verify_options& options, Checked_read& out, Read_explanation& explanation) {
    check_read_source(options);
    const Read_verifier verifier(options, Key_setup::per_read);
    explain_by(verifier, options, out, explanation);
}

void explain_read(const Verify_options& options, const Given_keys& keys, Checked_read& out,
                  Read_explanation& explanation) {
    check_read_source(options);
    const Read_verifier verifier(options, keys);
    explain_by(verifier, options, out, explanation);
}

std::string explained_json(const Checked_read& read, const Read_explanation& explanation,
                           bool explain) {
    return render_json(Verify_report(read, explanation, explain));
}

Verify_answer verify_answer(const Verify_options& options) {
    Checked_read read;
    Read_explanation explanation;
    explain_read(options, read, explanation);
    const Verify_report report(read, explanation, options.explain);
    return {options.json ? render_json(report) + "\n" : render_text(report), read.valid()};
}
