#pragma once

// The keys of a run: decoded as given, and set up once (key schedules, LRP
// tables) for any number of reads.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/common/inputs.hpp"
#include "core/read/read_options.hpp"
#include "crypto/read_flow.hpp"
#include "crypto/types.hpp"

// --kdf and --master-key as given.
struct Kdf_options {
    std::optional<std::string> kdf;
    std::optional<Key_text> master_key;
};

// The keys that --kdf and --master-key name, in the terms of the other key
// options: an10922 is --diversify, and with --master-key sets the meta key
// (the master diversified with 01) and makes the master the file key's, with
// the suffix 02; sdm-backend sets the meta key that --master-key gives and
// makes it the file key's master, each tag's file key being the scheme's key
// 2 of its UID.
void apply_kdf(const Kdf_options& kdf, std::optional<Key_text>& meta_key,
               std::optional<Key_text>& file_key, bool& diversify,
               std::optional<std::string>& div_suffix, Backend_kdf& sdm_backend);

// The file keys of the UIDs seen last, for a scheme whose derivation takes
// milliseconds (sdm-backend-legacy's PBKDF2), shared by the threads of a
// batch or a server: at most capacity keys, the oldest going first, each
// cleared when it goes.
class Tag_key_cache {
public:
    explicit Tag_key_cache(std::size_t capacity = 16384) : capacity_(capacity) {}
    // The key of uid into key: the one held, or derive(key) and then held.
    void find_or_derive(const crypto::Uid& uid, crypto::Secret_block& key,
                        const std::function<void(crypto::Secret_block&)>& derive);

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, crypto::Secret_block> keys_;
    std::deque<std::uint64_t> order_;  // oldest first
};

// The keys as given, decoded.
struct Given_keys {
    std::optional<crypto::Secret_bytes> meta;
    crypto::Secret_bytes file;
    bool diversify = false;
    Backend_kdf sdm_backend;  // file is an sdm-backend master, not AN10922's
    std::vector<std::uint8_t> div_suffix;
    std::shared_ptr<Tag_key_cache> tag_keys;  // the derived file keys, when they cost

    [[nodiscard]] Given_keys copy() const;
};

// The keys of the options: the meta key (when with_meta) and the file key
// for their modes, the diversification and its suffix.
Given_keys decode_given_keys(const Read_options& options, bool with_meta, Mode meta_mode,
                             Mode file_mode, bool file_needed = true);

// The key schedules and LRP tables of the given keys, set up once for any
// number of reads: in the given mode, or, when the reads may be of either, in
// each mode whose key sizes they fit. Nothing is prepared for a diversified
// file key, which depends on each read's UID.
class Prepared_keys {
public:
    Prepared_keys(const Given_keys& keys, std::optional<Mode> mode);
    // The keys set up for reads of the mode, or null when they are not.
    [[nodiscard]] const crypto::Read_keys* for_mode(Mode mode) const;

private:
    std::optional<crypto::Read_keys> aes_;
    std::optional<crypto::Read_keys> lrp_;
};

// The file key of the tag with this UID, from the diversified master.
crypto::Secret_bytes tag_file_key(std::string_view where, const Given_keys& keys,
                                  const crypto::Uid& uid);

// A key set up for reads; a size the mode does not take is the usage error
// of the option it came from.
void set_meta_key(crypto::Read_keys& keys, crypto::Byte_view key, bool for_making = false);
void set_file_key(crypto::Read_keys& keys, crypto::Byte_view key);

// Whether the keys' sizes fit the mode; and the usage error of an LRP read
// under keys that do not.
bool keys_fit(const Given_keys& keys, Mode mode);
[[noreturn]] void throw_lrp_key_size_error(const Given_keys& keys);
