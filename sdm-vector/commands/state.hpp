#pragma once

// sdm-vector state: the replay state that batch --state keeps, shown as JSON
// lines (every UID, or one), or one UID forgotten (a tag that was replaced),
// or the tags of a station's manifest put in it (import --manifest FILE).

#include <optional>
#include <string>
#include <vector>

struct State_options {
    std::optional<std::string> state;     // the SQLite file
    std::vector<std::string> words;       // show [UID], forget UID or import
    std::optional<std::string> manifest;  // import's: a station's manifest
};

// Writes to standard output as it reads, in constant memory. show exits 0,
// or 1 when the UID it asks for is not stored; forget exits 0, or 1 when the
// UID was not stored. Throws Usage_error otherwise (a write error too).
int run_state(const State_options& options);
