/*
 * Checks one read for display and turns the outcome into JSON. Both ways in first refuse layout
 * options given without a URL, then build a verifier that lives for that call, and share one
 * routine that runs the check, throws an input error as a usage error and refines the diagnosis.
 * The caller owns the result and the explanation these steps fill. For the JSON, the two are
 * viewed together through a report of references, from which the verdict, the read's members and,
 * on request, the steps and the diagnosis are written in that order.
 */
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

// checked.read is dereferenced without a test, so it must hold a read from the general steps; a
// result with only a card read or an error cannot be shown this way.
Verify_report::Verify_report(const Checked_read& checked, const Read_explanation& explanation,
                             bool explained)
    : d(checked.read->d),
      check(checked.read->check),
      trace(explanation.trace),
      tag_failed(checked.reason == Reason::picc_tag),
      unauthenticated(checked.reason == Reason::unauthenticated),
      valid(checked.valid()),
      diagnosis(explanation.diagnosis),
      tamper(checked.tamper()),
      explain(explained) {}

namespace {

std::optional<std::string> hex_or_null(const std::optional<crypto::Block>& block) {
    return block ? std::optional<std::string>(hex_encode(*block)) : std::nullopt;
}

// A step the trace has no value for is written as null, so the object has the same eight keys
// whatever the read went through.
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

// null means that no diagnosis was made, an empty array that one was made and holds no finding.
// start is left out, not null, when a finding has no position.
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

std::string render_json(const Verify_report& report) {
    Json_writer json;
    json.begin_object();
    // The flags are folded back into one reason, valid first; a read that is not valid and has
    // neither of the two flags is reported as mac.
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

void check_read_source(const Verify_options& options) {
    if (options.url_template && !options.url) {
        throw Usage_error(SDM_INPUT(template) ": needs " SDM_INPUT(url));
    }
    // A read given as fields has no URL for a layout to be applied to. When both are given, the
    // message names the NDEF file.
    if ((options.file_settings || options.ndef) && !options.url) {
        throw Usage_error((options.ndef ? SDM_INPUT(ndef) : SDM_INPUT(file_settings)) +
                          std::string(": needs ") + SDM_INPUT(url));
    }
}

void explain_by(const Read_verifier& verifier, const Verify_options& options, Checked_read& out,
                Read_explanation& explanation) {
    // Has to be set before the check, which fills the explanation in the same call.
    explanation.diagnose = options.explain;
    if (options.url) {
        verifier.check(*options.url, out, &explanation);
    } else {
        verifier.check_fields(options, out, &explanation);
    }
    // The verifier hands back a read it cannot check as a result, so that a log can go on; for a
    // single read it ends the call here.
    if (out.reason == Reason::input) {
        throw Usage_error(out.error);
    }
    // Needs a diagnosis to work on and both the settings and the NDEF file; with one of them
    // missing, what the verifier found stands as it is.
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
    // The report holds references, and as a temporary it lives until render_json has returned a
    // string of its own.
    return render_json(Verify_report(read, explanation, explain));
}
