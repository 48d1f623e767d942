#pragma once

// The replay check of a log of reads: a valid read whose counter is not above
// that of the last valid read of the same UID earlier in the log is a replay.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "crypto/card_data.hpp"

class Replay_check {
public:
    // For a read at this line: the line of the last valid read of the same
    // UID when this one replays it, or nothing. Only a valid read with a UID
    // and a counter that is no replay advances the UID's counter.
    std::optional<std::size_t> check(bool valid, const std::optional<crypto::Uid>& uid,
                                     const std::optional<std::uint32_t>& counter, std::size_t line);

private:
    // FNV-1a over the UID's bytes.
    struct Uid_hash {
        std::size_t operator()(const crypto::Uid& uid) const;
    };
    // The counter and line of each UID's last valid read.
    std::unordered_map<crypto::Uid, std::pair<std::uint32_t, std::size_t>, Uid_hash> last_valid_;
};
