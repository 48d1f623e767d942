#pragma once

// What an NTAG 424 DNA of software keeps between runs: its UID, its five
// application keys, their versions and failed-authentication counts, what
// SetConfiguration set, its three files (capability
// container, NDEF, proprietary) with their settings and SDM read counter,
// and its originality key pair and signature. Kept in a file of text lines, written
// whole to a new file and renamed over the old one, so that a kill never
// leaves it torn; the file holds the tag's keys, as a tag's memory does,
// and is made readable by its owner only. One tag at a time runs on it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/layout/tag_settings.hpp"
#include "crypto/originality.hpp"
#include "crypto/types.hpp"

struct Tag_file {
    std::uint8_t number = 0;   // 1, 2, 3
    std::uint16_t iso_id = 0;  // E103, E104, E105
    std::vector<std::uint8_t> data;
    File_settings settings;
    std::uint32_t sdm_counter = 0;  // reads answered since SDM was switched on
};

// What SetConfiguration sets (DS 10.5.1, Table 50), kept with the tag.
struct Picc_configuration {
    bool random_id = false;         // option 00, PICCConfig bit 1: for good once set
    std::uint16_t sm_config = 0;    // option 04, SMConfig (bit 2: no chained WriteData)
    std::uint8_t hw_option = 0x01;  // option 0B: strong back modulation, the default
    bool failed_ctr_on = true;      // option 0A, FailedCtrOption bit 0 (DS 8.3: on)
    std::uint16_t failed_ctr_limit = 1000;
    std::uint16_t failed_ctr_decrement = 10;
    bool lrp = false;  // option 05, PDCap2.1 bit 1: LRP mode, for good once set
};

struct Tag_state {
    crypto::Uid uid{};
    std::array<crypto::Secret_block, 5> keys;
    std::array<std::uint8_t, 5> versions{};
    // TotFailCtr of each key: a key whose count reaches the limit is locked
    // until ChangeKey gives it anew (DS 9, "Failed authentication counter").
    std::array<std::uint16_t, 5> failed_authentications{};
    Picc_configuration configuration;
    std::array<Tag_file, 3> files;
    crypto::Originality_private_key originality_private;
    crypto::Originality_public_key originality_public{};
    // What Read_Sig answers: signed once, as NXP programs it at the factory.
    crypto::Originality_signature originality_signature{};

    Tag_file* file_numbered(std::uint8_t number);
    Tag_file* file_with_iso_id(std::uint16_t iso_id);
};

// A tag as it leaves the factory: keys zero at version 0, the files with
// their factory access rights, SDM off, a key pair of its own; the UID
// given, or random (04, then six random bytes).
void factory_tag(const std::optional<crypto::Uid>& uid, Tag_state& state);

// Usage_error naming the file when it is not a regular file, cannot be read
// or is not a tag's, line by line: every line there, whole and in order.
void load_tag(const std::string& path, Tag_state& state);
// Written whole to a file of its own made new beside path (path.tmp- and
// random digits; its owner's alone whatever the umask), so that nothing
// planted at a name is ever followed, synced, and renamed over path; the
// folder synced. A save that fails leaves path as it was and removes its
// file; one killed midway leaves path whole.
void save_tag(const std::string& path, const Tag_state& state);

// One tag's hold on its state for as long as it lives: an exclusive lock on
// path.lock, a file beside the state that is made once and never replaced
// (the state is replaced at every save, and a lock on it would go with the
// first). Taken, it removes what saves killed midway left. Usage_error
// naming the state as the user named it and the process of the tag that
// holds it.
class Tag_state_lock {
public:
    Tag_state_lock(const std::string& path, const std::string& named);
    ~Tag_state_lock();
    Tag_state_lock(const Tag_state_lock&) = delete;
    Tag_state_lock& operator=(const Tag_state_lock&) = delete;
    Tag_state_lock(Tag_state_lock&&) = delete;
    Tag_state_lock& operator=(Tag_state_lock&&) = delete;

private:
    int fd_ = -1;
};

// The file a state named path is kept in: path itself, or the file a
// symlink there names (so that saves replace that file, not the link, and
// two names of one state share its lock); empty when nothing is at path.
std::string state_file_of(const std::string& path);

// Nettle's kind of random source over the kernel's.
void tag_random(void* context, std::size_t length, std::uint8_t* out);
