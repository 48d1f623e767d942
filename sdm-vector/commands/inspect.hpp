#pragma once

// sdm-vector inspect: what a tag on a PC/SC reader is, as NXP's TagInfo
// shows it, written as text or with --json as JSON. Nothing is written to
// the tag.

#include "core/tag/inspect.hpp"

// 0 when the tag was read (and its signature and tap hold where checked),
// 1 when a check failed; Usage_error (a Tag_status_error for a refusal)
// otherwise, standard output failing among them.
int run_inspect(const Inspect_options& options);
