#pragma once

// sdm-vector state import --manifest FILE: the tags a station recorded as
// provisioned or unchanged, each UID with the counter of the tap that
// checked it, put in the replay state that batch and serve keep, so that a
// copy of that tap is refused as a replay. A counter already stored as high
// or higher is left as it is.

#include <string>

// The text the command writes. Usage_error naming --manifest and the line
// for a line that is no station's JSON line (a line a crash cut off is
// skipped and counted), naming --state for the state.
std::string import_manifest(const std::string& state, const std::string& manifest);
