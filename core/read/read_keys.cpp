/*
 * Turns key options into the key sets that reads are checked with. apply_kdf runs first and
 * rewrites a scheme with a master key as an ordinary meta key, a file key that is really the
 * master, and the diversify flag; decode_given_keys then decodes these to bytes. When diversify is
 * set, tag_file_key derives the tag's own file key for each UID, and otherwise Prepared_keys can
 * set up the keys once for many reads. Key errors are rethrown as Usage_error naming the option
 * concerned.
 */
#include "core/read/read_keys.hpp"

#include <array>
#include <string>

#include "core/common/usage_error.hpp"
#include "crypto/diversify.hpp"
#include "crypto/key_sizes.hpp"

Given_keys decode_given_keys(const Read_options& options, bool with_meta, Mode meta_mode,
                             Mode file_mode, bool file_needed) {
    if (!options.file_key && file_needed) {
        throw Usage_error(
            SDM_INPUT(file_key) ": missing; the session keys of the MAC derive from it");
    }
    Given_keys keys;
    // A meta key is ignored without complaint when the caller asks for none.
    if (with_meta && options.meta_key) {
        keys.meta = decode_key(SDM_INPUT(meta_key), *options.meta_key, meta_mode);
    }
    keys.diversify = options.diversify;
    keys.sdm_backend = options.sdm_backend;
    // Only the legacy scheme gets a cache, so that further reads of one tag need not derive its
    // file key again.
    if (options.sdm_backend.scheme == Backend_kdf::legacy) {
        keys.tag_keys = std::make_shared<Tag_key_cache>();
    }
    if (options.div_suffix) {
        keys.div_suffix = decode_div_suffix(SDM_INPUT(div_suffix), *options.div_suffix);
    }
    if (!options.file_key) {
        return keys;
    }
    // keys.file holds the master here, not a tag's key. Errors name the master key option because
    // apply_kdf moved its text into file_key.
    if (options.sdm_backend) {
        keys.file = decode_any_key(SDM_INPUT(master_key), *options.file_key);
    } else {
        keys.file = options.diversify
                        ? decode_master_key(SDM_INPUT(file_key), *options.file_key)
                        : decode_key(SDM_INPUT(file_key), *options.file_key, file_mode);
    }
    return keys;
}

namespace {

// --kdf an10922 --master-key: the meta key is the master diversified with
// the meta read key's number alone, the file key the master diversified
// with UID || 02, as provision writes them.
void apply_an10922_master(const Key_text& master_text, std::optional<Key_text>& meta_key,
                          std::optional<Key_text>& file_key, bool& diversify,
                          std::optional<std::string>& div_suffix) {
    if (meta_key || file_key) {
        throw Usage_error(std::string(meta_key ? SDM_INPUT(meta_key) : SDM_INPUT(file_key)) +
                          ": with " SDM_INPUT(kdf) " an10922 and " SDM_INPUT(
                              master_key) " both keys derive from the master");
    }
    if (div_suffix) {
        throw Usage_error(SDM_INPUT(div_suffix) ": with " SDM_INPUT(kdf) " an10922 and " SDM_INPUT(
            master_key) " the suffix is the file read key's number, 02");
    }
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(master_key), master_text);
    crypto::Secret_block meta;
    // The null UID is deliberate: the meta key opens the card data from which the UID is read, so
    // it cannot depend on it.
    if (auto error =
            crypto::an10922_tag_key(master, crypto::an10922_meta_key_number, nullptr, meta)) {
        throw Usage_error(SDM_INPUT(master_key) ": " + error->text);
    }
    // Written back as key text, so the later decoding treats it like a key the user gave.
    meta_key = key_text_of(meta.span());
    file_key = master_text;
    diversify = true;
    // Spells the key number as two digits, 2 becoming "02"; this works only for numbers up to 9.
    constexpr std::array<char, 2> file_key_number{
        '0', static_cast<char>('0' + crypto::an10922_file_key_number)};
    div_suffix = std::string(file_key_number.begin(), file_key_number.end());
}

}  // namespace

