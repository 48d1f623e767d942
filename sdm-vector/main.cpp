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
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/common/line_reader.hpp"
#include "core/keys/derive.hpp"
#include "core/keys/key_source.hpp"
#include "core/options/option_table.hpp"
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

// A key given by its option or read from --NAME-file.
struct Key_target {
    std::optional<Key_text>* given;
    std::optional<std::string>* file;
};

// Where an option's value goes: an optional text or key, a key with its
// file (and with a Key_source, the environment), a flag, a text that must be
// given, or every value given.
using Option_target =
    std::variant<std::optional<std::string>*, std::optional<Key_text>*, Key_target, Key_source*,
                 bool*, std::string*, std::vector<std::string>*>;

struct Option_binding {
    std::string_view name;  // the option table's
    Option_target target;
};
using Option_bindings = std::vector<Option_binding>;

// Whether the target takes what the table says of the option: a flag, a
// key (with its file when the table gives one), a text that must be given,
// or many values.
bool fits(const Option_def& def, const Option_target& target) {
    const auto holds = [&target](auto* kind) {
        return std::holds_alternative<std::remove_reference_t<decltype(*kind)>>(target);
    };
    const bool with_file =
        holds(static_cast<Key_target*>(nullptr)) || holds(static_cast<Key_source**>(nullptr));
    const bool key = with_file || holds(static_cast<std::optional<Key_text>**>(nullptr));
    const bool many = holds(static_cast<std::vector<std::string>**>(nullptr));
    const bool many_form = def.form == Option_form::repeated || def.form == Option_form::list ||
                           def.form == Option_form::positional;
    return holds(static_cast<bool**>(nullptr)) == (def.kind == Option_kind::flag) &&
           key == (def.kind == Option_kind::key) && with_file == !def.file_help.empty() &&
           holds(static_cast<std::string**>(nullptr)) == (def.form == Option_form::required) &&
           many == many_form;
}

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The subcommands' options, declared from the option table: the name, the
// help, how the value shows and its sources are the table's, the target
// is where the parse puts it.
class Options {
public:
    // The subcommand with every option of its table entry, each bound to its
    // target; a table entry without a target, or a target of no entry, is a
    // fault of this program, found as it starts.
    CLI::App* declare(CLI::App& app, std::string_view name, const Option_bindings& bindings) {
        const Command_def& def = command_def(name);
        CLI::App* command = app.add_subcommand(std::string(def.name), std::string(def.help));
        for (const Option_def& option : def.options) {
            const auto bound =
                std::find_if(bindings.begin(), bindings.end(),
                             [&option](const Option_binding& b) { return b.name == option.name; });
            if (bound == bindings.end() || !fits(option, bound->target)) {
                throw std::logic_error("the option table's " + std::string(name) + " " +
                                       std::string(option.name) + " has no target of its kind");
            }
            add(*command, option, bound->target);
        }
        if (bindings.size() != def.options.size()) {
            throw std::logic_error(std::string(name) + ": a target of no option in the table");
        }
        return command;
    }
    void commit() {
        for (auto& slot : slots_) {
            if (slot.option->count() > 0) {
                slot.commit(slot.value);
            }
        }
    }

private:
    // --meta-key for meta_key; kept for as long as the options, since a
    // Key_source views it.
    const std::string& spelled(std::string_view name, std::string_view tail = {}) {
        return spellings_.emplace_back(option_flag(std::string(name) + std::string(tail)));
    }

