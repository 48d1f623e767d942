#pragma once

// The replay state's counters as state show lists them: one JSON line a UID,
// with its counter, where it was read (a log's file and line, or serve) and
// when.

#include <string>

#include "core/replay/replay_state.hpp"

// The stored counter's line, appended to out with its newline.
void append_stored_counter_json(std::string& out, const Stored_counter& stored);
