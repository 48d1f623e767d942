#pragma once

// sdm-vector verify: checks one read given as a URL (by template or by
// parameter names) or as separate fields.

#include <optional>
#include <string>

#include "core/command_output.hpp"
#include "core/read_options.hpp"

struct Verify_options : Read_options, Read_fields {
    std::optional<std::string> url;
    bool explain = false;  // every step, and a diagnosis of a read that is not valid
    bool json = false;
};

// Throws Usage_error when the read cannot be checked.
Command_output run_verify(const Verify_options& options);
