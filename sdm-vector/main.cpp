// sdm-vector: verifies and makes reads of NTAG 424 DNA Secure Dynamic
// Messaging in any configuration, AES or LRP mode. Exit status: 0 for a valid
// read (or a made one), 1 for a read that was checked and is not valid, 2
// when it could not be checked.

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common/line_reader.hpp"
#include "core/keys/derive.hpp"
#include "core/keys/key_source.hpp"
#include "core/read/decode.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_result.hpp"
#include "core/replay/replay_store.hpp"
#include "core/tag/configure.hpp"
#include "core/tag/originality.hpp"
#include "core/tag/status_words.hpp"
#include "core/tag/tag_reader.hpp"
#include "sdm-vector/command_line.hpp"
#include "sdm-vector/commands/batch.hpp"
#include "sdm-vector/commands/configure.hpp"
#include "sdm-vector/commands/decode.hpp"
#include "sdm-vector/commands/derive.hpp"
#include "sdm-vector/commands/inspect.hpp"
#include "sdm-vector/commands/make.hpp"
#include "sdm-vector/commands/originality.hpp"
#include "sdm-vector/commands/output.hpp"
#include "sdm-vector/commands/provision.hpp"
#include "sdm-vector/commands/readers.hpp"
#include "sdm-vector/commands/settings.hpp"
#include "sdm-vector/commands/state.hpp"
#include "sdm-vector/commands/station.hpp"
#include "sdm-vector/commands/tag.hpp"
#include "sdm-vector/commands/tap.hpp"
#include "sdm-vector/commands/verify.hpp"
#ifdef SDM_VECTOR_SERVE
#include "serve/serve.hpp"
#endif
#include "core/common/usage_error.hpp"

#ifndef SDM_VECTOR_VERSION
#define SDM_VECTOR_VERSION "unknown"
#endif

namespace {

constexpr int usage_status = 2;

// An option whose absence matters: CLI11 fills the string, and the target is
// set afterwards, only when the option was given at all.
struct Optional_option {
    std::string value;
    CLI::Option* option = nullptr;
    std::function<void(const std::string&)> commit;
};

class Options {
public:
    CLI::Option* add(CLI::App& app, const std::string& name, std::optional<std::string>& target,
                     const std::string& help, const std::string& type = "TEXT") {
        return add_slot(app, name, help, type, [&target](const std::string& v) { target = v; });
    }
    CLI::Option* add_key(CLI::App& app, const std::string& name, std::optional<Key_text>& target,
                         const std::string& help) {
        return add_slot(app, name, help, "HEX",
                        [&target](const std::string& v) { target = Key_text(v); });
    }
    void commit() {
        for (auto& slot : slots_) {
            if (slot.option->count() > 0) {
                slot.commit(slot.value);
            }
        }
    }

private:
    CLI::Option* add_slot(CLI::App& app, const std::string& name, const std::string& help,
                          const std::string& type, std::function<void(const std::string&)> commit) {
        auto& slot = slots_.emplace_back();
        slot.commit = std::move(commit);
        slot.option = app.add_option(name, slot.value, help)->type_name(type);
        return slot.option;
    }

    // A deque: CLI11 keeps pointers to the values, which must not move as
    // options are added.
    std::deque<Optional_option> slots_;
};

// The two keys of a read, each from its option, its file or the
// environment.
struct Key_options {
    Key_source meta{"--meta-key", "--meta-key-file", "SDM_META_KEY", {}, {}};
    Key_source file{"--file-key", "--file-key-file", "SDM_FILE_KEY", {}, {}};
    Key_source master{"--master-key", "--master-key-file", "SDM_MASTER_KEY", {}, {}};
    std::optional<std::string> kdf;
};

void add_keys(Options& options, CLI::App& command, Key_options& keys) {
    options.add_key(command, "--meta-key", keys.meta.given,
                    "SDM meta read key (decrypts the card data); also SDM_META_KEY");
    options.add(command, "--meta-key-file", keys.meta.file,
                "Read the meta read key from this file (- for standard input)", "FILE");
    options.add_key(command, "--file-key", keys.file.given,
                    "SDM file read key (session keys derive from it); also SDM_FILE_KEY");
    options.add(command, "--file-key-file", keys.file.file,
                "Read the file read key from this file (- for standard input)", "FILE");
    options.add(command, "--kdf", keys.kdf,
                "an10922 (as --diversify), sdm-backend or sdm-backend-legacy (both keys from "
                "--master-key)",
                "NAME");
    options.add_key(command, "--master-key", keys.master.given,
                    "--kdf sdm-backend(-legacy): the master key, 16 or 32 bytes; also "
                    "SDM_MASTER_KEY");
    options.add(command, "--master-key-file", keys.master.file,
                "Read the master key from this file (- for standard input)", "FILE");
}

// The options verify, decode and batch share: the mode, the keys, the
// diversification, the template and the tamper status; and --strict for
// those that check a MAC.
struct Key_option_help {
    const char* mode;
    const char* diversify;
    const char* url_template;
    bool strict = true;
    std::vector<std::string>* templates = nullptr;  // --template may be given many times
};

// The words of verify and decode, which take one read.
const Key_option_help one_read_help{
    "By default told by the card data's length (32 or 48 hex digits)",
    "--file-key is the master of the tag's AN10922-diversified key",
    "The URL with placeholders {picc} {uid} {ctr} {enc} {tt} {mac} {mac_start}"};

// A tag's own settings and NDEF file in place of --template.
void add_tag_layout(Options& options, CLI::App& command, std::optional<std::string>& settings,
                    std::optional<std::string>& ndef) {
    options.add(command, "--file-settings", settings,
                "In place of --template: the tag's ChangeFileSettings data (with --ndef)", "HEX");
    options.add(command, "--ndef", ndef, "In place of --template: the tag's NDEF file", "HEX");
}

void add_read_options(Options& options, CLI::App& command, Read_options& read, Key_options& keys,
                      const Key_option_help& help) {
    options.add(command, "--mode", read.mode, help.mode, "aes|lrp");
    add_keys(options, command, keys);
    command.add_flag("--diversify", read.diversify, help.diversify);
    options.add(command, "--div-suffix", read.div_suffix,
                "What follows the UID in the diversification input (default none)", "HEX");
    if (help.templates != nullptr) {
        command.add_option("--template", *help.templates, help.url_template)
            ->type_name("TEXT")
            ->allow_extra_args(false);
    } else {
        options.add(command, "--template", read.url_template, help.url_template);
        add_tag_layout(options, command, read.file_settings, read.ndef);
    }
    options.add(command, "--tt-offset", read.tt_offset,
                "The tamper status is the 2 bytes at this offset of the decrypted file data", "N");
    if (help.strict) {
        command.add_flag(
            "--strict", read.strict,
            "A read is valid only when the MAC covers its file data and tamper status");
    }
}

// How this run names the inputs in messages: as options, a key taken from its
// file or the environment as that source.
Input_spelling cli_spelling;

int usage(const std::string& message) {
    const std::string text = without_key_like(spelled(message, cli_spelling));
    static_cast<void>(std::fprintf(stderr, "sdm-vector: %s\n", text.c_str()));
    return usage_status;
}

void warn(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        static_cast<void>(std::fprintf(stderr, "sdm-vector: warning: %s\n", warning.c_str()));
    }
}

