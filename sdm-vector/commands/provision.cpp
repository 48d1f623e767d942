#include "sdm-vector/commands/provision.hpp"

#include <memory>
#include <string>

#include "core/common/inputs.hpp"
#include "core/layout/tag_settings.hpp"
#include "sdm-vector/commands/output.hpp"

namespace {

std::string keys_line(const Provision_result& done) {
    if (!done.keys_checked) {
        return "keys:           left as they are\n";
    }
    if (done.keys_changed.empty()) {
        return "keys:           already the KDF's, each checked, left as they are\n";
    }
    const std::size_t kept = tag_key_count - done.keys_changed.size();
    return "keys:           " + tag_key_list(done.keys_changed) +
           " changed to the KDF's, version 1" +
           (kept == 0 ? std::string()
                      : std::string(", the other") + (kept == 1 ? " was" : "s were") + " already") +
           "; each checked\n";
}

std::string provision_text(const Provision_result& done) {
    std::string text = "uid:            " + upper_hex(done.uid) + "\n";
    text += done.configured ? "settings:       already " + done.settings + ", left as they are\n"
                            : "settings:       " + done.settings + " (NDEF file written)\n";
    text += keys_line(done);
    if (done.counter) {
        text += "tap:            valid, counter " + std::to_string(*done.counter) + "\n";
    }
    return text;
}

std::string dry_run_plan(const Provision_options& options, const Tag_configuration& c) {
    std::string text =
        "would select the application, read the UID (GetVersion), authenticate "
        "with key 0 and check the UID (GetCardUID)\n";
    if (!options.any_tag) {
        text += std::string(
                    "would read the originality signature (Read_Sig) and refuse a tag "
                    "whose signature does not verify under ") +
                (options.public_key ? "the given key" : "NXP's key") + "\n";
    }
    text += "would write the NDEF file: " + upper_hex(c.ndef.bytes) + "\n";
    text += "would set file 2's settings (ChangeFileSettings, CommMode.Full): " +
            upper_hex(change_file_settings_data(c.settings)) + "\n";
    if (options.change_keys) {
        text += "would find which keys already are the " + options.kdf.value_or("an10922") +
                " keys of the UID (from key 0 and file 2's settings; GetKeyVersion where a "
                "run may have stopped part way through them), change the others, keys 1 to 4 "
                "and then key 0 (ChangeKey, version 1), and authenticate with each\n";
    }
    text += "would read the NDEF file as a phone does and verify the read\n";
    return text;
}

}  // namespace

int run_provision(const Provision_options& options) {
    const Provisioner provisioner(options);
    if (options.dry_run) {
        return write_out(dry_run_plan(options, provisioner.configuration())) ? 0 : 2;
    }
    const std::unique_ptr<Card_link> link = connect_reader(options.reader, options.timeout);
    const Provision_result done = provisioner.provision(*link);
    return write_out(options.json ? provision_json(done) + "\n" : provision_text(done)) ? 0 : 2;
}
