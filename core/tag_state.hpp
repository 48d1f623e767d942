#pragma once

// What an NTAG 424 DNA of software keeps between runs: its UID, its five
// application keys and their versions, its three files (capability
// container, NDEF, proprietary) with their settings and SDM read counter,
// and its originality key pair. Kept in a file of text lines, written
// whole to a new file and renamed over the old one, so that a kill never
// leaves it torn; the file holds the tag's keys, as a tag's memory does,
// and is made readable by its owner only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tag_settings.hpp"
#include "crypto/originality.hpp"
#include "crypto/types.hpp"

struct Tag_file {
    std::uint8_t number = 0;   // 1, 2, 3
    std::uint16_t iso_id = 0;  // E103, E104, E105
    std::vector<std::uint8_t> data;
    File_settings settings;
    std::uint32_t sdm_counter = 0;  // reads answered since SDM was switched on
};

struct Tag_state {
    crypto::Uid uid{};
    std::array<crypto::Secret_block, 5> keys;
    std::array<std::uint8_t, 5> versions{};
    std::array<Tag_file, 3> files;
    crypto::Originality_private_key originality_private;
    crypto::Originality_public_key originality_public{};

    Tag_file* file_numbered(std::uint8_t number);
    Tag_file* file_with_iso_id(std::uint16_t iso_id);
};

// A tag as it leaves the factory: keys zero at version 0, the files with
// their factory access rights, SDM off, a key pair of its own; the UID
// given, or random (04, then six random bytes).
void factory_tag(const std::optional<crypto::Uid>& uid, Tag_state& state);

// Usage_error naming the file when it cannot be read or is not a tag's.
void load_tag(const std::string& path, Tag_state& state);
// Written whole to path.tmp, synced, and renamed over path.
void save_tag(const std::string& path, const Tag_state& state);

// Nettle's kind of random source over the kernel's.
void tag_random(void* context, std::size_t length, std::uint8_t* out);
