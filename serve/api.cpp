#include "serve/api.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string_view>

#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/keys/derive.hpp"
#include "core/layout/url_spans.hpp"
#include "core/options/read_option_table.hpp"
#include "core/read/decode.hpp"
#include "core/read/make.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_result.hpp"
#include "core/read/verify.hpp"
#include "serve/json_body.hpp"

namespace {

void take_fields(const Json_body& body, Read_fields& fields, bool with_mac) {
    fields.picc = body.text("picc");
    fields.enc = body.text("enc");
    fields.uid = body.text("uid");
    fields.ctr = body.text("ctr");
    fields.tt = body.text("tt");
    if (with_mac) {
        fields.mac = body.text("mac");
        fields.mac_input = body.text("mac_input");
    }
}

// The read as a URL or as its fields, never both: as --url excludes them.
void check_one_source(const std::optional<std::string>& url, const Read_fields& fields) {
    if (!url) {
        return;
    }
    const std::pair<const char*, const std::optional<std::string>*> given[] = {
        {"picc", &fields.picc},
        {"enc", &fields.enc},
        {"uid", &fields.uid},
        {"ctr", &fields.ctr},
        {"tt", &fields.tt},
        {"mac", &fields.mac},
        {"mac_input", &fields.mac_input}};
    for (const auto& [name, value] : given) {
        if (value->has_value()) {
            throw Usage_error(std::string(name) +
                              ": the read is given by url; give one or the other");
        }
    }
}

// A make call answers at most this many reads, some 500 bytes each.
constexpr std::uint32_t max_made_reads = 1000;

// A body's members into options by the table's names and kinds.
template <std::size_t size, class Values, class Set>
void take_options(const Json_body& body, const std::array<Option_entry, size>& entries,
                  Values& values, const Set& set, std::string_view left_out = {}) {
    for (const Option_entry& entry : entries) {
        if (entry.name == left_out) {
            continue;  // not this call's: an unknown member
        }
        const std::string name(entry.name);
        switch (entry.kind) {
            case Option_kind::text:
                if (const auto text = body.text(name)) {
                    set(values, entry.name, *text);
                }
                break;
            case Option_kind::key:
                if (const auto key = body.key(name)) {
                    set(values, entry.name, std::string_view(key->data(), key->size()));
                }
                break;
            case Option_kind::flag: set(values, entry.name, body.flag(name) ? "1" : "0"); break;
        }
    }
}

// What verify, explain and decode share: the mode, the keys and the layout.
// strict is verify's and explain's.
void take_read_options(const Json_body& body, Read_options& read, bool with_strict) {
    Read_option_values values;
    take_options(
        body, read_option_entries, values,
        [](Read_option_values& into, std::string_view name, std::optional<std::string_view> value) {
            set_read_option(into, name, value);
        },
        with_strict ? "" : "strict");
    // Copied, not moved: a Read_options' keys live in wiped memory, whose
    // move may allocate.
    const Read_options taken = resolved(std::move(values));
    read = taken;
}

std::string make_call(const Json_body& body) {
    Make_option_values values;
    take_options(body, make_option_entries, values,
                 [](Make_option_values& into, std::string_view name,
                    std::optional<std::string_view> value) { set_make_option(into, name, value); });
    if (values.make.uid.empty() || values.make.counter.empty()) {
        throw Usage_error(std::string(values.make.uid.empty() ? "uid" : "counter") +
                          ": missing; make needs the UID and the counter");
    }
    body.refuse_unknown();
    return make_json(resolved(std::move(values)), max_made_reads);
}

// A call of the tag's side: each member of the call's table into its options.
template <std::size_t size, class Options, class Set>
void take_text_options(const Json_body& body, const std::array<Option_entry, size>& entries,
                       Options& options, const Set& set) {
    for (const Option_entry& entry : entries) {
        if (const auto text = body.text(std::string(entry.name))) {
            set(options, entry.name, *text);
        }
    }
    body.refuse_unknown();
}

std::string tag_call(std::string_view name, const Json_body& body) {
    bool holds = false;
    if (name == "configure") {
        Configure_options options;
        take_text_options(body, configure_option_entries, options, set_configure_option);
        return configuration_json(configure_tag(options));
    }
    if (name == "settings") {
        Settings_options options;
        take_text_options(body, settings_option_entries, options, set_settings_option);
        return settings_json(options, holds);
    }
    Originality_options options;
    take_text_options(body, originality_option_entries, options, set_originality_option);
    return originality_json(options, holds);
}

// Where each value stands in a URL, by the template (or the tag's layout
// that gives it), or by the query's names.
std::string template_call(const Json_body& body) {
    Template_options options;
    options.url_template = body.text("template");
    options.url = body.text("url");
    options.mode = body.text("mode");
    options.file_settings = body.text("file_settings");
    options.ndef = body.text("ndef");
    body.refuse_unknown();
    return template_json(options);
}

// The master as master_key, as every other call names it, or as key, the
// older spelling that scripts written before still send; a message names it
// as it was given.
std::string derive_call(const Json_body& body) {
    Derive_options options;
    options.master_key = body.key("master_key");
    const std::optional<Key_text> older = body.key("key");
    if (options.master_key && older) {
        throw Usage_error("master_key: and key, its older spelling, both given; give one");
    }
    if (older) {
        options.master_key = older;
    }
    options.uid = body.text("uid");
    options.suffix = body.text("suffix");
    options.kdf = body.text("kdf");
    options.key_no = body.text("key_no");
    body.refuse_unknown();
    try {
        return derive_json(options);
    } catch (const Usage_error& error) {
        if (!older) {
            throw;
        }
        throw Usage_error(spelled(error.what(), Input_spelling{false, {{"master_key", "key"}}}));
    }
}

std::string run(std::string_view name, const Json_body& body) {
    if (name == "verify" || name == "explain") {
        Verify_options options;
        take_read_options(body, options, true);
        options.url = body.text("url");
        take_fields(body, options, true);
        check_one_source(options.url, options);
        options.explain = name == "explain";
        body.refuse_unknown();
        Checked_read read;
        Read_explanation explanation;
        explain_read(options, read, explanation);
        return explained_json(read, explanation, options.explain);
    }
    if (name == "decode") {
        Decode_options options;
        take_read_options(body, options, false);
        options.url = body.text("url");
        take_fields(body, options, false);
        check_one_source(options.url, options);
        body.refuse_unknown();
        return decode_json(options);
    }
    if (name == "configure" || name == "settings" || name == "originality") {
        return tag_call(name, body);
    }
    if (name == "template") {
        return template_call(body);
    }
    return name == "make" ? make_call(body) : derive_call(body);
}

}  // namespace

std::string error_json(std::string_view message) {
    Json_writer json;
    json.begin_object().key("error").string(message).end_object();
    return json.text();
}

Api_answer api_call(std::string_view name, std::string_view body) {
    constexpr std::array<std::string_view, 9> calls{"verify",   "explain",     "decode",
                                                    "make",     "derive",      "configure",
                                                    "settings", "originality", "template"};
    if (std::find(calls.begin(), calls.end(), name) == calls.end()) {
        return {404,
                error_json("no such call: /api/ has verify, explain, decode, make, derive, "
                           "configure, settings, originality, template; GET /api/status-words")};
    }
    try {
        const Json_body parsed = Json_body::parse(body);
        return {200, run(name, parsed)};
    } catch (const Usage_error& error) {
        // A read that cannot be checked answers as one, with reason input.
        const std::string message = spelled(error.what(), member_spelling);
        const bool checks_a_read = name == "verify" || name == "explain";
        return {400, checks_a_read ? input_error_json(message) : error_json(message)};
    } catch (const std::bad_alloc&) {
        return {503, error_json("out of memory")};
    }
}