// What the command line parser knows of a subcommand's options.
Command_shape shape_of(const CLI::App& command) {
    Command_shape shape;
    shape.name = command.get_name();
    for (const CLI::Option* option : command.get_options()) {
        if (option->nonpositional()) {
            for (const std::string& name : option->get_lnames()) {
                shape.options.push_back({"--" + name, option->get_items_expected_max() > 0});
            }
            for (const std::string& name : option->get_snames()) {
                shape.options.push_back({"-" + name, option->get_items_expected_max() > 0});
            }
        } else {
            shape.takes_positionals = true;
        }
    }
    return shape;
}

// Every subcommand's options, filled by the parser.
struct Commands {
    Options options;
    Verify_options verify;
    Key_options verify_keys;
    Make_options make;
    Key_options make_keys;
    Batch_options batch;
    Key_options batch_keys;
    Derive_options derive;
    std::optional<std::string> derive_key_file;
    Decode_options decode;
    Key_options decode_keys;
    CLI::App* decode_command = nullptr;
    State_options state;
    CLI::App* state_command = nullptr;
    CLI::App* verify_command = nullptr;
    CLI::App* make_command = nullptr;
    CLI::App* batch_command = nullptr;
    CLI::App* derive_command = nullptr;
    Configure_options configure;
    CLI::App* configure_command = nullptr;
    Settings_options settings;
    CLI::App* settings_command = nullptr;
    Originality_options originality;
    CLI::App* originality_command = nullptr;
    Tag_options tag;
    CLI::App* tag_command = nullptr;
    CLI::App* readers_command = nullptr;
    Tap_options tap;
    Key_options tap_keys;
    CLI::App* tap_command = nullptr;
    Provision_options provision;
    std::optional<std::string> provision_master_key_file;
    std::optional<std::string> provision_auth_key_file;
    Station_options station;
    bool station_each = false;
    CLI::App* provision_command = nullptr;
    Inspect_options inspect;
    std::optional<std::string> inspect_master_key_file;
    std::optional<std::string> inspect_auth_key_file;
    CLI::App* inspect_command = nullptr;
    char** argv = nullptr;  // as the command was started
#ifdef SDM_VECTOR_SERVE
    Serve_options serve;
    Key_options serve_keys;
    CLI::App* serve_command = nullptr;
#endif
};

// --url, or the read's fields one by one (with the MAC and its input when
// the command checks it), which --url excludes.
void add_read_source(Options& options, CLI::App& command, std::optional<std::string>& url_text,
                     Read_fields& read, bool with_mac) {
    CLI::Option* url = options.add(command, "--url", url_text, "The URL the tag wrote");
    std::vector<CLI::Option*> fields{
        options.add(command, "--picc", read.picc, "Encrypted card data", "HEX"),
        options.add(command, "--enc", read.enc, "Encrypted file data", "HEX"),
        options.add(command, "--uid", read.uid, "UID mirrored in plain text, 14 hex digits", "HEX"),
        options.add(command, "--ctr", read.ctr,
                    "Counter mirrored in plain text, 6 hex digits, most significant first", "HEX"),
        options.add(command, "--tt", read.tt, "Tamper status, 2 characters")};
    if (with_mac) {
        fields.push_back(options.add(command, "--mac", read.mac, "The MAC, 16 hex digits", "HEX"));
        fields.push_back(options.add(command, "--mac-input", read.mac_input,
                                     "The exact text the MAC covers (default empty)"));
    }
    for (CLI::Option* field : fields) {
        url->excludes(field);
    }
}

