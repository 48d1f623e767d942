#include "core/tag/provision.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/keys/derive.hpp"
#include "core/read/read_keys.hpp"
#include "core/tag/status_word_codes.hpp"
#include "core/tag/status_words.hpp"
#include "core/tag/tag_reader.hpp"
#include "crypto/diversify.hpp"
#include "crypto/originality.hpp"

std::chrono::seconds card_timeout(const std::optional<std::string>& timeout) {
    return timeout ? std::chrono::seconds(
                         decode_decimal(SDM_INPUT(timeout), *timeout, 1, longest_card_timeout))
                   : default_card_timeout;
}

std::unique_ptr<Card_link> connect_reader(const std::optional<std::string>& reader,
                                          const std::optional<std::string>& timeout) {
    const std::chrono::seconds bound = card_timeout(timeout);
    if (!reader) {
        throw Usage_error(SDM_INPUT(reader) ": missing; sdm-vector readers lists them");
    }
    return pcsc_connect(*reader, bound);
}

std::string tag_key_list(std::vector<std::uint8_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    if (numbers.size() == 1) {
        return "key " + std::to_string(numbers[0]);
    }
    if (numbers.size() > 2 && numbers.back() - numbers.front() + 1U == numbers.size()) {
        return "keys " + std::to_string(numbers.front()) + " to " + std::to_string(numbers.back());
    }
    std::string text = "keys ";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        text += (i == 0                    ? ""
                 : i + 1 == numbers.size() ? " and "
                                           : ", ") +
                std::to_string(numbers[i]);
    }
    return text;
}

