#include "sdm-vector/read_keys.hpp"

#include <string>

#include "crypto/key_sizes.hpp"
#include "sdm-vector/usage_error.hpp"

Given_keys decode_given_keys(const Read_options& options, bool with_meta, Mode meta_mode,
                             Mode file_mode) {
    if (!options.file_key) {
        throw Usage_error("--file-key: missing; the session keys of the MAC derive from it");
    }
    Given_keys keys;
    if (with_meta && options.meta_key) {
        keys.meta = decode_key("--meta-key", *options.meta_key, meta_mode);
    }
    keys.file = options.diversify ? decode_master_key("--file-key", *options.file_key)
                                  : decode_key("--file-key", *options.file_key, file_mode);
    keys.diversify = options.diversify;
    if (options.div_suffix) {
        keys.div_suffix = decode_div_suffix("--div-suffix", *options.div_suffix);
    }
    return keys;
}

Given_keys Given_keys::copy() const {
    Given_keys out;
    if (meta) {
        out.meta = crypto::Secret_bytes(meta->begin(), meta->end());
    }
    out.file = crypto::Secret_bytes(file.begin(), file.end());
    out.diversify = diversify;
    out.div_suffix = div_suffix;
    return out;
}

bool keys_fit(const Given_keys& keys, Mode mode) {
    return (!keys.meta || !crypto::Check_key_size(mode, keys.meta->size())) &&
           !crypto::Check_key_size(mode, keys.file.size());
}

void set_meta_key(crypto::Read_keys& keys, crypto::Byte_view key, bool for_making) {
    if (auto error = keys.set_meta_key(key, for_making)) {
        throw Usage_error("--meta-key: " + error->text);
    }
}

void set_file_key(crypto::Read_keys& keys, crypto::Byte_view key) {
    if (auto error = keys.set_file_key(key)) {
        throw Usage_error("--file-key: " + error->text);
    }
}

[[noreturn]] void throw_lrp_key_size_error(const Given_keys& keys) {
    if (keys.meta) {
        if (auto error = crypto::Check_lrp_key_size(keys.meta->size())) {
            throw Usage_error("--meta-key: " + error->text);
        }
    }
    throw Usage_error("--file-key: " + crypto::Check_lrp_key_size(keys.file.size())->text);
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
    for (const Mode candidate : {Mode::aes, Mode::lrp}) {
        if ((!mode || *mode == candidate) && keys_fit(keys, candidate)) {
            set_keys((candidate == Mode::aes ? aes_ : lrp_).emplace(candidate), keys);
        }
    }
}

const crypto::Read_keys* Prepared_keys::for_mode(Mode mode) const {
    const auto& keys = mode == Mode::aes ? aes_ : lrp_;
    return keys ? &*keys : nullptr;
}