void add_verify(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Verify_options& verify = c.verify;
    CLI::App* command = c.verify_command =
        app.add_subcommand("verify", "Check one read given as a URL or as its fields.");
    add_read_options(options, *command, verify, c.verify_keys, one_read_help);
    command->add_flag("--json", verify.json, "One JSON object on one line");
    command->add_flag("--explain", verify.explain,
                      "Every step with its values; for a read that is not valid, which single "
                      "change would make it valid");
    add_read_source(options, *command, verify.url, verify, true);
}

void add_decode(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Decode_options& decode = c.decode;
    CLI::App* command = c.decode_command =
        app.add_subcommand("decode", "Decrypt a read without a MAC; it is never said to be valid.");
    Key_option_help help = one_read_help;
    help.strict = false;  // there is no MAC to cover anything
    add_read_options(options, *command, decode, c.decode_keys, help);
    command->add_flag("--json", decode.json, "One JSON object on one line");
    add_read_source(options, *command, decode.url, decode, false);
}

void add_make(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Make_options& make = c.make;
    CLI::App* command = c.make_command =
        app.add_subcommand("make", "Produce what a tag would send for a chosen UID and counter.");
    command->add_option("--uid", make.uid, "UID, 14 hex digits")->required()->type_name("HEX");
    command->add_option("--counter", make.counter, "Read counter, 0 to 16777215")
        ->required()
        ->type_name("N");
    options.add(*command, "--mode", make.mode, "AES (the default) or LRP mode", "aes|lrp");
    options.add(*command, "--picc-random", make.picc_random,
                "LRP: the card data's 8 random bytes (default random)", "HEX");
    options.add(*command, "--mirror", make.mirror, "What the card data holds (default uid,ctr)",
                "uid,ctr|uid|ctr");
    add_keys(options, *command, c.make_keys);
    options.add(*command, "--padding", make.padding,
                "Card data padding, 5, 8 or 12 bytes (default random)", "HEX");
    options.add(*command, "--file-data", make.file_data,
                "File data to encrypt, a multiple of 16 bytes", "HEX");
    options.add(*command, "--tt", make.tt, "Tamper status to mirror: CC, OC, OO or II");
    options.add(*command, "--tt-offset", make.tt_offset,
                "Write --tt into the file data at this byte offset instead", "N");
    options.add(*command, "--template", make.url_template, "The URL template to fill");
    add_tag_layout(options, *command, make.file_settings, make.ndef);
    options.add(*command, "--mac-input", make.mac_input,
                "Text the MAC covers, without a template (default empty)");
    options.add(*command, "--count", make.count, "Make this many reads with consecutive counters",
                "N");
    command->add_flag("--json", make.json, "One JSON object a read, one a line");
    command->add_flag("--diversify", make.diversify,
                      "--file-key is a master: use its AN10922 diversification with --uid");
    options.add(*command, "--div-suffix", make.div_suffix,
                "What follows the UID in the diversification input (default none)", "HEX");
}

void add_batch(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Batch_options& batch = c.batch;
    CLI::App* command = c.batch_command = app.add_subcommand(
        "batch", "Check a log of reads, one a line, in parallel, and find replayed counters.");
    add_read_options(options, *command, batch.keys, c.batch_keys,
                     {"By default told by each read's card data",
                      "--file-key is the master of each tag's AN10922-diversified key",
                      "The URL template each line matches (default: parameters by name)"});
    options.add(*command, "--jobs", batch.jobs, "Worker threads, 1 to 1024 (default: one a core)",
                "N");
    options.add(*command, "--max-line", batch.max_line,
                "Longest line read, in bytes (default 65536); a longer one is an input result",
                "N");
    command->add_flag("--no-replay-check", batch.no_replay_check,
                      "Do not mark reads whose counter did not go up");
    command->add_flag("--quiet", batch.quiet, "No summary and no progress on standard error");
    options.add(*command, "--state", batch.state,
                "An SQLite file of the last counter of each UID, read at the start and updated "
                "at the end: replays of earlier batches are found too; or a postgresql:// URL "
                "whose table batches elsewhere and serve share",
                "FILE|URL");
    command->add_option("files", batch.files, "Logs to read (default: standard input)")
        ->type_name("FILE");
}

void add_state(CLI::App& app, Commands& c) {
    Options& options = c.options;
    CLI::App* command = c.state_command = app.add_subcommand(
        "state",
        "Show the replay state that batch --state keeps, forget a UID, or import a manifest.");
    options.add(*command, "--state", c.state.state, "The SQLite file", "FILE");
    command->add_option("action", c.state.words, "show [UID], forget UID or import")
        ->type_name("WORDS");
    options.add(*command, "--manifest", c.state.manifest,
                "With import: a station's manifest, whose tags' first counters are stored", "FILE");
}