    void add(CLI::App& command, const Option_def& def, const Option_target& target) {
        const std::string help(def.help);
        const std::string type(def.choices.empty() ? def.value_name : def.choices);
        const std::string& flag = spelled(def.name);
        const auto add_file = [&](std::optional<std::string>& file) -> const std::string& {
            const std::string& file_flag = spelled(def.name, "_file");
            add_slot(command, file_flag, std::string(def.file_help), "FILE",
                     [&file](const std::string& v) { file = v; });
            return file_flag;
        };
        std::visit(
            Overloaded{
                [&](std::optional<std::string>* text) {
                    add_slot(command, flag, help, type,
                             [text](const std::string& v) { *text = v; });
                },
                [&](std::optional<Key_text>* key) { add_key(command, flag, *key, help, type); },
                [&](Key_target key) {
                    add_key(command, flag, *key.given, help, type);
                    add_file(*key.file);
                },
                [&](Key_source* source) {
                    add_key(command, flag, source->given, help, type);
                    source->option = flag;
                    source->file_option = add_file(source->file);
                    source->environment = def.environment;
                    if (!def.older_name.empty()) {
                        add_older(command, def, *source);
                    }
                },
                [&](bool* flag_target) { command.add_flag(flag, *flag_target, help); },
                [&](std::string* text) {
                    command.add_option(flag, *text, help)->required()->type_name(type);
                },
                [&](std::vector<std::string>* values) { add_values(command, def, *values); },
            },
            target);
    }

    void add_values(CLI::App& command, const Option_def& def, std::vector<std::string>& values) {
        const std::string help(def.help);
        const std::string type(def.value_name);
        if (def.form == Option_form::positional) {
            command.add_option(std::string(def.name), values, help)->type_name(type);
            return;
        }
        CLI::Option* option = command.add_option(spelled(def.name), values, help)->type_name(type);
        if (def.form == Option_form::repeated) {
            option->allow_extra_args(false);  // each value after an option of its own
        }
    }

    // The older spelling of a key, --key of --master-key, still taken but
    // not shown: it fills the same source, which then names it as given; both
    // spellings of the key, or of its file, are refused.
    void add_older(CLI::App& command, const Option_def& def, Key_source& source) {
        const std::string& older = spelled(def.older_name);
        const std::string& older_file = spelled(def.older_name, "_file");
        const auto refuse_both = [](std::string_view given, std::string_view older_one) {
            throw Usage_error(std::string(given) + ": and " + std::string(older_one) +
                              ", its older spelling, both given; give one");
        };
        add_slot(command, older, "", "HEX", [&source, &older, refuse_both](const std::string& v) {
            if (source.given) {
                refuse_both(source.option, older);
            }
            source.given = Key_text(v);
            source.option = older;
        })->group("");
        add_slot(command, older_file, "", "FILE",
                 [&source, &older_file, refuse_both](const std::string& v) {
                     if (source.file) {
                         refuse_both(source.file_option, older_file);
                     }
                     source.file = v;
                     source.file_option = older_file;
                 })
            ->group("");
    }

    void add_key(CLI::App& command, const std::string& flag, std::optional<Key_text>& target,
                 const std::string& help, const std::string& type) {
        add_slot(command, flag, help, type,
                 [&target](const std::string& v) { target = Key_text(v); });
    }

    CLI::Option* add_slot(CLI::App& command, const std::string& name, const std::string& help,
                          const std::string& type, std::function<void(const std::string&)> commit) {
        auto& slot = slots_.emplace_back();
        slot.commit = std::move(commit);
        slot.option = command.add_option(name, slot.value, help)->type_name(type);
        return slot.option;
    }

    // Deques: CLI11 keeps pointers to the values, and a Key_source views the
    // spellings, which must not move as options are added.
    std::deque<Optional_option> slots_;
    std::deque<std::string> spellings_;
};

// The keys of a read, each from its option, its file or the environment, as
// the option table names them.
struct Key_options {
    Key_source meta;
    Key_source file;
    Key_source master;
    std::optional<std::string> kdf;
};