namespace {

constexpr std::uint8_t key_count = tag_key_count;
constexpr std::uint8_t provisioned_version = provisioned_key_version;

// The key numbers every scheme of --kdf has its verifiers derive: the meta
// read key is key 1 (the one key every tag shares), the file read key key 2.
constexpr std::uint8_t scheme_meta_key_number = crypto::sdm_backend_meta_key_number;
constexpr std::uint8_t scheme_file_key_number = crypto::sdm_backend_file_key_number;
static_assert(scheme_meta_key_number == crypto::an10922_meta_key_number &&
              scheme_file_key_number == crypto::an10922_file_key_number);

// A key number of the settings that the scheme's verifiers would not derive
// is refused, naming its option: the tag's own check would pass, and every
// tap at a back-end fail.
void check_scheme_key_numbers(const Provision_options& options, const File_settings& s) {
    const auto refuse = [&options](std::string_view option, std::uint8_t given, std::uint8_t key,
                                   std::string_view role) {
        throw Usage_error(
            std::string(option) + ": key " + std::to_string(given) + ", but with " +
            SDM_INPUT(kdf) " " + *options.kdf + " the " + std::string(role) + " is key " +
            std::to_string(key) +
            ", the one verify and serve derive from " SDM_INPUT(kdf) " and " SDM_INPUT(master_key));
    };
    if (s.meta_read < key_count && s.meta_read != scheme_meta_key_number) {
        refuse(SDM_INPUT(meta_key_no), s.meta_read, scheme_meta_key_number, "meta read key");
    }
    if (s.file_read < key_count && s.file_read != scheme_file_key_number) {
        refuse(SDM_INPUT(file_key_no), s.file_read, scheme_file_key_number, "file read key");
    }
}

// The tag's configuration; with --kdf, the scheme numbers the keys the
// template asks for.
Tag_configuration configuration_of(const Provision_options& options) {
    Configure_options c = options.configure;
    Tag_configuration configuration = configure_tag(c);
    if (!options.kdf) {
        return configuration;
    }
    const File_settings& s = configuration.settings;
    const bool meta_default = !c.meta_key_no && s.meta_read < key_count;
    const bool file_default = !c.file_key_no && s.file_read < key_count;
    if (meta_default || file_default) {
        if (meta_default) {
            c.meta_key_no = std::to_string(scheme_meta_key_number);
        }
        if (file_default) {
            c.file_key_no = std::to_string(scheme_file_key_number);
        }
        configuration = configure_tag(c);
    }
    check_scheme_key_numbers(options, configuration.settings);
    return configuration;
}

// The keys of a provision, decoded from the options before the reader is
// opened: a key that cannot be used fails before the tag is touched.
struct Provision_keys {
    Kdf kdf = Kdf::an10922;
    crypto::Secret_bytes master;           // empty without --master-key
    crypto::Secret_block given_key0;       // --auth-key, or the factory key
    std::vector<std::uint8_t> public_key;  // the originality key; empty for --any-tag
};

// Key n of the tag with *uid as the scheme has it (uid may be null for key
// 1, the meta read key, which is every tag's): AN10922's diversification of
// the master with M = UID || n (n alone for key 1), or the sdm-backend
// schemes' key n.
void tag_key(const Provision_keys& keys, const crypto::Uid* uid, std::uint8_t n,
             crypto::Secret_block& key) {
    derive_tag_key(keys.kdf, SDM_INPUT(master_key), keys.master, n, uid, key);
}

void tag_key(const Provision_keys& keys, const crypto::Uid& uid, std::uint8_t n,
             crypto::Secret_block& key) {
    tag_key(keys, &uid, n, key);
}

void decode_master(const Provision_options& options, Provision_keys& keys) {
    if (!options.master_key) {
        return;
    }
    keys.master = decode_any_key(SDM_INPUT(master_key), *options.master_key);
    if (keys.kdf == Kdf::an10922 && keys.master.size() != crypto::block_size) {
        // AN10922 gives keys of its master's size; the tag's are AES-128.
        throw Usage_error(SDM_INPUT(master_key) ": " + std::to_string(options.master_key->size()) +
                          " hex digits, expected 32 (16 bytes): the tag's keys are AES-128");
    }
    // The scheme checks the master itself, on the key every tag shares.
    crypto::Secret_block scratch;
    tag_key(keys, nullptr, scheme_meta_key_number, scratch);
}

void decode_public_key(const Provision_options& options, Provision_keys& keys) {
    if (options.any_tag) {
        if (options.public_key) {
            throw Usage_error(SDM_INPUT(any_tag) ": not with " SDM_INPUT(
                public_key) ", which names the key the tag must verify under");
        }
        return;
    }
    if (!options.public_key) {
        keys.public_key.assign(crypto::ntag424_originality_key.begin(),
                               crypto::ntag424_originality_key.end());
        return;
    }
    keys.public_key =
        decode_hex(SDM_INPUT(public_key), *options.public_key, crypto::originality_key_size,
                   "an uncompressed secp224r1 point (04 || X || Y)");
    // A signature of the right size, so that an error can only be the key's.
    const crypto::Uid uid{};
    const crypto::Originality_signature signature{};
    if (const crypto::Maybe_error error =
            crypto::originality_verify(keys.public_key, uid, signature).error) {
        throw Usage_error(SDM_INPUT(public_key) ": " + error->text);
    }
}

void decode_keys(const Provision_options& options, Provision_keys& keys) {
    if (options.kdf) {
        const std::optional<Kdf> kdf = kdf_named(*options.kdf);
        if (!kdf) {
            throw Usage_error(SDM_INPUT(kdf) ": an10922, sdm-backend or sdm-backend-legacy");
        }
        keys.kdf = *kdf;
    }
    if (options.change_keys && (!options.kdf || !options.master_key)) {
        throw Usage_error(SDM_INPUT(change_keys) ": needs " SDM_INPUT(kdf) " and " SDM_INPUT(
            master_key) ", which give the new keys");
    }
    decode_master(options, keys);
    if (options.auth_key) {
        decode_hex_into(SDM_INPUT(auth_key), *options.auth_key, keys.given_key0.span(),
                        "an AES-128 key");
    }
    decode_public_key(options, keys);
}

// Key n as it was before provision: key 0 as given, the others the factory's.
void old_key(const Provision_keys& keys, std::uint8_t n, crypto::Secret_block& key) {
    if (n == 0) {
        std::copy_n(keys.given_key0.data(), key.size(), key.data());
    } else {
        std::fill_n(key.data(), key.size(), std::uint8_t{0});
    }
}

// Which of the tag's keys already are the KDF's (true), the others holding
// the key they held before provision.
using Key_slots = std::array<bool, key_count>;

using Provisioned = Provision_result;

constexpr const char* nothing_changed = "; nothing was changed";

// What the tag was given so far, for a message that says what a failure left
// it with.
struct Changes {
    bool ndef_partly = false;
    bool ndef_written = false;
    bool settings_set = false;
    std::vector<std::uint8_t> keys;  // each whose ChangeKey the tag took

    [[nodiscard]] bool none() const {
        return !ndef_partly && !ndef_written && !settings_set && keys.empty();
    }