void add_derive(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Derive_options& derive = c.derive;
    CLI::App* command = c.derive_command =
        app.add_subcommand("derive", "A tag's diversified key from the master key and its UID.");
    options.add_key(*command, "--key", derive.key,
                    "The master key: AN10922 16, 24 or 32 bytes; sdm-backend 16 or 32");
    options.add(*command, "--key-file", c.derive_key_file,
                "Read the master key from this file (- for standard input)", "FILE");
    options.add(*command, "--kdf", derive.kdf,
                "an10922 (the default), sdm-backend or sdm-backend-legacy: the derivation scheme",
                "NAME");
    options.add(*command, "--uid", derive.uid, "The tag's UID, 14 hex digits", "HEX");
    options.add(*command, "--suffix", derive.suffix,
                "AN10922: what follows the UID in the diversification input (or all of it)", "HEX");
    options.add(*command, "--key-no", derive.key_no,
                "The tag's key number, as provision writes it (1 meta read key, 2 file read key)",
                "N");
    command->add_flag("--json", derive.json, "One JSON object on one line");
}

void add_configure(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Configure_options& configure = c.configure;
    CLI::App* command = c.configure_command =
        app.add_subcommand("configure", "A tag's NDEF file and file settings for a URL template.");
    options.add(*command, "--template", configure.url_template,
                "The URL the tag is to send, with placeholders {picc} {uid} {ctr} {enc} {mac} "
                "{mac_start}");
    options.add(*command, "--mode", configure.mode, "aes (default) or lrp", "aes|lrp");
    options.add(*command, "--file-data", configure.file_data,
                "What the tag stores and encrypts for {enc}: 16 bytes a block", "HEX");
    options.add(*command, "--meta-key-no", configure.meta_key_no,
                "SDM meta read key: 0 to 4 (default 2) for {picc}; free for a plain {uid} or "
                "{ctr}; none",
                "KEY");
    options.add(*command, "--file-key-no", configure.file_key_no,
                "SDM file read key, whose session keys MAC the read: 0 to 4 (default 1), none "
                "without {mac}",
                "KEY");
    options.add(*command, "--counter-key-no", configure.counter_key_no,
                "SDM counter retrieval key: 0 to 4 (default 1), free or none", "KEY");
    options.add(*command, "--read-ctr-limit", configure.read_ctr_limit,
                "Reads the tag answers at most, 0 to 16777215 (default: no limit)", "N");
    options.add(*command, "--file-size", configure.file_size,
                "The NDEF file's size, 1 to 256 (default 256)", "N");
    command->add_flag("--json", configure.json, "One JSON object on one line");
}

void add_settings(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Settings_options& settings = c.settings;
    CLI::App* command = c.settings_command = app.add_subcommand(
        "settings", "A tag's file settings read back: each field named, the rules checked.");
    options.add(*command, "--file-settings", settings.file_settings,
                "The ChangeFileSettings data of file 2 (without the file number)", "HEX");
    options.add(*command, "--get-file-settings", settings.get_file_settings,
                "Or the data of a GetFileSettings answer", "HEX");
    options.add(*command, "--ndef", settings.ndef,
                "The NDEF file: gives the URL template of the tag's reads", "HEX");
    options.add(*command, "--mode", settings.mode, "aes (default) or lrp: the card data's width",
                "aes|lrp");
    command->add_flag("--json", settings.json, "One JSON object on one line");
}

void add_originality(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Originality_options& originality = c.originality;
    CLI::App* command = c.originality_command = app.add_subcommand(
        "originality", "A tag's originality signature (Read_Sig) checked: NXP made the tag.");
    options.add(*command, "--uid", originality.uid, "The tag's UID, 14 hex digits", "HEX");
    options.add(*command, "--signature", originality.signature,
                "What Read_Sig answered: 56 bytes, r then s", "HEX");
    options.add(*command, "--public-key", originality.public_key,
                "The key to check against (default NXP's for the NTAG 424 DNA): 04, X, Y", "HEX");
    command->add_flag("--json", originality.json, "One JSON object on one line");
}

void add_tag(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Tag_options& tag = c.tag;
    CLI::App* command = c.tag_command = app.add_subcommand(
        "tag", "An NTAG 424 DNA of software, on vsmartcard's virtual reader or standard input.");
    options.add(*command, "--state", tag.state,
                "The file that keeps the tag (made as a factory tag when it does not exist)",
                "FILE");
    options.add(*command, "--uid", tag.uid, "A new tag's UID, 14 hex digits (default random)",
                "HEX");
    options.add(*command, "--vpcd", tag.vpcd,
                "vpcd's address: the card plugs in there (default 127.0.0.1:35963)", "HOST:PORT");
    command->add_flag("--stdio", tag.stdio, "One APDU in hex a line in, its answer a line out");
    command->add_flag("--info", tag.info, "The UID and the originality public key, no secret");
    command->add_flag("--json", tag.json, "With --info: one JSON object on one line");
    command->add_flag("--verbose", tag.verbose,
                      "Each command and answer on standard error (ChangeKey's data not shown)");
}

constexpr const char* card_timeout_help =
    "Seconds the reader and the card are given for each exchange, 1 to 600 (default 5)";

void add_readers_and_tap(CLI::App& app, Commands& c) {
    Options& options = c.options;
    c.readers_command = app.add_subcommand("readers", "The PC/SC readers, one a line.");
    CLI::App* command = c.tap_command = app.add_subcommand(
        "tap", "Read the tag on a PC/SC reader: its URL, verified when keys are given.");
    options.add(*command, "--reader", c.tap.reader, "The reader, as sdm-vector readers lists it",
                "NAME");
    options.add(*command, "--timeout", c.tap.timeout, card_timeout_help, "SECONDS");
    add_read_options(options, *command, c.tap, c.tap_keys, one_read_help);
    command->add_flag("--json", c.tap.json, "One JSON object on one line");
}

