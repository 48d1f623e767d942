/*
 * Finds out why a read is not valid by repeating the check with one thing changed at a time.
 * diagnose runs a row of try functions over the same read and keys; each changes a copy, asks
 * valid_with whether the read now holds, and appends a Diagnosis to the shared list if so. The
 * caller's read and keys stay as given, so one try does not build on another and several causes
 * can be reported. diagnose_in_settings works on the finished list and adds the tag setting to
 * change for MAC windows that start elsewhere.
 */
#include "core/read/diagnosis.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "core/common/inputs.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/tag_layout.hpp"
#include "core/read/read_check.hpp"
#include "crypto/diversify.hpp"

namespace {

// Also true for an empty key, as there is no byte that differs from zero.
bool all_zero(const crypto::Secret_bytes& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

// Goes through unsigned char because toupper and tolower are undefined for negative values, which
// a plain char can hold. The length stays the same, and recased relies on that.
std::string with_case(std::string text, bool to_upper) {
    std::transform(text.begin(), text.end(), text.begin(), [to_upper](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return static_cast<char>(to_upper ? std::toupper(byte) : std::tolower(byte));
    });
    return text;
}

// The MAC input with the hex values of the read that stand in it turned to
// one case.
std::string recased(const Raw_read& raw, std::string input, bool to_upper) {
    // The search runs on a lower-case copy so that a value is found whatever its case in the
    // input. Changing case keeps every offset, so a position found in the copy is the same
    // position in input. With to_upper, "x=04ab&c=" and the UID 04AB give "x=04AB&c=": the
    // parameter names around the value keep their case.
    const std::string folded_input = with_case(input, false);
    for (const Field field : {Field::picc, Field::enc, Field::uid, Field::ctr}) {
        const auto& value = raw[field];
        // An empty value must be skipped: it would be found at once and the search would then
        // advance by zero characters, without end.
        if (!value || value->text.empty()) {
            continue;
        }
        const std::string folded = with_case(std::string(value->text), false);
        for (std::size_t at = folded_input.find(folded); at != std::string::npos;
             at = folded_input.find(folded, at + folded.size())) {
            input.replace(at, folded.size(), with_case(input.substr(at, folded.size()), to_upper));
        }
    }
    return input;
}

// The causes a diagnosis tries, each as the one change to what was given
// that makes the read valid; each adds what it finds.
void try_keys(const Decoded_read& d, const Given_keys& keys, std::vector<Diagnosis>& found) {
    // Without a meta key there is nothing to swap and no card data key to replace, so only the
    // file key is tried.
    if (keys.meta) {
        Given_keys swapped = keys.copy();
        std::swap(*swapped.meta, swapped.file);
        if (valid_with(d.mode, swapped, d.read)) {
            found.push_back(
                {"keys_swapped",
                 {},
                 {},
                 "The meta and file read keys are swapped: the key that decrypts the "
                 "card data (SDM meta read key) goes to --meta-key, the one the session "
                 "keys derive from (SDM file read key) to --file-key."});
        }
        // A key that is already zero would give the same check again, so the factory key is tried
        // only in place of another one. The fill keeps the key's length.
        if (!all_zero(*keys.meta)) {
            Given_keys factory = keys.copy();
            std::fill(factory.meta->begin(), factory.meta->end(), 0);
            if (valid_with(d.mode, factory, d.read)) {
                found.push_back({"factory_key",
                                 {{"key", "meta"}},
                                 {},
                                 "The tag still has its factory SDM meta read key (all zero): "
                                 "change the key on the tag, or use the zero key on the server."});
            }
        }
    }
    if (!all_zero(keys.file)) {
        Given_keys factory = keys.copy();
        std::fill(factory.file.begin(), factory.file.end(), 0);
        // The factory key sits on the tag as it is, so it must be tried without being diversified
        // first.
        factory.diversify = false;
        if (valid_with(d.mode, factory, d.read)) {
            found.push_back({"factory_key",
                             {{"key", "file"}},
                             {},
                             "The tag still has its factory SDM file read key (all zero): change "
                             "the key on the tag, or use the zero key on the server."});
        }
    }
}

void try_mac_windows(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                     std::vector<Diagnosis>& found) {
    // Needs the URL itself, as other windows are cut out of its text, and the place of the MAC in
    // it. A read given as separate fields has neither and is passed over.
    if (!raw.url || !raw.mac_span) {
        return;
    }
    // Every start of the MAC input a tag can have: the MAC window lies inside
    // the NDEF file, so it starts at most diagnosis_window characters before
    // the MAC.
    const std::size_t mac_at = raw.mac_span->offset;
    // The MAC input ends where the MAC begins, so its length gives its start: a MAC at 120 with an
    // input of 40 characters starts at 80. That start is skipped below, since it is the one
    // already in use.
    const std::size_t current = mac_at - d.read.mac_input.size();
    // The min keeps the first start from going below zero: with the MAC at 300 the starts run from
    // 44 to 300, with the MAC at 100 from 0 to 100. The last start equals mac_at and tries the
    // empty MAC input. The loop goes on after a match, so each start that fits is reported.
    for (std::size_t start = mac_at - std::min(mac_at, diagnosis_window); start <= mac_at;
         ++start) {
        if (start == current) {
            continue;
        }
        const std::string input(raw.url->substr(start, mac_at - start));
        crypto::Sdm_read moved = d.read;
        moved.mac_input = input;
        if (valid_with(d.mode, keys, moved)) {
            found.push_back({"mac_window",
                             {{"mac_input", input}},
                             start,
                             "The tag's MAC input starts at character " + std::to_string(start) +
                                 " of the URL (\"" + printable_text(input) +
                                 "\"), not where the server starts it: set SDMMACInputOffset "
                                 "on the tag, or the server's MAC window ({mac_start}), so "
                                 "that they agree."});
        }
    }
}

void try_case_and_order(const Raw_read& raw, const Decoded_read& d, const Given_keys& keys,
                        std::vector<Diagnosis>& found) {
    for (const bool to_upper : {true, false}) {
        const std::string input = recased(raw, std::string(d.read.mac_input), to_upper);
        // Nothing changed means that the hex already has this case, or that no value stands in the
        // MAC input, and the check would only be repeated.
        if (input == d.read.mac_input) {
            continue;
        }
        crypto::Sdm_read recase = d.read;
        recase.mac_input = input;
        if (valid_with(d.mode, keys, recase)) {
            found.push_back({"case_changed",
                             {},
                             {},
                             std::string("The hex in the MAC input changed case on its way: the "
                                         "tag MACed it in ") +
                                 (to_upper ? "upper" : "lower") +
                                 " case; have the server keep the URL as the tag wrote it."});
            // One case that fits is enough; the other is not tried after it.
            break;
        }
    }
    if (d.read.plain.counter) {
        crypto::Sdm_read reversed = d.read;
        const crypto::Counter_bytes& c = *d.read.plain.counter;
        // Turns the three bytes round, so 00 00 05 becomes 05 00 00. Only a counter mirrored in
        // plain text can be given in the wrong order; one in the card data is decrypted from the
        // tag's own bytes.
        reversed.plain.counter = crypto::Counter_bytes{c[2], c[1], c[0]};
        if (valid_with(d.mode, keys, reversed)) {
            found.push_back({"counter_order",
                             {},
                             {},
                             "The plain counter was read in the wrong byte order: the tag mirrors "
                             "it most significant byte first; have the server reverse it."});
        }
    }
}

// The suffixes a tag's file read key may have been diversified with: the
// given one, and the key numbers 00 to 04 that provision appends to the UID.
std::vector<std::vector<std::uint8_t>> suffixes_to_try(const Given_keys& keys) {
    // The order matters, as try_diversification reports the first suffix that fits. Without
    // diversify, the given suffix, which may be empty, goes first and is not repeated among the
    // key numbers. With diversify it has been checked already and is left out: given 02, the list
    // is 00, 01, 03, 04.
    std::vector<std::vector<std::uint8_t>> out;
    if (!keys.diversify) {
        out.push_back(keys.div_suffix);
    }
    for (std::uint8_t n = 0; n <= 4; ++n) {
        const std::vector<std::uint8_t> suffix{n};
        if (std::find(out.begin(), out.end(), suffix) == out.end() &&
            (!keys.diversify || suffix != keys.div_suffix)) {
            out.push_back(suffix);
        }
    }
    return out;
}

void try_diversification(const Decoded_read& d, const Given_keys& keys,
                         std::vector<Diagnosis>& found) {
    // The schemes of sdm-backend derive their keys in their own way and have a try of their own
    // below. Elsewhere this diversification is tried from a 16-byte key alone.
    if (keys.sdm_backend || keys.file.size() != 16) {
        return;
    }
    for (const std::vector<std::uint8_t>& suffix : suffixes_to_try(keys)) {
        Given_keys master = keys.copy();
        master.diversify = true;
        master.div_suffix = suffix;
        if (!valid_with(d.mode, master, d.read)) {
            continue;
        }
        const std::string text = upper_hex(suffix);
        // The suggested command names the suffix only if it differs from the given one. Take a
        // plain key with no suffix given and a tag that used 02: the command reads "sdm-vector
        // --diversify --div-suffix 02", and the sentence adds that provision diversifies key 2 so.
        // An empty suffix can only be the given one, so --div-suffix is not printed without a
        // value.
        const bool new_suffix = suffix != keys.div_suffix;
        found.push_back(
            {"diversified_key",
             {{"key", "file"}, {"suffix", text}},
             {},
             "The tag's SDM file read key is the AN10922 diversification of the given " +
                 std::string(keys.diversify ? "master" : "key") + " with the UID" +
                 (text.empty() ? std::string() : " and the suffix " + text) +
                 (suffix.size() == 1
                      ? " (as provision diversifies key " + std::to_string(suffix[0]) + ")"
                      : std::string()) +
                 ": diversify it on the server (sdm-vector" +
                 (keys.diversify ? "" : " --diversify") +
                 (new_suffix ? " --div-suffix " + text : std::string()) + ")."});
        return;
    }
}

// The master given under one of sdm-backend's schemes, tried under the other.
void try_other_scheme(const Decoded_read& d, const Given_keys& keys,
                      std::vector<Diagnosis>& found) {
    if (!keys.sdm_backend) {
        return;
    }
    const bool to_legacy = keys.sdm_backend.scheme != Backend_kdf::legacy;
    Given_keys other = keys.copy();
    other.sdm_backend.scheme = to_legacy ? Backend_kdf::legacy : Backend_kdf::standard;
    other.tag_keys.reset();  // it holds the given scheme's keys
    // keys.meta already holds a key derived under the given scheme, so it has to be derived again
    // from the master in keys.file. The file field stays the master, and the changed scheme goes
    // with it into valid_with. A derivation that reports an error ends this try with nothing
    // found.
    if (keys.meta) {
        crypto::Secret_block meta;
        if (to_legacy ? crypto::sdm_backend_legacy_key(
                            keys.file, crypto::sdm_backend_meta_key_number, nullptr, meta)
                      : crypto::sdm_backend_meta_key(keys.file, meta)) {
            return;
        }
        other.meta = crypto::Secret_bytes(meta.data(), meta.data() + meta.size());
    }
    if (!valid_with(d.mode, other, d.read)) {
        return;
    }
    const std::string name = to_legacy ? "sdm-backend-legacy" : "sdm-backend";
    found.push_back({"kdf_scheme",
                     {{"kdf", name}},
                     {},
                     "The tag's keys are those " + name +
                         " derives from the master key, not those of the scheme given: check "
                         "the reads with --kdf " +
                         name + "."});
}

}  // namespace

std::vector<Diagnosis> diagnose(const Raw_read& raw, const Decoded_read& d,
                                const Given_keys& keys) {
    // Meant for a read that has already failed: on a valid one, tries that change nothing that
    // matters would match as well. An empty list means that no single change tried here makes the
    // read valid.
    std::vector<Diagnosis> found;
    try_keys(d, keys, found);
    try_mac_windows(raw, d, keys, found);
    try_case_and_order(raw, d, keys, found);
    try_diversification(d, keys, found);
    try_other_scheme(d, keys, found);
    return found;
}

void diagnose_in_settings(const std::string& file_settings_hex, const std::string& ndef_hex,
                          std::vector<Diagnosis>& diagnosis) {
    // Both texts are decoded before the loop, so bad hex is reported even if no diagnosis concerns
    // the MAC window.
    const Tag_read_back tag =
        read_back(parse_change_file_settings(SDM_INPUT(file_settings),
                                             any_hex(SDM_INPUT(file_settings), file_settings_hex)),
                  any_hex(SDM_INPUT(ndef), ndef_hex), Mode::aes);
    for (Diagnosis& found : diagnosis) {
        if (found.code != "mac_window" || !found.start) {
            continue;
        }
        const std::optional<Mac_input_correction> corrected =
            mac_input_correction(tag, *found.start);
        // When no correction can be worked out for this start, the diagnosis stays in the list as
        // it was found, without the settings members.
        if (!corrected) {
            continue;
        }
        found.strings.emplace_back("settings_field", "SDMMACInputOffset");
        found.strings.emplace_back("file_settings", corrected->file_settings);
        found.sentence += " In the tag's settings that is SDMMACInputOffset " +
                          number_words(corrected->offset) + ", not " +
                          number_words(corrected->was) + ": ChangeFileSettings data " +
                          corrected->file_settings + ".";
    }
}
