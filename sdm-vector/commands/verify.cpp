#include "sdm-vector/commands/verify.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/read/diagnosis.hpp"
#include "core/read/read_report.hpp"

namespace {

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

std::string verify_answer(const Verify_options& options, const Checked_read& read,
                          const Read_explanation& explanation) {
    if (options.json) {
        return explained_json(read, explanation, options.explain) + "\n";
    }
    return render_text(Verify_report(read, explanation, options.explain));
}

Command_output run_verify(const Verify_options& options) {
    Checked_read read;
    Read_explanation explanation;
    explain_read(options, read, explanation);
    return {verify_answer(options, read, explanation), read.valid() ? 0 : 1};
}