void add_provision(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Provision_options& p = c.provision;
    CLI::App* command = c.provision_command = app.add_subcommand(
        "provision", "Give a tag on a PC/SC reader its NDEF file, settings and keys.");
    command
        ->add_option("--reader", c.station.readers,
                     "The reader, as sdm-vector readers lists it (with --each, one or more)")
        ->type_name("NAME");
    options.add(*command, "--timeout", p.timeout, card_timeout_help, "SECONDS");
    command->add_flag("--each", c.station_each,
                      "A station: provision each tag put on a reader, until --count or a signal");
    options.add(*command, "--count", c.station.count, "With --each: stop after N tags", "N");
    options.add(*command, "--manifest", c.station.manifest,
                "With --each: the file each tag's JSON line is added to (no key)", "FILE");
    options.add(*command, "--template", p.configure.url_template, "The URL the tag is to send");
    options.add(*command, "--mode", p.configure.mode, "aes (default) or lrp", "aes|lrp");
    options.add(*command, "--file-data", p.configure.file_data, "What the tag encrypts for {enc}",
                "HEX");
    options.add(*command, "--meta-key-no", p.configure.meta_key_no, "SDM meta read key", "KEY");
    options.add(*command, "--file-key-no", p.configure.file_key_no, "SDM file read key", "KEY");
    options.add(*command, "--counter-key-no", p.configure.counter_key_no,
                "SDM counter retrieval key", "KEY");
    options.add(*command, "--read-ctr-limit", p.configure.read_ctr_limit, "SDMReadCtrLimit", "N");
    options.add(*command, "--kdf", p.kdf,
                "an10922, sdm-backend or sdm-backend-legacy: the keys of --change-keys, and the "
                "scheme's key numbers (meta read key 1, file read key 2)",
                "NAME");
    options.add_key(*command, "--master-key", p.master_key, "The KDF's master key");
    options.add(*command, "--master-key-file", c.provision_master_key_file,
                "Read the master key from this file (- for standard input)", "FILE");
    options.add_key(*command, "--auth-key", p.auth_key,
                    "Key 0 as the tag has it (default the factory key, all zero)");
    options.add(*command, "--auth-key-file", c.provision_auth_key_file,
                "Read key 0 from this file (- for standard input)", "FILE");
    options.add(*command, "--public-key", p.public_key,
                "The key the tag's originality signature must verify under (default NXP's)", "HEX");
    command->add_flag("--any-tag", p.any_tag,
                      "Do not check the tag's originality signature (any tag is provisioned)");
    command->add_flag(
        "--change-keys", p.change_keys,
        "Set keys 1 to 4, then key 0, to the KDF's keys of the tag's UID (those it lacks)");
    command->add_flag("--irreversible", p.irreversible,
                      "With --mode lrp: switch a tag in AES mode to LRP mode, for good "
                      "(SetConfiguration)");
    command->add_flag("--dry-run", p.dry_run, "Say what it would do, and send nothing");
    command->add_flag("--json", p.json, "What it did, as one JSON object (no key)");
}

#ifdef SDM_VECTOR_SERVE_EXEC
// serve runs in a program of its own, linked with libmicrohttpd and libpq,
// so that this one stays static and starts at once: the program beside this
// one (a build tree), or in ../libexec/sdm-vector (an installation), found
// from this program's own path, never from PATH. It gets the arguments as
// they were, and parses them again the same way.
[[noreturn]] void exec_serve(char** argv, const char* what = "serve") {
    std::array<char, 4096> self{};
    const ssize_t size = readlink("/proc/self/exe", self.data(), self.size() - 1);
    const std::string here =
        size > 0 ? std::string(self.data(), static_cast<std::size_t>(size)) : std::string();
    const std::string dir = here.substr(0, here.rfind('/') + 1);
    std::string tried;
    for (const char* place : {"sdm-vector-serve", "../libexec/sdm-vector/sdm-vector-serve"}) {
        const std::string path = dir + place;
        if (access(path.c_str(), X_OK) == 0) {
            execv(path.c_str(), argv);
            throw Usage_error(std::string(what) + ": cannot start " + path + ": " +
                              std::strerror(errno));
        }
        tried += (tried.empty() ? "" : " nor ") + path;
    }
    throw Usage_error(std::string(what) + ": its program is not installed: neither " + tried);
}
#endif

void add_inspect(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Inspect_options& i = c.inspect;
    CLI::App* command = c.inspect_command =
        app.add_subcommand("inspect",
                           "What the tag on a PC/SC reader is: version, files, URL, counter, keys, "
                           "signature; nothing is written.");
    options.add(*command, "--reader", i.reader, "The reader, as sdm-vector readers lists it",
                "NAME");
    options.add(*command, "--timeout", i.timeout, card_timeout_help, "SECONDS");
    options.add(*command, "--public-key", i.public_key,
                "The key the signature is checked against (default NXP's): 04, X, Y", "HEX");
    options.add_key(*command, "--auth-key", i.auth_key,
                    "Key 0 as the tag has it: authenticate, read the UID and key versions");
    options.add(*command, "--auth-key-file", c.inspect_auth_key_file,
                "Read key 0 from this file (- for standard input)", "FILE");
    options.add(*command, "--kdf", i.kdf,
                "an10922, sdm-backend or sdm-backend-legacy: the tag's keys, as provision "
                "gives them (with --master-key)",
                "NAME");
    options.add_key(*command, "--master-key", i.master_key, "The KDF's master key");
    options.add(*command, "--master-key-file", c.inspect_master_key_file,
                "Read the master key from this file (- for standard input)", "FILE");
    command->add_flag("--json", i.json, "One JSON object on one line");
}

