#pragma once

// sdm-vector provision: gives the tag on one reader the configuration of a
// template (and with --change-keys the KDF's keys), then says what it was
// given; with --dry-run, what it would send.

#include "core/tag/provision.hpp"

// Every option is decoded and checked before the reader is opened. 0 once
// the tag is provisioned and the report written, 2 when standard output
// failed; Usage_error otherwise.
int run_provision(const Provision_options& options);