    [[nodiscard]] std::string left_with() const {
        std::vector<std::string> parts;
        if (ndef_written || ndef_partly) {
            parts.emplace_back(ndef_written ? "the NDEF file written"
                                            : "the NDEF file partly written");
        }
        if (settings_set) {
            parts.emplace_back("file 2's settings set");
        }
        if (!keys.empty()) {
            parts.push_back(tag_key_list(keys) + " changed");
        }
        if (parts.empty()) {
            return nothing_changed;
        }
        std::string text = "; the tag was left with ";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            text += (i == 0 ? "" : ", ") + parts[i];
        }
        return text;
    }
};

// The most a WriteData carries in one short APDU (255 bytes of data): its
// 7-byte header, then the bytes, their MAC in MAC mode, and in Full mode
// the bytes padded (ISO 9797-1 method 2, at least one byte) to whole blocks.
std::size_t write_frame(Comm_mode mode) {
    constexpr std::size_t apdu_data = 255;
    constexpr std::size_t header = 7;
    constexpr std::size_t mac = crypto::truncated_mac_size;
    switch (mode) {
        case Comm_mode::plain: return apdu_data - header;
        case Comm_mode::mac: return apdu_data - header - mac;
        case Comm_mode::full: break;
    }
    return (apdu_data - header - mac) / crypto::block_size * crypto::block_size - 1;
}

void write_ndef(Tag_reader& reader, const std::vector<std::uint8_t>& ndef, Comm_mode mode,
                Changes& changes) {
    const std::size_t chunk = write_frame(mode);
    for (std::size_t at = 0; at < ndef.size(); at += chunk) {
        const std::size_t n = std::min(chunk, ndef.size() - at);
        const std::array<std::uint8_t, 7> header{
            0x02, static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
            0x00, static_cast<std::uint8_t>(n),  0x00,
            0x00};
        reader.command("writing the NDEF file (WriteData)", 0x8D, header,
                       crypto::Byte_view(ndef.data() + at, n), mode);
        changes.ndef_partly = true;
    }
    changes.ndef_written = true;
}

// Keys 1 to 4 that are not yet the KDF's, then key 0, which ends the
// session; the others are left as they are.
void change_keys(Tag_reader& reader, const Provision_keys& keys, const crypto::Uid& uid,
                 const Key_slots& slots, Changes& changes) {
    for (std::uint8_t n = 1; n < key_count; ++n) {
        if (slots[n]) {
            continue;
        }
        crypto::Secret_block new_key;
        crypto::Secret_block old;
        tag_key(keys, uid, n, new_key);
        old_key(keys, n, old);
        crypto::Ev2_session key0;  // only its key number matters here
        const crypto::Secret_bytes data =
            crypto::ev2_change_key_data(key0, n, new_key, old, provisioned_version);
        reader.command("changing key " + std::to_string(n) + " (ChangeKey)", 0xC4,
                       std::array<std::uint8_t, 1>{n}, data, Comm_mode::full);
        changes.keys.push_back(n);
    }
    if (slots[0]) {
        return;
    }
    crypto::Secret_block new_master;
    tag_key(keys, uid, 0, new_master);
    crypto::Secret_bytes data(new_master.data(), new_master.data() + new_master.size());
    data.push_back(provisioned_version);
    reader.command("changing key 0 (ChangeKey)", 0xC4, std::array<std::uint8_t, 1>{0}, data,
                   Comm_mode::full, true);
    changes.keys.push_back(0);
}

// What the tag holds in a slot that refuses the KDF's key: its ChangeKey, if
// it took one this run, is taken back from what it was left with.
std::string refusal(Tag_reader& reader, const Provision_keys& keys, std::uint8_t n,
                    Changes& changes) {
    const std::string key = "key " + std::to_string(n);
    const auto sent = std::find(changes.keys.begin(), changes.keys.end(), n);
    if (sent == changes.keys.end()) {
        return "the tag refuses the KDF's " + key + " (91AE), which it took when provision began";
    }
    changes.keys.erase(sent);
    crypto::Secret_block old;
    old_key(keys, n, old);
    return "the tag refuses the KDF's " + key + " (91AE), though it answered 9100 to ChangeKey " +
           std::to_string(n) +
           (reader.authenticate(n, old) ? ", and still takes its old " + key
                                        : ", and refuses its old " + key + " too");
}

