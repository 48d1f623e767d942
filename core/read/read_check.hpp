#pragma once

// One read checked under the keys, shared by verify (one read, explained and
// diagnosed on request) and batch (many reads under keys set up once).
// Failures that mean the read cannot be checked throw Usage_error.

#include <optional>

#include "core/read/read_input.hpp"
#include "core/read/read_keys.hpp"
#include "crypto/read_flow.hpp"
#include "crypto/sdm_read.hpp"

// Checks the read under the keys (prepared ones when there are), the file key
// diversified with the read's UID when asked; the trace is filled when given.
crypto::Read_check check_read(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read,
                              const Prepared_keys* prepared, crypto::Read_trace* trace = nullptr);

// Whether an alternative of the read is valid; one that cannot be checked is
// not.
bool valid_with(Mode mode, const Given_keys& keys, const crypto::Sdm_read& read);

// Turns a problem of a checked read into the usage error that names where
// the value at fault came from.
[[noreturn]] void throw_read_problem(const Raw_read& raw, const crypto::Read_check& check);

// The steps verify and batch both take once a read is decoded: checked under
// the keys, and a read that cannot be checked turned into the usage error
// that names its input.
crypto::Read_check check_decoded(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                                 const Prepared_keys* prepared,
                                 crypto::Read_trace* trace = nullptr);

// Whether the MAC covers every value the check reports: false when it
// reports file data or a tamper status outside the MAC input.
bool covered_by_mac(const Decoded_read& d, const crypto::Read_check& check);
