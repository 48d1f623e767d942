#pragma once

// An encoding station, what provision --each runs. It waits for tags on
// every named reader, each reader served by a thread of its own, provisions
// each tag that arrives once (as a provision does one), records each in the
// manifest, one whole JSON line a tag, written and synced to disk before that
// reader's next tag is begun, and tells a listener how each went. It stops
// after --count tags in all or at SIGINT/SIGTERM, finishing the tags at hand.
// A tag cut off part way is completed the next time it is presented, from
// what it holds. Neither what it tells nor the manifest holds a key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tag/provision.hpp"

struct Station_options {
    std::vector<std::string> readers;
    std::optional<std::string> count;     // tags, then stop; without it, until a signal
    std::optional<std::string> manifest;  // the file the tags' lines are appended to
};

enum class Station_outcome : std::uint8_t { provisioned, unchanged, failed };
// "provisioned", "unchanged" or "failed".
const char* outcome_name(Station_outcome outcome);

// One tag as the station recorded it.
struct Station_tag {
    Station_outcome outcome = Station_outcome::failed;
    std::string reader;
    std::string time;  // UTC, when it was done
    Provision_result done;
    bool uid_known = false;
    std::string error;                    // a failure's message, spelled, no key
    std::string step;                     // the failure's step: its message up to the first ": "
    std::optional<std::uint16_t> status;  // the status word of a tag's refusal
};

// The tags done so far.
struct Station_tally {
    std::uint32_t tags = 0;
    std::uint32_t failed = 0;
    std::uint32_t unchanged = 0;
    int signal = 0;  // at the end: the signal that stopped the run, or 0
};

// What the station tells as it goes. Its calls are made one at a time, a
// tag's after its line is on disk, in the manifest's order; an exception
// from one stops the run and is thrown by serve_station once every reader
// is done.
class Station_listener {
public:
    Station_listener() = default;
    Station_listener(const Station_listener&) = delete;
    Station_listener& operator=(const Station_listener&) = delete;
    Station_listener(Station_listener&&) = delete;
    Station_listener& operator=(Station_listener&&) = delete;
    virtual ~Station_listener() = default;
    // Every reader is checked: the first tags are awaited.
    virtual void waiting(const Station_tally& tally) = 0;
    // A tag, with its manifest line (a newline ends it) and the tally with it.
    virtual void recorded(const Station_tag& tag, const std::string& manifest_line,
                          const Station_tally& tally) = 0;
    // Every reader's thread has ended.
    virtual void ended() = 0;
};

// The station run until --count tags or a signal, its tally returned. Every
// option is checked, the manifest opened and every reader found before the
// first tag; a failure there, of the manifest, or of the listener is a
// Usage_error. A tag that fails is recorded and counted, not thrown.
Station_tally serve_station(const Provision_options& provision, const Station_options& station,
                            Station_listener& listener);
