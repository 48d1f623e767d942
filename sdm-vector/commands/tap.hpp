#pragma once

// sdm-vector tap: reads the NDEF URL of the tag on a reader, and verifies it
// as verify does when keys are given.

#include "core/tag/provision.hpp"

// 0 for a URL read (and valid when checked), 1 for a read that is not
// valid, 2 when standard output failed; Usage_error otherwise.
int run_tap(const Tap_options& options);
