#pragma once

// sdm-vector provision --each: an encoding station. It waits for tags on
// every named reader, each reader served by a thread of its own, provisions
// each tag that arrives once (as provision does one), says how each went,
// and records each in the manifest, one whole JSON line a tag, written and
// synced to disk before that reader's next tag is begun. It stops after
// --count tags in all or at SIGINT/SIGTERM, finishing the tags at hand.
// A tag cut off part way is completed the next time it is presented, from
// what it holds. Neither its output nor the manifest holds a key.

#include <optional>
#include <string>
#include <vector>

#include "core/tag/provision.hpp"

struct Station_options {
    std::vector<std::string> readers;
    std::optional<std::string> count;     // tags, then stop; without it, until a signal
    std::optional<std::string> manifest;  // the file the tags' lines are appended to
};

// 0 when every tag was provisioned or already was; Usage_error (exit 2)
// when a tag failed, after all were recorded; 128 + the signal's number when
// a signal stopped it.
int run_station(const Provision_options& provision, const Station_options& station);
