#pragma once

// sdm-vector batch: checks a whole log of tag reads, one a line, in parallel,
// and finds replays: a read whose counter is not above the last valid one of
// the same UID, earlier in the log or, with --state, in an earlier batch.

#include "core/batch/batch.hpp"

// Writes the JSON lines to standard output and the summary (and, on a
// terminal, the progress) to standard error; returns the exit status: 0 when
// every read is valid, 1 when one is not, 2 when the batch could not be
// checked to its end (after every read before the fault is written whole),
// 128 + the signal when interrupted. Throws Usage_error for bad usage or a
// file that cannot be read, before any output.
int run_batch(const Batch_options& options);
