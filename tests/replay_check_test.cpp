// The replay check of a log, read by read: each row is one read in log order,
// with what the check must answer.

#include "core/replay/replay_check.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Feeds Replay_check two logs, a short one written by hand and one of 200000 generated tags, and
// compares each answer with the line it must name, or with no value where the read is not a
// replay. One call to check both answers and updates the tag's history, so each expectation rests
// on the calls before it and their order matters. Each test builds its own Replay_check and shares
// no history with the other.
const crypto::Uid tag_a{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
const crypto::Uid tag_b{0x04, 0xDE, 0x5F, 0x1E, 0xAC, 0xC0, 0x40};

TEST(ReplayCheck, MarksCountersThatDidNotGoUp) {
    const struct {
        const char* what = nullptr;
        bool valid = false;
        std::optional<crypto::Uid> uid;
        std::optional<std::uint32_t> counter;
        std::optional<std::size_t> previous_line;  // the answer: a replay of that line
    } reads[] = {
        {"line 1: first read of a", true, tag_a, 5, std::nullopt},
        {"line 2: the same counter again", true, tag_a, 5, 1},
        {"line 3: a lower counter", true, tag_a, 4, 1},
        {"line 4: higher: advances", true, tag_a, 6, std::nullopt},
        {"line 5: equal to the new last", true, tag_a, 6, 4},
        {"line 6: another tag, lower counter: its own history", true, tag_b, 1, std::nullopt},
        {"line 7: an invalid read with a high counter", false, tag_b, 100, std::nullopt},
        {"line 8: so 2 is still above b's last valid read", true, tag_b, 2, std::nullopt},
        {"line 9: a read without a counter is never a replay", true, tag_b, std::nullopt,
         std::nullopt},
        {"line 10: nor one without a UID", true, std::nullopt, 0, std::nullopt},
        {"line 11: b's last is still line 8", true, tag_b, 2, 8},
        {"line 12: the highest counter", true, tag_a, 0xFFFFFF, std::nullopt},
        {"line 13: and nothing above it", true, tag_a, 0xFFFFFF, 12},
    };
    Replay_check replays;
    std::size_t line = 1;
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        EXPECT_EQ(replays.check(read.valid, read.uid, read.counter, line), read.previous_line);
        // The line number is the row's position, so a row put in the middle shifts the answers of
        // the rows after it.
        ++line;
    }
}

// Many tags: each keeps its own history through the table's growth, and the
// table stays within 32 bytes a UID.
TEST(ReplayCheck, KeepsEveryTagsHistoryInLittleMemory) {
    Replay_check replays;
    const std::size_t tags = 200000;
    // Bytes 1 to 3 hold i, most significant byte first; 200000 fits in 24 bits, so no two tags
    // share a UID.
    const auto uid_of = [](std::size_t i) {
        return crypto::Uid{0x04,
                           static_cast<std::uint8_t>(i >> 16U),
                           static_cast<std::uint8_t>(i >> 8U),
                           static_cast<std::uint8_t>(i),
                           0x5A,
                           0xA5,
                           static_cast<std::uint8_t>(i * 7U)};
    };
    for (std::size_t i = 0; i < tags; ++i) {
        ASSERT_EQ(replays.check(true, uid_of(i), 10, i + 1), std::nullopt) << i;
    }
    EXPECT_EQ(replays.size(), tags);
    EXPECT_LE(replays.bytes(), 32 * tags);
    // Samples 201 tags. The repeat of counter 10 must leave line i + 1 on record, and 11 then
    // moves the record to line tags + i, which the last call must name.
    for (std::size_t i = 0; i < tags; i += 997) {
        EXPECT_EQ(replays.check(true, uid_of(i), 10, tags + i), i + 1) << i;         // replay
        EXPECT_EQ(replays.check(true, uid_of(i), 11, tags + i), std::nullopt) << i;  // advances
        EXPECT_EQ(replays.check(true, uid_of(i), 11, tags + i + 1), tags + i) << i;
    }
}

}  // namespace