// Each key checked by authenticating with it, but those the survey already
// did and that were not changed since.
void check_keys(Tag_reader& reader, const Provision_keys& keys, const crypto::Uid& uid,
                const Key_slots& proven, Changes& changes) {
    std::vector<std::uint8_t> held;
    std::string refused;
    for (std::uint8_t n = 0; n < key_count; ++n) {
        if (proven[n] &&
            std::find(changes.keys.begin(), changes.keys.end(), n) == changes.keys.end()) {
            held.push_back(n);
            continue;
        }
        crypto::Secret_block key;
        tag_key(keys, uid, n, key);
        if (reader.authenticate(n, key)) {
            held.push_back(n);
        } else {
            refused += "; " + refusal(reader, keys, n, changes);
        }
    }
    if (refused.empty()) {
        return;
    }
    throw Usage_error("checking the keys:" + refused.substr(1) +
                      (held.empty() ? "; no key is the KDF's"
                                    : "; " + tag_key_list(held) +
                                          (held.size() == 1 ? " is" : " are") + " the KDF's"));
}

// The tap after provisioning, checked as a back-end checks it: with new
// keys, from nothing but --kdf and --master-key; otherwise with the factory
// keys, as bytes.
std::optional<std::uint32_t> check_tap(const std::string& url, const Provision_options& options,
                                       const Tag_configuration& configuration) {
    Verify_options verify;
    verify.url_template = options.configure.url_template;
    verify.mode = options.configure.mode;
    verify.url = url;
    const File_settings& s = configuration.settings;
    Checked_read read;
    Read_explanation explanation;
    if (options.change_keys) {
        apply_kdf(Kdf_options{options.kdf, options.master_key}, verify.meta_key, verify.file_key,
                  verify.diversify, verify.div_suffix, verify.sdm_backend);
        explain_read(verify, read, explanation);
    } else {
        const crypto::Secret_block factory_key;
        Given_keys keys;
        if (s.meta_read < key_count) {
            keys.meta.emplace(factory_key.data(), factory_key.data() + factory_key.size());
        }
        if (s.file_read < key_count) {
            keys.file.assign(factory_key.data(), factory_key.data() + factory_key.size());
        }
        explain_read(verify, keys, read, explanation);
    }
    if (!read.valid()) {
        throw Usage_error("checking a tap: the tag's read does not verify (" +
                          std::string(reason_name(read.reason)) + ")");
    }
    return read.counter();
}

// A session of key 0 as the tag has it, its key into key0, and the UID
// GetVersion tells (MACed in the session of the factory key 0, or --auth-key;
// plain, before the KDF's key 0 of that UID is tried); true when key 0 is
// the KDF's, the tag provisioned before. The first authentication also ends
// any session another process left on the tag.
bool open_key0_session(Tag_reader& reader, const Provision_options& options,
                       const Provision_keys& keys, crypto::Uid& uid, crypto::Secret_block& key0) {
    old_key(keys, 0, key0);
    if (reader.authenticate(0, key0)) {
        uid = reader.version_uid();
        return false;
    }
    uid = reader.version_uid();
    if (!options.change_keys) {
        throw Usage_error(
            "authenticating with key 0: the tag holds another key 0 (give it "
            "with " SDM_INPUT(auth_key) ")");
    }
    tag_key(keys, uid, 0, key0);
    if (!reader.authenticate(0, key0)) {
        throw Usage_error(
            std::string("authenticating with key 0: the tag holds neither ") +
            (options.auth_key ? "the key 0 of " SDM_INPUT(auth_key) : "the factory key") +
            " nor its KDF key 0");
    }
    return true;  // provisioned before, with these keys
}

// The tag's originality signature, in the session, checked before anything
// is sent to the tag: a card that only knows the factory key 0 gets no key.
void check_originality(Tag_reader& reader, const Provision_options& options,
                       const Provision_keys& keys, const crypto::Uid& uid) {
    if (options.any_tag) {
        return;
    }
    const crypto::Secret_bytes signature =
        reader.command("reading the originality signature (Read_Sig)", 0x3C,
                       std::array<std::uint8_t, 1>{0x00}, {}, Comm_mode::full);
    if (signature.size() != crypto::originality_signature_size) {
        throw Usage_error("reading the originality signature (Read_Sig): the tag answered " +
                          std::to_string(signature.size()) + " bytes, expected 56");
    }
    const crypto::Originality_check checked =
        crypto::originality_verify(keys.public_key, uid, signature);
    if (checked.error || checked.verdict != crypto::Originality::genuine) {
        throw Usage_error(
            std::string("checking the originality signature (Read_Sig): it does not verify "
                        "under ") +
            (options.public_key ? SDM_INPUT(public_key)
                                : "NXP's key, so this is no NTAG 424 DNA of NXP's (a tag of "
                                  "software names its key with tag --info: give it with "
                                  "" SDM_INPUT(public_key) ", or " SDM_INPUT(any_tag) ")"));
    }
}

