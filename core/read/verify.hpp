#pragma once

// Checking one read given as a URL (by template or by parameter names) or as
// separate fields, as verify does, what verify shows of it, and its JSON.

#include <optional>
#include <string>
#include <vector>

#include "core/read/diagnosis.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_options.hpp"
#include "core/read/read_result.hpp"

struct Verify_options : Read_options, Read_fields {
    std::optional<std::string> url;
    bool explain = false;  // every step, and a diagnosis of a read that is not valid
    bool json = false;
};

// One read, given as a URL or as fields in the options, checked by the
// general steps with its trace, and diagnosed when explain is asked and it is
// not valid. Throws Usage_error when it cannot be checked.
void explain_read(const Verify_options& options, Checked_read& out, Read_explanation& explanation);
// The same under keys given as bytes in place of the options' keys.
void explain_read(const Verify_options& options, const Given_keys& keys, Checked_read& out,
                  Read_explanation& explanation);
// The JSON of verify --json of it (with --explain: the steps and the
// diagnosis), without a newline.
std::string explained_json(const Checked_read& read, const Read_explanation& explanation,
                           bool explain);

// One read checked by the general steps, as verify shows it: a view into
// the read and its explanation, which outlive it.
struct Verify_report {
    Verify_report(const Checked_read& checked, const Read_explanation& explanation, bool explained);

    const Decoded_read& d;
    const crypto::Read_check& check;
    const crypto::Read_trace& trace;
    bool tag_failed = false;
    bool unauthenticated = false;
    bool valid = false;
    const std::optional<std::vector<Diagnosis>>& diagnosis;
    std::optional<std::string> tamper;
    bool explain = false;  // the steps and the diagnosis are shown
};
