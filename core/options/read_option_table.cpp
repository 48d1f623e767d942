#include "core/options/read_option_table.hpp"

#include <string>
#include <utility>

#include "core/common/usage_error.hpp"

namespace {

bool flag_value(std::string_view name, std::string_view value) {
    if (value == "1" || value == "true") {
        return true;
    }
    if (value == "0" || value == "false") {
        return false;
    }
    throw Usage_error(std::string(name) + ": expected 1, 0, true or false");
}

std::optional<std::string> text_of(std::optional<std::string_view> value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<Key_text> key_of(std::optional<std::string_view> value) {
    return value ? std::optional<Key_text>(Key_text(*value)) : std::nullopt;
}

template <std::size_t size>
const Option_entry* entry_in(const std::array<Option_entry, size>& entries, std::string_view name) {
    const auto* found =
        std::find_if(entries.begin(), entries.end(),
                     [name](const Option_entry& entry) { return entry.name == name; });
    return found != entries.end() ? found : nullptr;
}

[[noreturn]] void no_such_option(std::string_view name) {
    throw Usage_error(without_key_like(name.substr(0, 64)) + ": no such option");
}

// The options a read check and make share, on either's options (their
// members have the same names); false for any other name.
template <class Options>
bool set_shared_option(Options& options, Kdf_options& kdf, std::string_view name,
                       std::optional<std::string_view> value) {
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"mode", &options.mode},
        {"template", &options.url_template},
        {"file_settings", &options.file_settings},
        {"ndef", &options.ndef},
        {"kdf", &kdf.kdf},
        {"div_suffix", &options.div_suffix},
        {"tt_offset", &options.tt_offset}};
    for (const auto& [text_name, target] : texts) {
        if (name == text_name) {
            *target = text_of(value);
            return true;
        }
    }
    const std::pair<std::string_view, std::optional<Key_text>*> keys[] = {
        {"meta_key", &options.meta_key},
        {"file_key", &options.file_key},
        {"master_key", &kdf.master_key}};
    for (const auto& [key_name, target] : keys) {
        if (name == key_name) {
            *target = key_of(value);
            return true;
        }
    }
    if (name == "diversify") {
        options.diversify = value && flag_value(name, *value);
        return true;
    }
    return false;
}

}  // namespace

const Option_entry* read_option_entry(std::string_view name) {
    return entry_in(read_option_entries, name);
}

const Option_entry* make_option_entry(std::string_view name) {
    return entry_in(make_option_entries, name);
}

void set_read_option(Read_option_values& values, std::string_view name,
                     std::optional<std::string_view> value) {
    if (read_option_entry(name) == nullptr) {
        no_such_option(name);
    }
    if (!set_shared_option(values.read, values.kdf, name, value)) {  // strict
        values.read.strict = value && flag_value(name, *value);
    }
}

void set_make_option(Make_option_values& values, std::string_view name,
                     std::optional<std::string_view> value) {
    if (make_option_entry(name) == nullptr) {
        no_such_option(name);
    }
    Make_options& make = values.make;
    if (set_shared_option(make, values.kdf, name, value)) {
        return;
    }
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"count", &make.count},
        {"mirror", &make.mirror},
        {"picc_random", &make.picc_random},
        {"padding", &make.padding},
        {"file_data", &make.file_data},
        {"tt", &make.tt},
        {"mac_input", &make.mac_input}};
    for (const auto& [text_name, target] : texts) {
        if (name == text_name) {
            *target = text_of(value);
            return;
        }
    }
    (name == "uid" ? make.uid : make.counter) = value.value_or("");
}

Read_options resolved(Read_option_values values) {
    Read_options read = std::move(values.read);
    apply_kdf(values.kdf, read.meta_key, read.file_key, read.diversify, read.div_suffix,
              read.sdm_backend);
    return read;
}

Make_options resolved(Make_option_values values) {
    Make_options make = std::move(values.make);
    if (make.uid.empty() || make.counter.empty()) {
        throw Usage_error(make.uid.empty() ? SDM_INPUT(uid) ": missing; the tag's UID"
                                           : SDM_INPUT(counter) ": missing; the read counter");
    }
    apply_kdf(values.kdf, make.meta_key, make.file_key, make.diversify, make.div_suffix,
              make.sdm_backend);
    make.json = true;
    return make;
}

namespace {

template <std::size_t size>
bool set_text(
    const std::array<std::pair<std::string_view, std::optional<std::string>*>, size>& members,
    std::string_view name, std::optional<std::string_view> value) {
    for (const auto& [member_name, target] : members) {
        if (name == member_name) {
            *target = text_of(value);
            return true;
        }
    }
    return false;
}

}  // namespace

bool set_configure_option(Configure_options& options, std::string_view name,
                          std::optional<std::string_view> value) {
    const std::array<std::pair<std::string_view, std::optional<std::string>*>, 8> members{{
        {"template", &options.url_template},
        {"mode", &options.mode},
        {"file_data", &options.file_data},
        {"meta_key_no", &options.meta_key_no},
        {"file_key_no", &options.file_key_no},
        {"counter_key_no", &options.counter_key_no},
        {"read_ctr_limit", &options.read_ctr_limit},
        {"file_size", &options.file_size},
    }};
    return set_text(members, name, value);
}

bool set_settings_option(Settings_options& options, std::string_view name,
                         std::optional<std::string_view> value) {
    const std::array<std::pair<std::string_view, std::optional<std::string>*>, 4> members{{
        {"file_settings", &options.file_settings},
        {"get_file_settings", &options.get_file_settings},
        {"ndef", &options.ndef},
        {"mode", &options.mode},
    }};
    return set_text(members, name, value);
}

bool set_originality_option(Originality_options& options, std::string_view name,
                            std::optional<std::string_view> value) {
    const std::array<std::pair<std::string_view, std::optional<std::string>*>, 3> members{{
        {"uid", &options.uid},
        {"signature", &options.signature},
        {"public_key", &options.public_key},
    }};
    return set_text(members, name, value);
}