// What the survey found on the tag, beyond what the result holds.
struct Found {
    File_settings current;      // file 2's settings as the tag has them
    bool settings_set = false;  // they are the ones the run gives
    Key_slots slots{};          // which keys already are the KDF's
    Key_slots proven{};         // which of them an authentication of the survey proved
    bool keys_assumed = false;  // keys 1 to 4 taken as the factory's, not asked
    crypto::Secret_block key0;  // key 0 as the tag has it
};

// How key 0's session reads file 2, whose rights are these: in plain where
// reading is free, in the file's mode where key 0 may read it; nothing where
// only a read as a phone makes is allowed.
std::optional<Comm_mode> key0_read_mode(const File_settings& s) {
    const std::uint8_t read = s.access[1] >> 4;
    const std::uint8_t read_write = s.access[0] >> 4;
    if (read == key_free || read_write == key_free) {
        return Comm_mode::plain;
    }
    if (read == 0 || read_write == 0) {
        return comm_mode_of(s.comm_mode);
    }
    return std::nullopt;
}

// The NDEF file's first bytes, as many as the message has: in the session of
// key 0 (ReadData: the file as stored, no read counted) where it may, the
// answer's MAC and padding checked; otherwise as a phone reads it.
std::vector<std::uint8_t> read_ndef_now(Tag_reader& reader, const File_settings& current,
                                        std::size_t size) {
    const std::optional<Comm_mode> mode = key0_read_mode(current);
    const std::size_t overhead = mode == Comm_mode::plain ? 0 : crypto::truncated_mac_size;
    const std::size_t padded =
        mode == Comm_mode::full ? (size / crypto::block_size + 1) * crypto::block_size : size;
    if (!mode || reader.session_key() != 0 || padded + overhead > 256) {
        return reader.read_ndef_file();
    }
    const std::array<std::uint8_t, 7> header{0x02,
                                             0x00,
                                             0x00,
                                             0x00,
                                             static_cast<std::uint8_t>(size),
                                             static_cast<std::uint8_t>(size >> 8),
                                             0x00};
    const std::string step = "reading the NDEF file (ReadData)";
    const crypto::Secret_bytes got = reader.command(step, 0xAD, header, {}, *mode);
    if (got.size() != size) {
        throw Usage_error(step + ": the tag's answer holds " + std::to_string(got.size()) +
                          " bytes of data, not the " + std::to_string(size) + " asked for");
    }
    return {got.begin(), got.end()};
}

// Whether the NDEF file holds the message. A read as a phone makes has the
// mirrors filled in: they are left out of the comparison.
bool holds_ndef(Tag_reader& reader, const Tag_configuration& configuration,
                const File_settings& current) {
    const std::vector<std::uint8_t>& ndef = configuration.ndef.bytes;
    std::vector<std::uint8_t> ndef_now = read_ndef_now(reader, current, ndef.size());
    if (ndef_now.size() < ndef.size()) {
        return false;
    }
    for (const Mirror& m : mirrors_of(configuration.settings, configuration.mode)) {
        if (m.offset + std::size_t{m.length} <= ndef.size()) {
            std::copy(ndef.begin() + m.offset, ndef.begin() + m.offset + m.length,
                      ndef_now.begin() + m.offset);
        }
    }
    return std::equal(ndef.begin(), ndef.end(), ndef_now.begin());
}

// The UID checked, file 2's settings, and whether the tag already has the
// configuration: the NDEF file is read only where the settings are these,
// a tag with others being written whatever it holds.
void read_current(Tag_reader& reader, const Tag_configuration& configuration, Provisioned& done,
                  Found& found) {
    if (reader.card_uid() != done.uid) {
        throw Usage_error("reading the UID: GetCardUID and GetVersion tell different UIDs");
    }
    const std::vector<std::uint8_t> wanted = change_file_settings_data(configuration.settings);
    done.settings = upper_hex(wanted);
    found.current = reader.file_settings(2).settings;
    found.settings_set = change_file_settings_data(found.current) == wanted;
    done.configured = found.settings_set && holds_ndef(reader, configuration, found.current);
}