#ifdef SDM_VECTOR_SERVE
void add_serve(CLI::App& app, Commands& c) {
    Options& options = c.options;
    Serve_options& serve = c.serve;
    CLI::App* command = c.serve_command = app.add_subcommand(
        "serve", "The tags' back-end: checks taps over HTTP, with a web page and an API.");
    add_read_options(options, *command, serve.keys, c.serve_keys,
                     {"By default told by each read's card data",
                      "--file-key is the master of each tag's AN10922-diversified key",
                      "The tags' URL; taps come to its path (default: /tap, parameters by "
                      "name); again for each layout served side by side",
                      true, &serve.templates});
    options.add(*command, "--listen", serve.listen,
                "Address and port to listen on (default 127.0.0.1:8424)", "ADDR:PORT");
    options.add(*command, "--state", serve.state,
                "Replay state: an SQLite file, or a postgresql:// URL that several servers "
                "share (default: in memory)",
                "FILE|URL");
    options.add(
        *command, "--threads", serve.threads,
        "Threads that answer requests, 1 to 256 (default: one a core it may run on, 4 a core "
        "with --state; at most 64)",
        "N");
    options.add(*command, "--timeout", serve.timeout,
                "Seconds a connection may stay silent before it is closed, 1 to 3600 (default "
                "15); a request must be whole within twice this",
                "N");
    options.add(*command, "--max-connections", serve.max_connections,
                "Open connections at most, 1 to 65536 (default 1024); near it, requests slower "
                "than a second are dropped first",
                "N");
    options.add(*command, "--pool-size", serve.pool_size,
                "PostgreSQL connections this server keeps, 1 to 256 (default 8, at most "
                "--threads)",
                "N");
}
#endif

// Before the parser sees the arguments: unknown subcommands and options named
// with the nearest match, and no argument that was not expected (a key in the
// wrong place) ever shown. The exit status when that ends the run.
std::optional<int> check_arguments(const CLI::App& app, const Commands& c, int argc, char** argv) {
    std::vector<Command_shape> shapes{
        shape_of(*c.verify_command),      shape_of(*c.decode_command),
        shape_of(*c.make_command),        shape_of(*c.batch_command),
        shape_of(*c.derive_command),      shape_of(*c.state_command),
        shape_of(*c.configure_command),   shape_of(*c.settings_command),
        shape_of(*c.originality_command), shape_of(*c.tag_command),
        shape_of(*c.readers_command),     shape_of(*c.tap_command),
        shape_of(*c.provision_command),   shape_of(*c.inspect_command)};
#ifdef SDM_VECTOR_SERVE
    shapes.push_back(shape_of(*c.serve_command));
#endif
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const Command_line_check checked = check_command_line(args, shapes);
    if (checked.error) {
        return usage(*checked.error);
    }
    if (!checked.help_for) {
        return std::nullopt;
    }
    const CLI::App* command =
        checked.help_for->empty() ? nullptr : app.get_subcommand(*checked.help_for);
    const std::string help = command == nullptr ? app.help() : command->help("sdm-vector");
    return write_out(help) ? EXIT_SUCCESS : usage("cannot write standard output");
}

// The parse, or the exit status when it ends the run (help, version, error).
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return write_out(app.help()) ? EXIT_SUCCESS : usage("cannot write standard output");
    } catch (const CLI::CallForVersion&) {
        return write_out(std::string("sdm-vector ") + SDM_VECTOR_VERSION + "\n")
                   ? EXIT_SUCCESS
                   : usage("cannot write standard output");
    } catch (const CLI::ParseError& error) {
        return usage(std::string(error.what()) + " (see sdm-vector help" +
                     (app.get_subcommands().empty()
                          ? std::string()
                          : " " + app.get_subcommands().front()->get_name()) +
                     ")");
    }
    return std::nullopt;
}

// A key's messages name the file or the variable it came from.
void name_source(const char* input, const Key_source& source) {
    if (auto name = key_source_name(source)) {
        cli_spelling.sources.emplace_back(input, std::move(*name));
    }
}

