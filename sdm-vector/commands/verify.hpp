#pragma once

// sdm-vector verify: checks one read given as a URL (by template or by
// parameter names) or as separate fields.

#include "core/read/verify.hpp"
#include "sdm-vector/commands/command_output.hpp"

// What verify writes of the read (its JSON with --json, else its text), and
// 0 when it is valid, 1 when not. Throws Usage_error when the read cannot be
// checked.
Command_output run_verify(const Verify_options& options);
