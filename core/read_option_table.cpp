#include "core/read_option_table.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/usage_error.hpp"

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

}  // namespace

const Option_spec* read_option_spec(std::string_view name) {
    const auto* found = std::find_if(read_option_specs.begin(), read_option_specs.end(),
                                     [name](const Option_spec& spec) { return spec.name == name; });
    return found != read_option_specs.end() ? found : nullptr;
}

void set_read_option(Read_option_values& values, std::string_view name,
                     std::optional<std::string_view> value) {
    if (read_option_spec(name) == nullptr) {
        throw Usage_error(without_key_like(name.substr(0, 64)) + ": no such option");
    }
    const auto text = [&value]() -> std::optional<std::string> {
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    const auto key = [&value]() -> std::optional<Key_text> {
        return value ? std::optional<Key_text>(Key_text(*value)) : std::nullopt;
    };
    Read_options& read = values.read;
    if (name == "mode") {
        read.mode = text();
    } else if (name == "meta_key") {
        read.meta_key = key();
    } else if (name == "file_key") {
        read.file_key = key();
    } else if (name == "template") {
        read.url_template = text();
    } else if (name == "kdf") {
        values.kdf.kdf = text();
    } else if (name == "master_key") {
        values.kdf.master_key = key();
    } else if (name == "diversify") {
        read.diversify = value && flag_value(name, *value);
    } else if (name == "div_suffix") {
        read.div_suffix = text();
    } else if (name == "tt_offset") {
        read.tt_offset = text();
    } else {  // strict
        read.strict = value && flag_value(name, *value);
    }
}

Read_options resolved(Read_option_values values) {
    Read_options read = std::move(values.read);
    apply_kdf(values.kdf, read.meta_key, read.file_key, read.diversify, read.div_suffix,
              read.sdm_backend);
    return read;
}