// The options verify, decode, tap, batch and serve share: the mode, the
// keys, the diversification and the tamper status, and --strict for those
// that check a MAC (the template and the tag's layout are each
// subcommand's own).
Option_bindings read_bindings(Read_options& read, Key_options& keys, bool strict = true) {
    Option_bindings bindings{{"mode", &read.mode},
                             {"meta_key", &keys.meta},
                             {"file_key", &keys.file},
                             {"kdf", &keys.kdf},
                             {"master_key", &keys.master},
                             {"diversify", &read.diversify},
                             {"div_suffix", &read.div_suffix},
                             {"tt_offset", &read.tt_offset}};
    if (strict) {
        bindings.push_back({"strict", &read.strict});
    }
    return bindings;
}

// A template, or a tag's own settings and NDEF file in its place.
void add_layout_bindings(Option_bindings& bindings, Read_options& read) {
    bindings.insert(bindings.end(), {{"template", &read.url_template},
                                     {"file_settings", &read.file_settings},
                                     {"ndef", &read.ndef}});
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
    Key_source derive_master;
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
void add_read_source(Option_bindings& bindings, std::optional<std::string>& url, Read_fields& read,
                     bool with_mac) {
    bindings.insert(bindings.end(), {{"url", &url},
                                     {"picc", &read.picc},
                                     {"enc", &read.enc},
                                     {"uid", &read.uid},
                                     {"ctr", &read.ctr},
                                     {"tt", &read.tt}});
    if (with_mac) {
        bindings.insert(bindings.end(), {{"mac", &read.mac}, {"mac_input", &read.mac_input}});
    }
}

void exclude_fields(CLI::App& command) {
    CLI::Option* url = command.get_option(option_flag("url"));
    for (const char* field : {"picc", "enc", "uid", "ctr", "tt", "mac", "mac_input"}) {
        if (CLI::Option* option = command.get_option_no_throw(option_flag(field))) {
            url->excludes(option);
        }
    }
}

void add_verify(CLI::App& app, Commands& c) {
    Verify_options& verify = c.verify;
    Option_bindings bindings = read_bindings(verify, c.verify_keys);
    add_layout_bindings(bindings, verify);
    bindings.insert(bindings.end(), {{"json", &verify.json}, {"explain", &verify.explain}});
    add_read_source(bindings, verify.url, verify, true);
    c.verify_command = c.options.declare(app, "verify", bindings);
    exclude_fields(*c.verify_command);
}

void add_decode(CLI::App& app, Commands& c) {
    Decode_options& decode = c.decode;
    // There is no MAC to cover anything: no --strict.
    Option_bindings bindings = read_bindings(decode, c.decode_keys, false);
    add_layout_bindings(bindings, decode);
    bindings.push_back({"json", &decode.json});
    add_read_source(bindings, decode.url, decode, false);
    c.decode_command = c.options.declare(app, "decode", bindings);
    exclude_fields(*c.decode_command);
}

void add_make(CLI::App& app, Commands& c) {
    Make_options& make = c.make;
    Key_options& keys = c.make_keys;
    c.make_command = c.options.declare(app, "make",
                                       {{"uid", &make.uid},
                                        {"counter", &make.counter},
                                        {"mode", &make.mode},
                                        {"picc_random", &make.picc_random},
                                        {"mirror", &make.mirror},
                                        {"meta_key", &keys.meta},
                                        {"file_key", &keys.file},
                                        {"kdf", &keys.kdf},
                                        {"master_key", &keys.master},
                                        {"padding", &make.padding},
                                        {"file_data", &make.file_data},
                                        {"tt", &make.tt},
                                        {"tt_offset", &make.tt_offset},
                                        {"template", &make.url_template},
                                        {"file_settings", &make.file_settings},
                                        {"ndef", &make.ndef},
                                        {"mac_input", &make.mac_input},
                                        {"count", &make.count},
                                        {"json", &make.json},
                                        {"diversify", &make.diversify},
                                        {"div_suffix", &make.div_suffix}});
}

void add_batch(CLI::App& app, Commands& c) {
    Batch_options& batch = c.batch;
    Option_bindings bindings = read_bindings(batch.keys, c.batch_keys);
    add_layout_bindings(bindings, batch.keys);
    bindings.insert(bindings.end(), {{"jobs", &batch.jobs},
                                     {"max_line", &batch.max_line},
                                     {"no_replay_check", &batch.no_replay_check},
                                     {"quiet", &batch.quiet},
                                     {"state", &batch.state},
                                     {"files", &batch.files}});
    c.batch_command = c.options.declare(app, "batch", bindings);
}

void add_state(CLI::App& app, Commands& c) {
    c.state_command = c.options.declare(
        app, "state",
        {{"state", &c.state.state}, {"action", &c.state.words}, {"manifest", &c.state.manifest}});
}

void add_derive(CLI::App& app, Commands& c) {
    Derive_options& derive = c.derive;
    c.derive_command = c.options.declare(app, "derive",
                                         {{"master_key", &c.derive_master},
                                          {"kdf", &derive.kdf},
                                          {"uid", &derive.uid},
                                          {"suffix", &derive.suffix},
                                          {"key_no", &derive.key_no},
                                          {"json", &derive.json}});
}

// The tag's layout for a template, configure's and provision's.
Option_bindings tag_layout_bindings(Configure_options& configure) {
    return {
        {"template", &configure.url_template},        {"mode", &configure.mode},
        {"file_data", &configure.file_data},          {"meta_key_no", &configure.meta_key_no},
        {"file_key_no", &configure.file_key_no},      {"counter_key_no", &configure.counter_key_no},
        {"read_ctr_limit", &configure.read_ctr_limit}};
}

void add_configure(CLI::App& app, Commands& c) {
    Option_bindings bindings = tag_layout_bindings(c.configure);
    bindings.insert(bindings.end(),
                    {{"file_size", &c.configure.file_size}, {"json", &c.configure.json}});
    c.configure_command = c.options.declare(app, "configure", bindings);
}

void add_settings(CLI::App& app, Commands& c) {
    Settings_options& settings = c.settings;
    c.settings_command = c.options.declare(app, "settings",
                                           {{"file_settings", &settings.file_settings},
                                            {"get_file_settings", &settings.get_file_settings},
                                            {"ndef", &settings.ndef},
                                            {"mode", &settings.mode},
                                            {"json", &settings.json}});
}

void add_originality(CLI::App& app, Commands& c) {
    Originality_options& originality = c.originality;
    c.originality_command = c.options.declare(app, "originality",
                                              {{"uid", &originality.uid},
                                               {"signature", &originality.signature},
                                               {"public_key", &originality.public_key},
                                               {"json", &originality.json}});
}

void add_tag(CLI::App& app, Commands& c) {
    Tag_options& tag = c.tag;
    c.tag_command = c.options.declare(app, "tag",
                                      {{"state", &tag.state},
                                       {"uid", &tag.uid},
                                       {"vpcd", &tag.vpcd},
                                       {"stdio", &tag.stdio},
                                       {"info", &tag.info},
                                       {"json", &tag.json},
                                       {"verbose", &tag.verbose}});
}

void add_readers_and_tap(CLI::App& app, Commands& c) {
    c.readers_command = c.options.declare(app, "readers", {});
    Option_bindings bindings{{"reader", &c.tap.reader}, {"timeout", &c.tap.timeout}};
    const Option_bindings read = read_bindings(c.tap, c.tap_keys);
    bindings.insert(bindings.end(), read.begin(), read.end());
    add_layout_bindings(bindings, c.tap);
    bindings.push_back({"json", &c.tap.json});
    c.tap_command = c.options.declare(app, "tap", bindings);
}

void add_provision(CLI::App& app, Commands& c) {
    Provision_options& p = c.provision;
    Option_bindings bindings{{"reader", &c.station.readers},
                             {"timeout", &p.timeout},
                             {"each", &c.station_each},
                             {"count", &c.station.count},
                             {"manifest", &c.station.manifest}};
    const Option_bindings layout = tag_layout_bindings(p.configure);
    bindings.insert(bindings.end(), layout.begin(), layout.end());
    bindings.insert(bindings.end(),
                    {{"kdf", &p.kdf},
                     {"master_key", Key_target{&p.master_key, &c.provision_master_key_file}},
                     {"auth_key", Key_target{&p.auth_key, &c.provision_auth_key_file}},
                     {"public_key", &p.public_key},
                     {"any_tag", &p.any_tag},
                     {"change_keys", &p.change_keys},
                     {"irreversible", &p.irreversible},
                     {"dry_run", &p.dry_run},
                     {"json", &p.json}});
    c.provision_command = c.options.declare(app, "provision", bindings);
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
    Inspect_options& i = c.inspect;
    c.inspect_command =
        c.options.declare(app, "inspect",
                          {{"reader", &i.reader},
                           {"timeout", &i.timeout},
                           {"public_key", &i.public_key},
                           {"auth_key", Key_target{&i.auth_key, &c.inspect_auth_key_file}},
                           {"kdf", &i.kdf},
                           {"master_key", Key_target{&i.master_key, &c.inspect_master_key_file}},
                           {"json", &i.json}});
}

#ifdef SDM_VECTOR_SERVE
void add_serve(CLI::App& app, Commands& c) {
    Serve_options& serve = c.serve;
    Option_bindings bindings = read_bindings(serve.keys, c.serve_keys);
    bindings.insert(bindings.end(), {{"template", &serve.templates},
                                     {"listen", &serve.listen},
                                     {"state", &serve.state},
                                     {"threads", &serve.threads},
                                     {"timeout", &serve.timeout},
                                     {"max_connections", &serve.max_connections},
                                     {"pool_size", &serve.pool_size}});
    c.serve_command = c.options.declare(app, "serve", bindings);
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

// A key's messages name the file or the variable it came from, or the
// option as it was spelled (--key, the older spelling of --master-key).
void name_source(const char* input, const Key_source& source) {
    if (auto name = key_source_name(source)) {
        cli_spelling.sources.emplace_back(input, std::move(*name));
    } else if (source.given) {
        cli_spelling.sources.emplace_back(input, std::string(source.option));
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
        const char* option = from_stdin(keys.meta.file)   ? SDM_INPUT(meta_key_file)
                             : from_stdin(keys.file.file) ? SDM_INPUT(file_key_file)
                                                          : SDM_INPUT(master_key_file);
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
        throw Usage_error(SDM_INPUT(master_key_file) ": only with " SDM_INPUT(
            kdf) " an10922, sdm-backend or sdm-backend-legacy");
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
    c.derive.master_key = resolve_key(c.derive_master, warnings);
    name_source("master_key", c.derive_master);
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
    const std::string names[] = {option_flag("master_key_file"), option_flag("auth_key_file")};
    const char* inputs[] = {"master_key", "auth_key"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (*files[i].first) {
            if (*files[i].second) {
                throw Usage_error(names[i] + ": the key is also given by its option");
            }
            *files[i].second = read_key_file(names[i], **files[i].first, warnings);
            // A key that cannot be read is named as the file it came from.
            cli_spelling.sources.emplace_back(inputs[i],
                                              names[i] + " " + file_label(**files[i].first, 0));
        }
    }
    warn(warnings);
    if (c.station_each) {
        return run_station(c.provision, c.station);
    }
    if (c.station.count || c.station.manifest) {
        throw Usage_error(std::string(c.station.count ? SDM_INPUT(count) : SDM_INPUT(manifest)) +
                          ": only with " SDM_INPUT(each));
    }
    if (c.station.readers.size() > 1) {
        throw Usage_error(SDM_INPUT(reader) ": one reader, unless " SDM_INPUT(each));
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
        const std::string names[] = {option_flag("master_key_file"), option_flag("auth_key_file")};
        for (std::size_t i = 0; i < 2; ++i) {
            if (*files[i].first) {
                if (*files[i].second) {
                    throw Usage_error(names[i] + ": the key is also given by its option");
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
