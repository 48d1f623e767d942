#pragma once

// sdm-vector settings: a tag's settings read back, named field by field and
// checked, with the template that checks its reads; or as JSON.

#include "core/tag/configure.hpp"
#include "sdm-vector/commands/command_output.hpp"

// Exit 0 when the settings hold, 1 when a rule is broken; Usage_error for
// bytes it cannot read.
Command_output run_settings(const Settings_options& options);