// The keys from their options, files or the environment; standard input can
// give one thing only.
void resolve(Key_options& keys, std::optional<Key_text>& meta, std::optional<Key_text>& file,
             bool& diversify, std::optional<std::string>& div_suffix, Backend_kdf& sdm_backend,
             bool stdin_busy, std::vector<std::string>& warnings) {
    const auto from_stdin = [](const std::optional<std::string>& name) {
        return name && *name == "-";
    };
    const int from_stdin_count = (from_stdin(keys.meta.file) ? 1 : 0) +
                                 (from_stdin(keys.file.file) ? 1 : 0) +
                                 (from_stdin(keys.master.file) ? 1 : 0);
    if (from_stdin_count > 1 || (from_stdin_count == 1 && stdin_busy)) {
        const char* option = from_stdin(keys.meta.file)   ? "--meta-key-file"
                             : from_stdin(keys.file.file) ? "--file-key-file"
                                                          : "--master-key-file";
        throw Usage_error(std::string(option) +
                          (stdin_busy && from_stdin_count == 1
                               ? ": standard input gives the log of reads"
                               : ": standard input can give only one of the keys and the log"));
    }
    Kdf_options kdf{keys.kdf, {}};
    // A name that is no scheme is apply_kdf's to refuse, after the keys.
    // an10922 derives both keys from --master-key when it is given.
    const std::optional<Kdf> scheme = keys.kdf ? kdf_named(*keys.kdf) : std::nullopt;
    const bool backend = derives_both_keys(scheme) ||
                         (scheme == Kdf::an10922 && (keys.master.given || keys.master.file));
    if (backend) {
        // Both keys derive from the master; only keys named here conflict,
        // not those in the environment.
        const std::array<const Key_source*, 2> sources{&keys.meta, &keys.file};
        const auto named =
            std::find_if(sources.begin(), sources.end(),
                         [](const Key_source* source) { return source->given || source->file; });
        if (named != sources.end()) {
            throw Usage_error(
                std::string((*named)->given ? (*named)->option : (*named)->file_option) +
                ": with --kdf " + *keys.kdf + " both keys derive from --master-key");
        }
    } else {
        meta = resolve_key(keys.meta, warnings);
        file = resolve_key(keys.file, warnings);
        name_source("meta_key", keys.meta);
        name_source("file_key", keys.file);
    }
    kdf.master_key = backend ? resolve_key(keys.master, warnings) : keys.master.given;
    if (backend) {
        name_source("master_key", keys.master);
    }
    if (!backend && keys.master.file) {
        throw Usage_error(
            "--master-key-file: only with --kdf an10922, sdm-backend or sdm-backend-legacy");
    }
    apply_kdf(kdf, meta, file, diversify, div_suffix, sdm_backend);
}

// The keys of a subcommand's options, from their options, files or the
// environment.
template <class Options_with_keys>
void resolve_keys(Key_options& keys, Options_with_keys& options, bool stdin_busy,
                  std::vector<std::string>& warnings) {
    resolve(keys, options.meta_key, options.file_key, options.diversify, options.div_suffix,
            options.sdm_backend, stdin_busy, warnings);
    warn(warnings);
}

int batch_command(Commands& c, std::vector<std::string>& warnings) {
#ifdef SDM_VECTOR_SERVE_EXEC
    // PostgreSQL's library is in the dynamic twin only.
    if (c.batch.state && is_database_url(*c.batch.state)) {
        exec_serve(c.argv, "batch --state postgresql://");
    }
#endif
    const std::vector<std::string>& files = c.batch.files;
    const bool reads_stdin =
        files.empty() || std::find(files.begin(), files.end(), "-") != files.end();
    resolve_keys(c.batch_keys, c.batch.keys, reads_stdin, warnings);
    c.batch.spelling = cli_spelling;
    return run_batch(c.batch);
}

int make_command(Commands& c, std::vector<std::string>& warnings) {
    resolve_keys(c.make_keys, c.make, false, warnings);
    c.make.meta_key_typed = c.make_keys.meta.given && !c.make.sdm_backend;
    c.make.file_key_typed = c.make_keys.file.given && !c.make.sdm_backend && !c.make.diversify;
    return run_make(c.make);
}

Command_output verify_command(Commands& c, std::vector<std::string>& warnings) {
    try {
        resolve_keys(c.verify_keys, c.verify, false, warnings);
        return run_verify(c.verify);
    } catch (const Usage_error& error) {
        // A read that cannot be checked is a result too, as in batch.
        if (c.verify.json) {
            const std::string message = without_key_like(spelled(error.what(), cli_spelling));
            static_cast<void>(write_out(input_error_json(message) + "\n"));
        }
        throw;
    }
}

Command_output derive_command(Commands& c, std::vector<std::string>& warnings) {
    if (c.derive.key && c.derive_key_file) {
        throw Usage_error("--key-file: the key is also given by --key; give it once");
    }
    if (c.derive_key_file) {
        c.derive.key = read_key_file("--key-file", *c.derive_key_file, warnings);
        cli_spelling.sources.emplace_back("key", "--key-file " + file_label(*c.derive_key_file, 0));
    }
    warn(warnings);
    return run_derive(c.derive);
}

// With --json, a failure is also one object on standard output: what
// failed and, for a tag's refusal, its status word and meaning.
void write_failure_json(bool json, const std::exception& error) {
    if (json) {
        const std::string message = without_key_like(spelled(error.what(), cli_spelling));
        static_cast<void>(write_out(inspect_failure_json(message, error)));
    }
}

int provision_command(Commands& c, std::vector<std::string>& warnings) {
    const std::pair<std::optional<std::string>*, std::optional<Key_text>*> files[] = {
        {&c.provision_master_key_file, &c.provision.master_key},
        {&c.provision_auth_key_file, &c.provision.auth_key}};
    const char* names[] = {"--master-key-file", "--auth-key-file"};
    const char* inputs[] = {"master_key", "auth_key"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (*files[i].first) {
            if (*files[i].second) {
                throw Usage_error(std::string(names[i]) + ": the key is also given by its option");
            }
            *files[i].second = read_key_file(names[i], **files[i].first, warnings);
            // A key that cannot be read is named as the file it came from.
            cli_spelling.sources.emplace_back(
                inputs[i], std::string(names[i]) + " " + file_label(**files[i].first, 0));
        }
    }
    warn(warnings);
    if (c.station_each) {
        return run_station(c.provision, c.station);
    }
    if (c.station.count || c.station.manifest) {
        throw Usage_error(std::string(c.station.count ? "--count" : "--manifest") +
                          ": only with --each");
    }
    if (c.station.readers.size() > 1) {
        throw Usage_error("--reader: one reader, unless --each");
    }
    if (!c.station.readers.empty()) {
        c.provision.reader = c.station.readers.front();
    }
    try {
        return run_provision(c.provision);
    } catch (const Tag_status_error& error) {
        write_failure_json(c.provision.json, error);
        throw;
    }
}

