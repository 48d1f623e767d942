#include "core/provision.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "codec/hex.hpp"
#include "core/derive.hpp"
#include "core/inputs.hpp"
#include "core/json_writer.hpp"
#include "core/tag_reader.hpp"
#include "core/usage_error.hpp"

namespace {

bool write_out(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

std::unique_ptr<Card_link> connect(const std::optional<std::string>& reader,
                                   const std::optional<std::string>& timeout) {
    const std::chrono::seconds bound =
        timeout ? std::chrono::seconds(
                      decode_decimal(SDM_INPUT(timeout), *timeout, 1, longest_card_timeout))
                : default_card_timeout;
    if (!reader) {
        throw Usage_error(SDM_INPUT(reader) ": missing; sdm-vector readers lists them");
    }
    return pcsc_connect(*reader, bound);
}

// The sdm-backend scheme numbers the keys: the meta read key is its key 1,
// the file read key its key 2.
Configure_options configuration_of(const Provision_options& options) {
    Configure_options c = options.configure;
    if (options.kdf && *options.kdf == "sdm-backend") {
        c.meta_key_no = c.meta_key_no.value_or("1");
        c.file_key_no = c.file_key_no.value_or("2");
    }
    return c;
}

void set_key(crypto::Secret_block& key, const Key_text& hex_text) {
    Hex_decoded decoded = hex_decode(hex_text);
    if (decoded.error || decoded.bytes.size() != 16) {
        throw Usage_error(SDM_INPUT(auth_key) ": expected 32 hex digits (an AES-128 key)");
    }
    std::copy(decoded.bytes.begin(), decoded.bytes.end(), key.data());
}

// Key n of the tag with this UID: AN10922's diversification of the master
// with M = UID || n, or the sdm-backend scheme's key n of the UID (its key
// 1, the meta read key, is every tag's).
void tag_key(const Provision_options& options, const crypto::Uid& uid, std::uint8_t n,
             crypto::Secret_block& key) {
    Derive_options derive;
    derive.key = options.master_key;
    derive.uid = upper_hex(uid);
    derive.kdf = options.kdf;
    if (options.kdf && *options.kdf == "sdm-backend") {
        derive.key_no = std::to_string(n);
        if (n == 1) {
            derive.uid.reset();  // the meta read key, which every tag shares
        }
    } else {
        derive.suffix = upper_hex(std::array<std::uint8_t, 1>{n});
    }
    Key_text text = derive_key(derive);
    Hex_decoded decoded = hex_decode(text);
    std::copy(decoded.bytes.begin(), decoded.bytes.begin() + 16, key.data());
}

struct Provisioned {
    crypto::Uid uid{};
    std::string settings;
    bool configured = false;  // it already had this configuration
    bool keys_changed = false;
    std::optional<std::uint32_t> counter;
};

void write_ndef(Tag_reader& reader, const std::vector<std::uint8_t>& ndef, Comm_mode mode) {
    constexpr std::size_t chunk = 128;
    for (std::size_t at = 0; at < ndef.size(); at += chunk) {
        const std::size_t n = std::min(chunk, ndef.size() - at);
        const std::array<std::uint8_t, 7> header{
            0x02, static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
            0x00, static_cast<std::uint8_t>(n),  0x00,
            0x00};
        reader.command("writing the NDEF file (WriteData)", 0x8D, header,
                       crypto::Byte_view(ndef.data() + at, n), mode);
    }
}

void change_keys(Tag_reader& reader, const Provision_options& options, const crypto::Uid& uid,
                 bool from_derived, std::string& changed) {
    for (std::uint8_t n = 1; n <= 4; ++n) {
        crypto::Secret_block new_key;
        crypto::Secret_block old_key;
        tag_key(options, uid, n, new_key);
        if (from_derived) {
            tag_key(options, uid, n, old_key);
        }
        crypto::Ev2_session key0;  // only its key number matters here
        const crypto::Secret_bytes data = crypto::ev2_change_key_data(key0, n, new_key, old_key, 1);
        reader.command("changing key " + std::to_string(n) + " (ChangeKey)", 0xC4,
                       std::array<std::uint8_t, 1>{n}, data, Comm_mode::full);
        changed += ", key " + std::to_string(n) + " changed";
    }
    crypto::Secret_block new_master;
    tag_key(options, uid, 0, new_master);
    crypto::Secret_bytes data(new_master.data(), new_master.data() + 16);
    data.push_back(1);
    reader.command("changing key 0 (ChangeKey)", 0xC4, std::array<std::uint8_t, 1>{0}, data,
                   Comm_mode::full, true);
    changed += ", key 0 changed";
    for (std::uint8_t n = 0; n <= 4; ++n) {
        crypto::Secret_block key;
        tag_key(options, uid, n, key);
        if (!reader.authenticate(n, key)) {
            throw Usage_error("checking key " + std::to_string(n) +
                              ": the tag refuses the new key (91AE); keys 0 to " +
                              std::to_string(n > 0 ? n - 1 : 0) + " were checked");
        }
    }
}

// The tap after provisioning, checked with the keys the tag now has.
std::optional<std::uint32_t> check_tap(Tag_reader& reader, const Provision_options& options,
                                       const Tag_configuration& configuration,
                                       const crypto::Uid& uid) {
    Verify_options verify;
    verify.url_template = options.configure.url_template;
    verify.mode = options.configure.mode;
    verify.url = reader.read_url();
    const File_settings& s = configuration.settings;
    crypto::Secret_block key;
    if (s.meta_read <= 4) {
        if (options.change_keys) {
            tag_key(options, uid, s.meta_read, key);
        }
        verify.meta_key = Key_text(upper_hex(key));
    }
    if (s.file_read <= 4) {
        crypto::Secret_block file_key;
        if (options.change_keys) {
            tag_key(options, uid, s.file_read, file_key);
        }
        verify.file_key = Key_text(upper_hex(file_key));
    }
    Checked_read read;
    Read_explanation explanation;
    explain_read(verify, read, explanation);
    if (!read.valid()) {
        throw Usage_error("checking a tap: the tag's read does not verify (" +
                          std::string(reason_name(read.reason)) + ")");
    }
    return read.counter();
}

std::string provision_report(const Provisioned& done, bool json) {
    if (json) {
        Json_writer writer;
        writer.begin_object().key("uid").string(upper_hex(done.uid));
        writer.key("file_settings").string(done.settings);
        writer.key("already_configured").boolean(done.configured);
        writer.key("key_versions");
        if (done.keys_changed) {
            writer.begin_array();
            for (int i = 0; i < 5; ++i) {
                writer.number(1);
            }
            writer.end_array();
        } else {
            writer.null();
        }
        writer.key("tap_counter");
        done.counter ? static_cast<void>(writer.number(*done.counter))
                     : static_cast<void>(writer.null());
        writer.end_object();
        return writer.text() + "\n";
    }
    std::string text = "uid:            " + upper_hex(done.uid) + "\n";
    text += done.configured ? "settings:       already " + done.settings + ", left as they are\n"
                            : "settings:       " + done.settings + " (NDEF file written)\n";
    text += done.keys_changed ? "keys:           0 to 4 changed to the KDF's, version 1, each "
                                "checked\n"
                              : "keys:           left as they are\n";
    if (done.counter) {
        text += "tap:            valid, counter " + std::to_string(*done.counter) + "\n";
    }
    return text;
}

std::string dry_run_plan(const Provision_options& options, const Tag_configuration& c) {
    std::string text =
        "would select the application, read the UID (GetVersion), authenticate "
        "with key 0 and check the UID (GetCardUID)\n";
    text += "would write the NDEF file: " + upper_hex(c.ndef.bytes) + "\n";
    text += "would set file 2's settings (ChangeFileSettings, CommMode.Full): " +
            upper_hex(change_file_settings_data(c.settings)) + "\n";
    if (options.change_keys) {
        text += "would change keys 1 to 4 and then key 0 to the " +
                options.kdf.value_or("an10922") +
                " keys of the UID (ChangeKey, version 1), and authenticate with each\n";
    }
    text += "would read the NDEF file as a phone does and verify the read\n";
    return text;
}

// Key 0 as the tag has it: the factory's (or --auth-key), or, for a tag
// provisioned before, its KDF key 0; true for the latter.
bool authenticate_key0(Tag_reader& reader, const Provision_options& options, const crypto::Uid& uid,
                       crypto::Secret_block& key0) {
    if (options.auth_key) {
        set_key(key0, *options.auth_key);
    }
    if (reader.authenticate(0, key0)) {
        return false;
    }
    if (!options.change_keys) {
        throw Usage_error(
            "authenticating with key 0: the tag holds another key 0 (give it "
            "with " SDM_INPUT(auth_key) ")");
    }
    tag_key(options, uid, 0, key0);
    if (!reader.authenticate(0, key0)) {
        throw Usage_error(
            "authenticating with key 0: the tag holds neither the factory key "
            "nor its KDF key 0");
    }
    return true;  // provisioned before, with these keys
}

// The UID checked, and whether the tag already has the configuration; file
// 2's settings as GetFileSettings tells them into current.
void read_current(Tag_reader& reader, const Tag_configuration& configuration, Provisioned& done,
                  File_settings& current) {
    if (reader.card_uid() != done.uid) {
        throw Usage_error("reading the UID: GetCardUID and GetVersion tell different UIDs");
    }
    const std::vector<std::uint8_t> wanted = change_file_settings_data(configuration.settings);
    done.settings = upper_hex(wanted);
    current = reader.file_settings(2).settings;
    const std::vector<std::uint8_t> current_settings = change_file_settings_data(current);
    // The NDEF file as read has its mirrors filled in: they are left out of
    // the comparison.
    std::vector<std::uint8_t> ndef_now = reader.read_ndef_file();
    const std::vector<std::uint8_t>& ndef = configuration.ndef.bytes;
    if (ndef_now.size() >= ndef.size()) {
        for (const Mirror& m : mirrors_of(configuration.settings, configuration.mode)) {
            if (m.offset + std::size_t{m.length} <= ndef.size()) {
                std::copy(ndef.begin() + m.offset, ndef.begin() + m.offset + m.length,
                          ndef_now.begin() + m.offset);
            }
        }
    }
    done.configured = current_settings == wanted && ndef_now.size() >= ndef.size() &&
                      std::equal(ndef.begin(), ndef.end(), ndef_now.begin());
}

// What the tag is to be given, written; a failure says what it was left
// with.
void apply_configuration(Tag_reader& reader, const Provision_options& options,
                         const Tag_configuration& configuration, const File_settings& current,
                         bool derived_keys, const crypto::Secret_block& key0, Provisioned& done) {
    const std::vector<std::uint8_t> wanted = change_file_settings_data(configuration.settings);
    // A failure says what the tag was left with.
    std::string changed;
    try {
        reader.select_application();
        if (!reader.authenticate(0, key0)) {
            throw Usage_error("authenticating with key 0 again: refused");
        }
        if (!done.configured) {
            const auto mode = (current.access[1] & 0x0F) == key_free
                                  ? Comm_mode::plain
                                  : comm_mode_of(current.comm_mode);
            write_ndef(reader, configuration.ndef.bytes, mode);
            changed += ", the NDEF file written";
            reader.command("setting file 2 (ChangeFileSettings)", 0x5F,
                           std::array<std::uint8_t, 1>{2}, wanted, Comm_mode::full);
            changed += ", file 2's settings set";
        }
        if (options.change_keys && !derived_keys) {
            change_keys(reader, options, done.uid, false, changed);
            done.keys_changed = true;
        }
        done.counter = check_tap(reader, options, configuration, done.uid);
    } catch (const Usage_error& error) {
        throw Usage_error(std::string(error.what()) +
                          (changed.empty() ? "; nothing on the tag was changed"
                                           : "; the tag was left with" + changed.substr(1)));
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
void switch_to_lrp_if_aes(Card_link& link, const Provision_options& options) {
    crypto::Uid uid{};
    crypto::Secret_block key0;
    try {
        Tag_reader probe(link, crypto::Sdm_mode::lrp);
        probe.select_application();
        uid = probe.version_uid();
        static_cast<void>(authenticate_key0(probe, options, uid, key0));
        return;  // in LRP mode already (a key 0 it holds not is found later)
    } catch (const Tag_in_aes_mode&) {
    } catch (const Usage_error&) {
        return;  // the provision that follows says what is wrong
    }
    try {
        Tag_reader aes(link);
        aes.select_application();
        static_cast<void>(authenticate_key0(aes, options, uid, key0));
        static constexpr std::array<std::uint8_t, 10> lrp_capabilities{0, 0, 0, 0, 0x02,
                                                                       0, 0, 0, 0, 0};
        aes.command("switching the tag to LRP mode (SetConfiguration)", 0x5C,
                    std::array<std::uint8_t, 1>{0x05}, lrp_capabilities, Comm_mode::full, true);
    } catch (const Usage_error& error) {
        throw Usage_error(std::string(error.what()) + "; the tag is still in AES mode");
    }
}

}  // namespace

int run_provision(const Provision_options& options) {
    if (options.change_keys && (!options.kdf || !options.master_key)) {
        throw Usage_error(SDM_INPUT(change_keys) ": needs " SDM_INPUT(kdf) " and " SDM_INPUT(
            master_key) ", which give the new keys");
    }
    if (options.kdf && *options.kdf != "an10922" && *options.kdf != "sdm-backend") {
        throw Usage_error(SDM_INPUT(kdf) ": an10922 or sdm-backend");
    }
    const Tag_configuration configuration = configure_tag(configuration_of(options));
    if (options.dry_run) {
        return write_out(dry_run_plan(options, configuration)) ? 0 : 2;
    }
    const crypto::Sdm_mode mode = mode_of(configuration);
    check_lrp_switch(options, mode);
    const std::unique_ptr<Card_link> link = connect(options.reader, options.timeout);
    if (mode == crypto::Sdm_mode::lrp) {
        switch_to_lrp_if_aes(*link, options);
    }
    Tag_reader reader(*link, mode);
    Provisioned done;
    crypto::Secret_block key0;
    bool derived_keys = false;
    File_settings current;
    try {  // until the configuration is applied, the tag is as it was
        reader.select_application();
        done.uid = reader.version_uid();
        derived_keys = authenticate_key0(reader, options, done.uid, key0);
        read_current(reader, configuration, done, current);
    } catch (const Usage_error& error) {
        throw Usage_error(std::string(error.what()) + "; nothing was changed");
    }
    apply_configuration(reader, options, configuration, current, derived_keys, key0, done);
    return write_out(provision_report(done, options.json)) ? 0 : 2;
}

int run_tap(const Tap_options& options) {
    const std::unique_ptr<Card_link> link = connect(options.reader, options.timeout);
    Tag_reader reader(*link);
    const std::string url = reader.read_url();
    const bool keyed = options.meta_key || options.file_key || options.sdm_backend;
    if (!keyed) {
        std::string text;
        if (options.json) {
            Json_writer writer;
            writer.begin_object().key("url").string(url).end_object();
            text = writer.text() + "\n";
        } else {
            text = printable_text(url) + "\n";
        }
        return write_out(text) ? 0 : 2;
    }
    Verify_options verify = static_cast<const Verify_options&>(options);
    verify.url = url;
    const Command_output output = run_verify(verify);
    return write_out(output.text) ? output.status : 2;
}