// Key 0's session, opened again only where the tag is in no session of it.
void keep_key0_session(Tag_reader& reader, const crypto::Secret_block& key0) {
    if (reader.session_key() == 0) {
        return;
    }
    reader.select_application();
    if (!reader.authenticate(0, key0)) {
        throw Usage_error("authenticating with key 0 again: refused");
    }
}

// The versions of keys 1 to 4 where the tag tells them (GetKeyVersion, in a
// session of key 0); nothing where it does not.
std::optional<std::array<std::uint8_t, key_count>> key_versions(Tag_reader& reader,
                                                                const crypto::Secret_block& key0) {
    keep_key0_session(reader, key0);
    std::array<std::uint8_t, key_count> versions{};
    try {
        for (std::uint8_t n = 1; n < key_count; ++n) {
            const crypto::Secret_bytes answer =
                reader.command("reading key " + std::to_string(n) + "'s version (GetKeyVersion)",
                               0x64, std::array<std::uint8_t, 1>{n}, {}, Comm_mode::mac);
            if (answer.size() != 1) {
                return std::nullopt;
            }
            versions[n] = answer[0];
        }
    } catch (const Tag_status_error&) {
        // A tag that does not give key versions: each key is tried instead.
        // A card that stalls or lies is not one, and its error goes on.
        return std::nullopt;
    }
    return versions;
}

// Whether key n is the KDF's (true) or still the factory's, found by
// authenticating with each, the likelier first.
bool holds_kdf_key(Tag_reader& reader, const Provision_keys& keys, const crypto::Uid& uid,
                   std::uint8_t n, bool kdf_first) {
    for (const bool kdf : {kdf_first, !kdf_first}) {
        crypto::Secret_block key;
        if (kdf) {
            tag_key(keys, uid, n, key);
        } else {
            old_key(keys, n, key);
        }
        if (reader.authenticate(n, key)) {
            return kdf;
        }
    }
    const std::string key = "key " + std::to_string(n);
    throw Usage_error("finding the tag's " + key + ": it holds neither the factory " + key +
                      " nor the KDF's " + key + " of its UID");
}

// Which keys 1 to 4 already are the KDF's, asked of the tag: the version
// each key has (GetKeyVersion; 0 the factory's) says which, a version 1
// proved by authenticating with the KDF's key; a tag that tells no versions
// has each tried, the likelier (the key before's kind) first.
void ask_keys(Tag_reader& reader, const Provision_keys& keys, const crypto::Uid& uid,
              Found& found) {
    found.keys_assumed = false;
    const std::optional<std::array<std::uint8_t, key_count>> versions =
        key_versions(reader, found.key0);
    bool kdf_first = false;
    for (std::uint8_t n = 1; n < key_count; ++n) {
        if (versions && (*versions)[n] == 0) {
            found.slots[n] = false;
            kdf_first = false;
            continue;
        }
        if (versions) {
            kdf_first = (*versions)[n] == provisioned_version;
        }
        found.slots[n] = holds_kdf_key(reader, keys, uid, n, kdf_first);
        found.proven[n] = found.slots[n];
        kdf_first = found.slots[n];
    }
}

// Which keys 1 to 4 already are the KDF's, from what the tag holds. A run
// sets file 2's settings before any key and changes key 0 last: a tag whose
// key 0 is the KDF's has them all, and one whose settings are others is
// taken to have none, unasked. Only a tag between the two may have been cut
// off part way through its keys, and is asked.
void find_keys(Tag_reader& reader, const Provision_keys& keys, const crypto::Uid& uid,
               Found& found) {
    if (found.slots[0] || !found.settings_set) {
        std::fill(found.slots.begin() + 1, found.slots.end(), found.slots[0]);
        found.keys_assumed = !found.slots[0];
        return;
    }
    ask_keys(reader, keys, uid, found);
}

// The keys changed. A key taken as the factory's unasked that is not
// refuses its ChangeKey with 911E (the tag checks the new key's CRC32 under
// the key it holds, and keeps that key): the keys are then asked of the tag,
// and the changes go on from there.
void change_found_keys(Tag_reader& reader, const Provision_keys& keys, const crypto::Uid& uid,
                       Found& found, Changes& changes) {
    try {
        change_keys(reader, keys, uid, found.slots, changes);
    } catch (const Tag_status_error& error) {
        const bool key_1_to_4 = error.ins() == 0xC4 && changes.keys.size() < key_count - 1;
        if (!found.keys_assumed || error.status() != tag_status::native_integrity_error ||
            !key_1_to_4) {
            throw;
        }
        ask_keys(reader, keys, uid, found);
        keep_key0_session(reader, found.key0);
        change_keys(reader, keys, uid, found.slots, changes);
    }
}

