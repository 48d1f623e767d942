#pragma once

// The keys of a run: decoded as given, and set up once (key schedules, LRP
// tables) for any number of reads.

#include <optional>
#include <vector>

#include "crypto/read_flow.hpp"
#include "crypto/wipe.hpp"
#include "sdm-vector/inputs.hpp"
#include "sdm-vector/read_options.hpp"

// The keys as given, decoded.
struct Given_keys {
    std::optional<crypto::Secret_bytes> meta;
    crypto::Secret_bytes file;
    bool diversify = false;
    std::vector<std::uint8_t> div_suffix;

    [[nodiscard]] Given_keys copy() const;
};

// The keys of the options: the meta key (when with_meta) and the file key
// for their modes, the diversification and its suffix.
Given_keys decode_given_keys(const Read_options& options, bool with_meta, Mode meta_mode,
                             Mode file_mode);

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

// A key set up for reads; a size the mode does not take is the usage error
// of the option it came from.
void set_meta_key(crypto::Read_keys& keys, crypto::Byte_view key, bool for_making = false);
void set_file_key(crypto::Read_keys& keys, crypto::Byte_view key);

// Whether the keys' sizes fit the mode; and the usage error of an LRP read
// under keys that do not.
bool keys_fit(const Given_keys& keys, Mode mode);
[[noreturn]] void throw_lrp_key_size_error(const Given_keys& keys);
