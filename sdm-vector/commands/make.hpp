#pragma once

// sdm-vector make: produces what a tag would send for a chosen UID, counter
// and keys, in upper-case hex as a tag writes it.

#include "core/read/make.hpp"

// Writes the reads to standard output as they are made; returns 0, or 128 +
// the signal when SIGINT or SIGTERM stopped it between two reads. Throws
// Usage_error when the options do not describe a read, or on a write error.
int run_make(const Make_options& options);