void apply_kdf(const Kdf_options& kdf, std::optional<Key_text>& meta_key,
               std::optional<Key_text>& file_key, bool& diversify,
               std::optional<std::string>& div_suffix, Backend_kdf& sdm_backend) {
    const std::optional<Kdf> scheme =
        kdf.kdf ? std::optional<Kdf>(decode_kdf(*kdf.kdf)) : std::nullopt;
    const bool backend = derives_both_keys(scheme);
    if (kdf.master_key && !scheme) {
        throw Usage_error(SDM_INPUT(master_key) ": only with " SDM_INPUT(
            kdf) " an10922, sdm-backend or sdm-backend-legacy, the scheme that derives the keys "
                 "from it");
    }
    // Without a master key, the file key given by the user is itself the master, and only
    // diversification is switched on. A suffix given by the user is then kept.
    if (scheme == Kdf::an10922) {
        if (kdf.master_key) {
            apply_an10922_master(*kdf.master_key, meta_key, file_key, diversify, div_suffix);
        }
        diversify = true;
        return;
    }
    if (!backend) {
        return;
    }
    const bool legacy = scheme == Kdf::sdm_backend_legacy;
    const std::string name = legacy ? "sdm-backend-legacy" : "sdm-backend";
    if (!kdf.master_key) {
        throw Usage_error(SDM_INPUT(master_key) ": missing; the " + name +
                          " scheme derives both keys from it");
    }
    // Options that would be silently overridden below are refused instead, here and in the next
    // check.
    if (meta_key || file_key) {
        throw Usage_error(std::string(meta_key ? SDM_INPUT(meta_key) : SDM_INPUT(file_key)) +
                          ": with " SDM_INPUT(kdf) " " + name +
                          " both keys derive from " SDM_INPUT(master_key));
    }
    if (diversify || div_suffix) {
        throw Usage_error(std::string(diversify ? SDM_INPUT(diversify) : SDM_INPUT(div_suffix)) +
                          ": AN10922's; " SDM_INPUT(kdf) " " + name +
                          " diversifies by its own scheme");
    }
    const crypto::Secret_bytes master = decode_any_key(SDM_INPUT(master_key), *kdf.master_key);
    crypto::Secret_block meta;
    if (auto error = legacy ? crypto::sdm_backend_legacy_key(
                                  master, crypto::sdm_backend_meta_key_number, nullptr, meta)
                            : crypto::sdm_backend_meta_key(master, meta)) {
        throw Usage_error(SDM_INPUT(master_key) ": " + error->text);
    }
    meta_key = key_text_of(meta.span());
    // The file key cannot be derived yet, as it depends on the UID; the master takes its place
    // until tag_file_key runs for a read.
    file_key = kdf.master_key;
    diversify = true;
    sdm_backend.scheme = legacy ? Backend_kdf::legacy : Backend_kdf::standard;
}

// Gives the key for a UID from the cache or by calling derive. If derive throws, nothing has been
// stored, so a failed derivation leaves no entry behind.
void Tag_key_cache::find_or_derive(const crypto::Uid& uid, crypto::Secret_block& key,
                                   const std::function<void(crypto::Secret_block&)>& derive) {
    const std::uint64_t id = crypto::uid_number(uid);
    {
        const std::lock_guard lock(mutex_);
        const auto held = keys_.find(id);
        if (held != keys_.end()) {
            // Copied while the lock is held, since another thread could evict the entry as soon as
            // it is released.
            std::copy_n(held->second.data(), key.size(), key.data());
            return;
        }
    }
    derive(key);  // outside the lock: threads derive side by side
    const std::lock_guard lock(mutex_);
    // The new slot starts out without the key and is filled under this same lock, so no thread can
    // read it half made.
    const auto [slot, added] = keys_.try_emplace(id);
    // The caller's key is already filled by its own derivation. Returning here also keeps the id
    // from entering order_ twice, which would upset eviction.
    if (!added) {
        return;  // another thread derived it meanwhile
    }
    std::copy_n(key.data(), key.size(), slot->second.data());
    order_.push_back(id);
    // The oldest entry by insertion goes first, and a hit does not renew it. With room for three,
    // adding A, B, C and then D drops A, even if A was just used.
    if (order_.size() > capacity_) {
        keys_.erase(order_.front());  // its key is cleared as it goes
        order_.pop_front();
    }
}