// The tag read as a phone reads it. A refusal of the read (a tag still in a
// session that said ChangeKey 0 was done, say) is told after the keys are
// checked, whose failure says more.
std::string read_tap(Tag_reader& reader, const Provision_options& options,
                     const Provision_keys& keys, const crypto::Uid& uid, const Found& found,
                     Changes& changes) {
    try {
        return reader.read_url();
    } catch (const Tag_status_error&) {
        if (options.change_keys) {
            check_keys(reader, keys, uid, found.proven, changes);
        }
        throw;
    }
}

// The error with what the tag was left with, a refusal keeping its status
// word.
[[noreturn]] void failed_leaving(const Usage_error& error, const Changes& changes) {
    const std::string message = std::string(error.what()) + changes.left_with();
    if (const auto* refused = dynamic_cast<const Tag_status_error*>(&error)) {
        throw Tag_status_error(message, refused->status(), refused->ins());
    }
    if (changes.none()) {
        throw Untouched_tag_error(message);
    }
    throw Usage_error(message);
}

// What the tag is to be given, written in one session of key 0, then
// checked: the tap read as a phone reads it (ChangeKey of key 0 has ended
// the session; otherwise the PICC level does), each key by authenticating,
// and the read verified. A failure says what the tag was left with.
void apply_configuration(Tag_reader& reader, const Provision_options& options,
                         const Provision_keys& keys, const Tag_configuration& configuration,
                         Found& found, Provisioned& done) {
    Changes changes;
    try {
        keep_key0_session(reader, found.key0);
        if (!done.configured) {
            const auto mode = (found.current.access[1] & 0x0F) == key_free
                                  ? Comm_mode::plain
                                  : comm_mode_of(found.current.comm_mode);
            write_ndef(reader, configuration.ndef.bytes, mode, changes);
            reader.command("setting file 2 (ChangeFileSettings)", 0x5F,
                           std::array<std::uint8_t, 1>{2},
                           change_file_settings_data(configuration.settings), Comm_mode::full);
            changes.settings_set = true;
        }
        if (options.change_keys) {
            change_found_keys(reader, keys, done.uid, found, changes);
        }
        const std::string url = read_tap(reader, options, keys, done.uid, found, changes);
        if (options.change_keys) {
            check_keys(reader, keys, done.uid, found.proven, changes);
            done.keys_changed = changes.keys;
            done.keys_checked = true;
        }
        done.counter = check_tap(url, options, configuration);
    } catch (const Usage_error& error) {
        failed_leaving(error, changes);
    }
}

// Everything before the first change: the tag found, its key 0, its
// signature, what it holds.
void survey(Tag_reader& reader, const Provision_options& options, const Provision_keys& keys,
            const Tag_configuration& configuration, Provisioned& done, Found& found) {
    try {
        reader.enter_application();
        found.slots[0] = open_key0_session(reader, options, keys, done.uid, found.key0);
        found.proven[0] = found.slots[0];
        check_originality(reader, options, keys, done.uid);
        read_current(reader, configuration, done, found);
        if (options.change_keys) {
            find_keys(reader, keys, done.uid, found);
        }
    } catch (const Usage_error& error) {
        failed_leaving(error, Changes{});
    }
}

crypto::Sdm_mode mode_of(const Tag_configuration& configuration) {
    return configuration.mode == Mode::lrp ? crypto::Sdm_mode::lrp : crypto::Sdm_mode::aes;
}

// LRP mode cannot be left: provisioning for it is refused, before the card
// is touched, unless the switch is asked for.
void check_lrp_switch(const Provision_options& options, crypto::Sdm_mode mode) {
    if (mode == crypto::Sdm_mode::lrp && !options.irreversible) {
        throw Usage_error(SDM_INPUT(mode) " lrp: needs " SDM_INPUT(
            irreversible) ", which lets provision switch a tag in AES mode to LRP mode for good "
                          "(a tag in LRP mode is left as it is); nothing was sent");
    }
}

