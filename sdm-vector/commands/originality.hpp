#pragma once

// sdm-vector originality: a tag's originality signature checked, told in
// words or as JSON.

#include "core/tag/originality.hpp"
#include "sdm-vector/commands/command_output.hpp"

// Exit 0 genuine, 1 not; Usage_error naming the input that cannot be read.
Command_output run_originality(const Originality_options& options);
