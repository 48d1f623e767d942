#pragma once

// sdm-vector verify: checks one read given as a URL (by template or by
// parameter names) or as separate fields, and what verify writes of a
// checked read, which tap writes too.

#include <string>

#include "core/read/verify.hpp"
#include "sdm-vector/commands/command_output.hpp"

// What verify writes of the read (its JSON with --json, else its text), and
// 0 when it is valid, 1 when not. Throws Usage_error when the read cannot be
// checked.
Command_output run_verify(const Verify_options& options);

// What verify writes of a read checked by explain_read under these options:
// its JSON line with --json, else the text of the verdict, the values, and
// with --explain every step and the diagnosis.
std::string verify_answer(const Verify_options& options, const Checked_read& read,
                          const Read_explanation& explanation);
