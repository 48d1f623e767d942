/*
 * Sets the options of a read check or of make by name, from text, and then settles them. Setting
 * goes one option at a time into a values struct that keeps the key derivation's options apart
 * from the rest. resolved comes last and applies the derivation to the whole set, so the order in
 * which options were set does not matter to it. Names are tested against the tables in the header
 * before a value is stored.
 */
#include "core/read_option_table.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/usage_error.hpp"

namespace {

// The four spellings are matched exactly: TRUE, yes and an empty value all throw. The message
// names the option and leaves the value out.
bool flag_value(std::string_view name, std::string_view value) {
    if (value == "1" || value == "true") {
        return true;
    }
    if (value == "0" || value == "false") {
        return false;
    }
    throw Usage_error(std::string(name) + ": expected 1, 0, true or false");
}

// The tables are constants with static lifetime, so the pointer stays good for the whole run.
template <std::size_t size>
const Option_spec* spec_in(const std::array<Option_spec, size>& specs, std::string_view name) {
    const auto* found = std::find_if(specs.begin(), specs.end(),
                                     [name](const Option_spec& spec) { return spec.name == name; });
    return found != specs.end() ? found : nullptr;
}

[[noreturn]] void no_such_option(std::string_view name) {
    // At most the first 64 characters of the name go on towards the message; substr takes a
    // shorter name whole.
    throw Usage_error(without_key_like(name.substr(0, 64)) + ": no such option");
}

}  // namespace

const Option_spec* make_option_spec(std::string_view name) {
    return spec_in(make_option_specs, name);
}

const Option_spec* read_option_spec(std::string_view name) {
    return spec_in(read_option_specs, name);
}

void set_read_option(Read_option_values& values, std::string_view name,
                     std::optional<std::string_view> value) {
    // This test lets the last branch below take whatever is left as strict. A name added to
    // read_option_specs needs a branch of its own, or it would set strict.
    if (read_option_spec(name) == nullptr) {
        no_such_option(name);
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
        // A flag given no value becomes false without reaching flag_value, which would throw for
        // an empty one.
        read.diversify = value && flag_value(name, *value);
    } else if (name == "div_suffix") {
        read.div_suffix = text();
    } else if (name == "tt_offset") {
        read.tt_offset = text();
    } else {  // strict
        read.strict = value && flag_value(name, *value);
    }
}

// Moving values.read out leaves values.kdf as it was, ready for apply_kdf, which works on the keys
// of the options about to be returned.
Read_options resolved(Read_option_values values) {
    Read_options read = std::move(values.read);
    apply_kdf(values.kdf, read.meta_key, read.file_key, read.diversify, read.div_suffix,
              read.sdm_backend);
    return read;
}

void set_make_option(Make_option_values& values, std::string_view name,
                     std::optional<std::string_view> value) {
    if (make_option_spec(name) == nullptr) {
        no_such_option(name);
    }
    const auto text = [&value]() -> std::optional<std::string> {
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    const auto key = [&value]() -> std::optional<Key_text> {
        return value ? std::optional<Key_text>(Key_text(*value)) : std::nullopt;
    };
    Make_options& make = values.make;
    // Pairs each name with the field it sets, through pointers into values. Twelve of make's
    // eighteen options are here; the keys, the flag, uid and counter have fields of other types
    // and follow in the chain below.
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"mode", &make.mode},
        {"template", &make.url_template},
        {"div_suffix", &make.div_suffix},
        {"tt_offset", &make.tt_offset},
        {"count", &make.count},
        {"mirror", &make.mirror},
        {"picc_random", &make.picc_random},
        {"padding", &make.padding},
        {"file_data", &make.file_data},
        {"tt", &make.tt},
        {"mac_input", &make.mac_input},
        {"kdf", &values.kdf.kdf}};
    for (const auto& [text_name, target] : texts) {
        if (name == text_name) {
            *target = text();
            return;
        }
    }
    if (name == "meta_key") {
        make.meta_key = key();
    } else if (name == "file_key") {
        make.file_key = key();
    } else if (name == "master_key") {
        values.kdf.master_key = key();
    } else if (name == "diversify") {
        make.diversify = value && flag_value(name, *value);
    } else if (name == "uid") {
        // No value is stored as an empty one, which resolved reports as missing; the same goes for
        // counter.
        make.uid = value.value_or("");
    } else {  // counter
        // Reached by elimination, as strict is above: a new option in make_option_specs that is in
        // neither texts nor the chain would overwrite the counter.
        make.counter = value.value_or("");
    }
}

Make_options resolved(Make_option_values values) {
    Make_options make = std::move(values.make);
    // Tested before any key is derived. When both are missing, uid is the one named.
    if (make.uid.empty() || make.counter.empty()) {
        throw Usage_error(make.uid.empty() ? SDM_INPUT(uid) ": missing; the tag's UID"
                                           : SDM_INPUT(counter) ": missing; the read counter");
    }
    apply_kdf(values.kdf, make.meta_key, make.file_key, make.diversify, make.div_suffix,
              make.sdm_backend);
    // No name in the table sets json, so it is fixed here for options that come this way.
    make.json = true;
    return make;
}
