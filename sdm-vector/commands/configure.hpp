#pragma once

// sdm-vector configure: a URL template to the tag's NDEF file and file
// settings, told field by field or as JSON.

#include "core/tag/configure.hpp"
#include "sdm-vector/commands/command_output.hpp"

// Exit 0; Usage_error naming the input at fault, or the rule a layout breaks.
Command_output run_configure(const Configure_options& options);