crypto::Secret_bytes tag_file_key(std::string_view where, const Given_keys& keys,
                                  const crypto::Uid& uid) {
    // Plain AN10922 diversification, where keys.file is the master and where names the option for
    // errors.
    if (!keys.sdm_backend) {
        return diversified_key(where, keys.file, uid, keys.div_suffix);
    }
    crypto::Secret_block key;
    if (keys.sdm_backend.scheme == Backend_kdf::legacy) {
        const auto derive = [&keys, &uid](crypto::Secret_block& out) {
            if (auto error = crypto::sdm_backend_legacy_key(
                    keys.file, crypto::sdm_backend_file_key_number, &uid, out)) {
                throw Usage_error(SDM_INPUT(master_key) ": " + error->text);
            }
        };
        // Without a cache the same derivation runs directly, so the key is the same and only the
        // work differs.
        if (keys.tag_keys) {
            keys.tag_keys->find_or_derive(uid, key, derive);
        } else {
            derive(key);
        }
    } else if (auto error = crypto::sdm_backend_tag_key(
                   keys.file, crypto::sdm_backend_file_key_number, uid, key)) {
        throw Usage_error(SDM_INPUT(master_key) ": " + error->text);
    }
    crypto::Secret_bytes bytes;
    bytes.assign(key.data(), key.data() + key.size());
    return bytes;
}

// The secrets are duplicated byte by byte, but tag_keys is a shared pointer, so all copies use one
// cache. A field added to Given_keys must be added here too.
Given_keys Given_keys::copy() const {
    Given_keys out;
    if (meta) {
        out.meta = crypto::Secret_bytes(meta->begin(), meta->end());
    }
    out.file = crypto::Secret_bytes(file.begin(), file.end());
    out.diversify = diversify;
    out.sdm_backend = sdm_backend;
    out.tag_keys = tag_keys;
    out.div_suffix = div_suffix;
    return out;
}

// check_key_size returns an error when the size is wrong, so an empty result means the key fits. A
// missing meta key is no obstacle.
bool keys_fit(const Given_keys& keys, Mode mode) {
    return (!keys.meta || !crypto::check_key_size(mode, keys.meta->size())) &&
           !crypto::check_key_size(mode, keys.file.size());
}

void set_meta_key(crypto::Read_keys& keys, crypto::Byte_view key, bool for_making) {
    if (auto error = keys.set_meta_key(key, for_making)) {
        throw Usage_error(SDM_INPUT(meta_key) ": " + error->text);
    }
}

void set_file_key(crypto::Read_keys& keys, crypto::Byte_view key) {
    if (auto error = keys.set_file_key(key)) {
        throw Usage_error(SDM_INPUT(file_key) ": " + error->text);
    }
}

// Call only after keys_fit has failed for LRP. The meta key is looked at first; if it fits or is
// absent, the file key must be the one at fault, and its error is read without a test.
[[noreturn]] void throw_lrp_key_size_error(const Given_keys& keys) {
    if (keys.meta) {
        if (auto error = crypto::check_lrp_key_size(keys.meta->size())) {
            throw Usage_error(SDM_INPUT(meta_key) ": " + error->text);
        }
    }
    throw Usage_error(SDM_INPUT(file_key) ": " +
                      crypto::check_lrp_key_size(keys.file.size())->text);
}

namespace {

void set_keys(crypto::Read_keys& read_keys, const Given_keys& keys) {
    if (keys.meta) {
        set_meta_key(read_keys, *keys.meta);
    }
    set_file_key(read_keys, keys.file);
}

}  // namespace

Prepared_keys::Prepared_keys(const Given_keys& keys, std::optional<Mode> mode) {
    if (keys.diversify) {
        return;  // the file key depends on each read's UID
    }
    // With no mode given, both sets are tried, as reads of either kind may follow. Keys that do
    // not fit a mode leave its set empty instead of throwing, so the error comes only if such a
    // read turns up.
    for (const Mode candidate : {Mode::aes, Mode::lrp}) {
        if ((!mode || *mode == candidate) && keys_fit(keys, candidate)) {
            set_keys((candidate == Mode::aes ? aes_ : lrp_).emplace(candidate), keys);
        }
    }
}

// Null tells check_read to set up keys for the read itself. The pointer leads into this object and
// must not outlive it.
const crypto::Read_keys* Prepared_keys::for_mode(Mode mode) const {
    const auto& keys = mode == Mode::aes ? aes_ : lrp_;
    return keys ? &*keys : nullptr;
}
