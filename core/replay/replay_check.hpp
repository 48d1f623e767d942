#pragma once

// The replay check of a log of reads: a valid read whose counter is not above
// that of the last valid read of the same UID earlier in the log is a replay.
// The table is flat and compact, about 16 to 30 bytes a distinct UID: each
// slot holds the 7 UID bytes, the 3 counter bytes and the line in 5 bytes,
// and the table grows by half when 85% full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/card_data.hpp"

class Replay_check {
public:
    // For a read at this line: the line of the last valid read of the same
    // UID when this one replays it, or nothing. Only a valid read with a UID
    // and a counter that is no replay advances the UID's counter.
    std::optional<std::size_t> check(bool valid, const std::optional<crypto::Uid>& uid,
                                     const std::optional<std::uint32_t>& counter, std::size_t line);

    // Distinct UIDs seen, and the bytes the table takes.
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        crypto::Uid uid;
        std::array<std::uint8_t, 3> counter;  // least significant byte first
        std::array<std::uint8_t, 5> line;     // line number + 1; 0: an empty slot
        std::uint8_t spare;
    };
    static_assert(sizeof(Slot) == 16);

    [[nodiscard]] std::size_t home(const crypto::Uid& uid) const;
    Slot& find(const crypto::Uid& uid);
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};
