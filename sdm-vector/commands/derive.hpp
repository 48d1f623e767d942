#pragma once

// sdm-vector derive: a tag's diversified key from the master key, in words
// or as one JSON object, over the library's derive.

#include "core/keys/derive.hpp"
#include "sdm-vector/commands/command_output.hpp"

// Throws Usage_error on a bad key, UID or suffix.
Command_output run_derive(const Derive_options& options);