int inspect_command(Commands& c, std::vector<std::string>& warnings) {
    try {
        const std::pair<std::optional<std::string>*, std::optional<Key_text>*> files[] = {
            {&c.inspect_master_key_file, &c.inspect.master_key},
            {&c.inspect_auth_key_file, &c.inspect.auth_key}};
        const char* names[] = {"--master-key-file", "--auth-key-file"};
        for (std::size_t i = 0; i < 2; ++i) {
            if (*files[i].first) {
                if (*files[i].second) {
                    throw Usage_error(std::string(names[i]) +
                                      ": the key is also given by its option");
                }
                *files[i].second = read_key_file(names[i], **files[i].first, warnings);
            }
        }
        warn(warnings);
        return run_inspect(c.inspect);
    } catch (const std::exception& error) {
        // A tag that cannot be read is a result too.
        write_failure_json(c.inspect.json, error);
        throw;
    }
}

// Runs the subcommand that was parsed; its usage errors are thrown.
int run_chosen(Commands& c) {
    std::vector<std::string> warnings;
    if (c.batch_command->parsed()) {
        return batch_command(c, warnings);
    }
    if (c.make_command->parsed()) {
        return make_command(c, warnings);
    }
    if (c.state_command->parsed()) {
        return run_state(c.state);
    }
    if (c.tag_command->parsed()) {
        return run_tag(c.tag);
    }
    if (c.readers_command->parsed() || c.tap_command->parsed() || c.inspect_command->parsed() ||
        (c.provision_command->parsed() && !c.provision.dry_run)) {
#ifdef SDM_VECTOR_SERVE_EXEC
        exec_serve(c.argv, "PC/SC");  // libpcsclite is in the dynamic twin
#endif
    }
    if (c.readers_command->parsed()) {
        return run_readers();
    }
    if (c.tap_command->parsed()) {
        try {
            resolve_keys(c.tap_keys, c.tap, false, warnings);
            return run_tap(c.tap);
        } catch (const Tag_status_error& error) {
            write_failure_json(c.tap.json, error);
            throw;
        }
    }
    if (c.provision_command->parsed()) {
        return provision_command(c, warnings);
    }
    if (c.inspect_command->parsed()) {
        return inspect_command(c, warnings);
    }
#ifdef SDM_VECTOR_SERVE
    if (c.serve_command->parsed()) {
#ifdef SDM_VECTOR_SERVE_EXEC
        exec_serve(c.argv);
#else
        resolve_keys(c.serve_keys, c.serve.keys, false, warnings);
        return run_serve(c.serve);
#endif
    }
#endif
    Command_output output;
    if (c.decode_command->parsed()) {
        resolve_keys(c.decode_keys, c.decode, false, warnings);
        output = run_decode(c.decode);
    } else if (c.verify_command->parsed()) {
        output = verify_command(c, warnings);
    } else if (c.configure_command->parsed()) {
        output = run_configure(c.configure);
    } else if (c.settings_command->parsed()) {
        output = run_settings(c.settings);
    } else if (c.originality_command->parsed()) {
        output = run_originality(c.originality);
    } else {
        output = derive_command(c, warnings);
    }
    if (!write_out(output.text)) {
        return usage("cannot write standard output");
    }
    return output.status;
}

}  // namespace

static int run(int argc, char** argv) {
    CLI::App app{
        "Verify and make reads of NTAG 424 DNA Secure Dynamic Messaging (AES and LRP mode).",
        "sdm-vector"};
    app.set_version_flag("--version", std::string("sdm-vector ") + SDM_VECTOR_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);
    app.footer(
        "sdm-vector help SUBCOMMAND shows a subcommand's options; man sdm-vector has it all.\n");
    Commands commands;
    commands.argv = argv;
    add_verify(app, commands);
    add_decode(app, commands);
    add_make(app, commands);
    add_batch(app, commands);
    add_derive(app, commands);
    add_state(app, commands);
    add_configure(app, commands);
    add_settings(app, commands);
    add_originality(app, commands);
    add_tag(app, commands);
    add_readers_and_tap(app, commands);
    add_provision(app, commands);
    add_inspect(app, commands);
#ifdef SDM_VECTOR_SERVE
    add_serve(app, commands);
#endif
    if (const auto status = check_arguments(app, commands, argc, argv)) {
        return *status;
    }
    if (const auto status = parse(app, argc, argv)) {
        return *status;
    }
    commands.options.commit();
    try {
        return run_chosen(commands);
    } catch (const std::exception& error) {  // Usage_error among them
        return usage(error.what());
    }
}

int main(int argc, char** argv) {
    // Nothing may escape: a failure of any kind is a message and status 2.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        return usage(error.what());
    } catch (...) {
        return usage("unexpected failure");
    }
}
