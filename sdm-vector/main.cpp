// sdm-vector: verifies and makes reads of NTAG 424 DNA Secure Dynamic
// Messaging in any AES-mode configuration. Exit status: 0 for a valid read (or
// a made one), 1 for a read that was checked and is not valid, 2 when it could
// not be checked.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "sdm-vector/batch.hpp"
#include "sdm-vector/derive.hpp"
#include "sdm-vector/make.hpp"
#include "sdm-vector/usage_error.hpp"
#include "sdm-vector/verify.hpp"

#ifndef SDM_VECTOR_VERSION
#define SDM_VECTOR_VERSION "unknown"
#endif

namespace {

constexpr int usage_status = 2;

// An option whose absence matters: CLI11 fills the string, and the optional is
// set afterwards from whether the option was given at all.
struct Optional_option {
    std::string value;
    CLI::Option* option = nullptr;
    std::optional<std::string>* target = nullptr;
};

class Options {
public:
    void add(CLI::App& app, const std::string& name, std::optional<std::string>& target,
             const std::string& help) {
        auto& slot = slots_.emplace_back();
        slot.target = &target;
        slot.option = app.add_option(name, slot.value, help);
    }
    CLI::Option* option(const std::optional<std::string>& target) {
        const auto found =
            std::find_if(slots_.begin(), slots_.end(),
                         [&target](const Optional_option& slot) { return slot.target == &target; });
        return found == slots_.end() ? nullptr : found->option;
    }
    void commit() {
        for (auto& slot : slots_) {
            if (slot.option->count() > 0) {
                *slot.target = slot.value;
            }
        }
    }

private:
    // A deque: CLI11 keeps pointers to the values, which must not move as
    // options are added.
    std::deque<Optional_option> slots_;
};

// The options verify and batch share: the mode, the keys, the
// diversification and the template.
struct Key_option_help {
    const char* mode;
    const char* diversify;
    const char* url_template;
};

void add_key_options(Options& options, CLI::App& command, Verify_options& keys,
                     const Key_option_help& help) {
    options.add(command, "--mode", keys.mode, help.mode);
    options.add(command, "--meta-key", keys.meta_key,
                "SDM meta read key (decrypts the card data), hex");
    options.add(command, "--file-key", keys.file_key,
                "SDM file read key (session keys derive from it), hex");
    command.add_flag("--diversify", keys.diversify, help.diversify);
    options.add(command, "--div-suffix", keys.div_suffix,
                "What follows the UID in the diversification input, hex (default none)");
    options.add(command, "--template", keys.url_template, help.url_template);
    options.add(command, "--tt-offset", keys.tt_offset,
                "The tamper status is the 2 bytes at this offset of the decrypted file data");
    command.add_flag("--strict", keys.strict,
                     "A read is valid only when the MAC covers its file data and tamper status");
}

bool write_out(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

int usage(const std::string& message) {
    static_cast<void>(std::fprintf(stderr, "sdm-vector: %s\n", message.c_str()));
    return usage_status;
}

}  // namespace

static int run(int argc, char** argv) {
    CLI::App app{
        "Verify and make reads of NTAG 424 DNA Secure Dynamic Messaging (AES and LRP mode).",
        "sdm-vector"};
    app.set_version_flag("--version", std::string("sdm-vector ") + SDM_VECTOR_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);
    Options options;

    Verify_options verify;
    CLI::App* verify_command =
        app.add_subcommand("verify", "Check one read given as a URL or as its fields.");
    add_key_options(options, *verify_command, verify,
                    {"aes or lrp; by default told by the card data's length (32 or 48 hex digits)",
                     "--file-key is the master of the tag's AN10922-diversified key",
                     "The URL with placeholders {picc} {uid} {ctr} {enc} {tt} {mac} {mac_start}"});
    verify_command->add_flag("--json", verify.json, "One JSON object on one line");
    verify_command->add_flag("--explain", verify.explain,
                             "Every step with its values; for a read that is not valid, which "
                             "single change would make it valid");
    options.add(*verify_command, "--url", verify.url, "The URL the tag wrote");
    options.add(*verify_command, "--picc", verify.picc, "Encrypted card data, hex");
    options.add(*verify_command, "--enc", verify.enc, "Encrypted file data, hex");
    options.add(*verify_command, "--uid", verify.uid, "UID mirrored in plain text, 14 hex digits");
    options.add(*verify_command, "--ctr", verify.ctr,
                "Counter mirrored in plain text, 6 hex digits, most significant first");
    options.add(*verify_command, "--tt", verify.tt, "Tamper status, 2 characters");
    options.add(*verify_command, "--mac", verify.mac, "The MAC, 16 hex digits");
    options.add(*verify_command, "--mac-input", verify.mac_input,
                "The exact text the MAC covers (default empty)");
    for (const auto* field : {&verify.picc, &verify.enc, &verify.uid, &verify.ctr, &verify.tt,
                              &verify.mac, &verify.mac_input}) {
        options.option(verify.url)->excludes(options.option(*field));
    }

    Make_options make;
    CLI::App* make_command =
        app.add_subcommand("make", "Produce what a tag would send for a chosen UID and counter.");
    make_command->add_option("--uid", make.uid, "UID, 14 hex digits")->required();
    make_command->add_option("--counter", make.counter, "Read counter, decimal, 0 to 16777215")
        ->required();
    options.add(*make_command, "--mode", make.mode, "aes (default) or lrp");
    options.add(*make_command, "--picc-random", make.picc_random,
                "LRP: the card data's 8 random bytes in hex (default random)");
    options.add(*make_command, "--mirror", make.mirror,
                "What the card data holds: uid,ctr (default), uid or ctr");
    options.add(*make_command, "--meta-key", make.meta_key, "SDM meta read key, hex");
    options.add(*make_command, "--file-key", make.file_key, "SDM file read key, hex");
    options.add(*make_command, "--padding", make.padding,
                "Card data padding, 5, 8 or 12 bytes in hex (default random)");
    options.add(*make_command, "--file-data", make.file_data,
                "File data to encrypt, a multiple of 16 bytes in hex");
    options.add(*make_command, "--tt", make.tt, "Tamper status to mirror, 2 characters");
    options.add(*make_command, "--tt-offset", make.tt_offset,
                "Write --tt into the file data at this byte offset instead");
    options.add(*make_command, "--template", make.url_template, "The URL template to fill");
    options.add(*make_command, "--mac-input", make.mac_input,
                "Text the MAC covers, without a template (default empty)");
    options.add(*make_command, "--count", make.count,
                "Make this many reads with consecutive counters");
    make_command->add_flag("--json", make.json, "One JSON object a read, one a line");
    make_command->add_flag("--diversify", make.diversify,
                           "--file-key is a master: use its AN10922 diversification with --uid");
    options.add(*make_command, "--div-suffix", make.div_suffix,
                "What follows the UID in the diversification input, hex (default none)");

    Batch_options batch;
    CLI::App* batch_command = app.add_subcommand(
        "batch", "Check a log of reads, one a line, in parallel, and find replayed counters.");
    add_key_options(options, *batch_command, batch.keys,
                    {"aes or lrp; by default told by each read's card data",
                     "--file-key is the master of each tag's AN10922-diversified key",
                     "The URL template each line matches (default: parameters by name)"});
    options.add(*batch_command, "--jobs", batch.jobs, "Worker threads (default: one a core)");
    options.add(*batch_command, "--max-line", batch.max_line,
                "Longest line read, in bytes (default 65536); a longer one is an input result");
    batch_command->add_flag("--no-replay-check", batch.no_replay_check,
                            "Do not mark reads whose counter did not go up");
    batch_command->add_flag("--quiet", batch.quiet, "No summary and no progress on standard error");
    batch_command->add_option("files", batch.files, "Logs to read (default: standard input)");

    Derive_options derive;
    CLI::App* derive_command = app.add_subcommand(
        "derive", "A tag's AN10922-diversified AES-128 key from the master key and its UID.");
    derive_command->add_option("--key", derive.key, "The master key, 16 bytes in hex")->required();
    derive_command->add_option("--uid", derive.uid, "The tag's UID, 14 hex digits")->required();
    options.add(*derive_command, "--suffix", derive.suffix,
                "What follows the UID in the diversification input, hex");
    derive_command->add_flag("--json", derive.json, "One JSON object on one line");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const std::string help =
            app.get_subcommands().empty() ? app.help() : app.get_subcommands().front()->help();
        return write_out(help) ? EXIT_SUCCESS : usage("cannot write standard output");
    } catch (const CLI::CallForVersion&) {
        return write_out(std::string("sdm-vector ") + SDM_VECTOR_VERSION + "\n")
                   ? EXIT_SUCCESS
                   : usage("cannot write standard output");
    } catch (const CLI::ParseError& error) {
        if (app.get_subcommands().empty()) {
            return usage(
                std::string(error.what()) +
                "; the subcommands are verify, make, derive and batch (see sdm-vector --help)");
        }
        return usage(error.what());
    }
    options.commit();

    try {
        if (batch_command->parsed()) {
            return run_batch(batch);
        }
        if (make_command->parsed()) {
            return run_make(make);
        }
        const Command_output output =
            verify_command->parsed() ? run_verify(verify) : run_derive(derive);
        if (!write_out(output.text)) {
            return usage("cannot write standard output");
        }
        return output.status;
    } catch (const Usage_error& error) {
        return usage(error.what());
    } catch (const std::exception& error) {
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