// A tag that answers LRP authentication as an AES tag does is switched with
// SetConfiguration option 05 (PDCap2.1 bit 1) in a session of key 0 as it
// is (the factory's, --auth-key, or the KDF's); the tag ends that session.
void switch_to_lrp_if_aes(Card_link& link, const Provision_options& options,
                          const Provision_keys& keys) {
    crypto::Uid uid{};
    crypto::Secret_block key0;
    try {
        Tag_reader probe(link, crypto::Sdm_mode::lrp);
        probe.enter_application();
        static_cast<void>(open_key0_session(probe, options, keys, uid, key0));
        return;  // in LRP mode already (a key 0 it holds not is found later)
    } catch (const Tag_in_aes_mode&) {
    } catch (const Usage_error&) {
        return;  // the provision that follows says what is wrong
    }
    try {
        Tag_reader aes(link);
        aes.enter_application();
        static_cast<void>(open_key0_session(aes, options, keys, uid, key0));
        check_originality(aes, options, keys, uid);  // nothing is sent to a tag refused
        static constexpr std::array<std::uint8_t, 10> lrp_capabilities{0, 0, 0, 0, 0x02,
                                                                       0, 0, 0, 0, 0};
        aes.command("switching the tag to LRP mode (SetConfiguration)", 0x5C,
                    std::array<std::uint8_t, 1>{0x05}, lrp_capabilities, Comm_mode::full, true);
    } catch (const Usage_error& error) {
        throw Usage_error(std::string(error.what()) + "; the tag is still in AES mode");
    }
}

}  // namespace

struct Provisioner::Plan {
    Provision_options options;
    Provision_keys keys;
    Tag_configuration configuration;
};

Provisioner::Provisioner(const Provision_options& options) : plan_(std::make_unique<Plan>()) {
    plan_->options = options;
    static_cast<void>(card_timeout(options.timeout));  // refused on a dry run too
    decode_keys(options, plan_->keys);
    plan_->configuration = configuration_of(options);
    check_lrp_switch(options, mode_of(plan_->configuration));
}

Provisioner::~Provisioner() = default;

const Tag_configuration& Provisioner::configuration() const {
    return plan_->configuration;
}

const Provision_options& Provisioner::options() const {
    return plan_->options;
}

Provision_result Provisioner::provision(Card_link& link) const {
    Provision_result done;
    provision(link, done);
    return done;
}

void Provisioner::provision(Card_link& link, Provision_result& done) const {
    const Provision_options& given = plan_->options;
    const crypto::Sdm_mode mode = mode_of(plan_->configuration);
    if (mode == crypto::Sdm_mode::lrp) {
        switch_to_lrp_if_aes(link, given, plan_->keys);
    }
    Tag_reader reader(link, mode);
    Found found;
    survey(reader, given, plan_->keys, plan_->configuration, done, found);
    apply_configuration(reader, given, plan_->keys, plan_->configuration, found, done);
}

std::string provision_json(const Provision_result& done) {
    Json_writer writer;
    writer.begin_object().key("uid").string(upper_hex(done.uid));
    writer.key("file_settings").string(done.settings);
    writer.key("already_configured").boolean(done.configured);
    writer.key("key_versions");
    if (done.keys_changed.empty()) {
        writer.null();
    } else {
        write_provisioned_versions(writer);
    }
    writer.key("keys_changed").begin_array();
    for (const std::uint8_t n : done.keys_changed) {
        writer.number(n);
    }
    writer.end_array().key("tap_counter");
    done.counter ? static_cast<void>(writer.number(*done.counter))
                 : static_cast<void>(writer.null());
    writer.end_object();
    return writer.text();
}

void write_provisioned_versions(Json_writer& json) {
    json.begin_array();
    for (std::uint8_t n = 0; n < key_count; ++n) {
        json.number(provisioned_version);
    }
    json.end_array();
}

std::string url_json(std::string_view url) {
    Json_writer writer;
    writer.begin_object().key("url").string(url).end_object();
    return writer.text();
}

void tap_tag(const Tap_options& options, Tap_result& out) {
    const std::unique_ptr<Card_link> link = connect_reader(options.reader, options.timeout);
    Tag_reader reader(*link);
    out.url = reader.read_url();
    out.checked = options.meta_key || options.file_key || options.sdm_backend;
    if (!out.checked) {
        return;
    }
    Verify_options verify = static_cast<const Verify_options&>(options);
    verify.url = out.url;
    explain_read(verify, out.read, out.explanation);
}
