#pragma once

// The options of a read check, once: their names (the same for the
// command's options, serve's body members, the C API and Python's
// arguments) and kinds, and how each is set on the options by name. The
// command's --meta-key is meta_key here, --template template.

#include <array>
#include <optional>
#include <string_view>

#include "core/make.hpp"
#include "core/read_keys.hpp"
#include "core/read_options.hpp"

enum class Option_kind { text, key, flag };

struct Option_spec {
    std::string_view name;
    Option_kind kind;
};

inline constexpr std::array<Option_spec, 10> read_option_specs{{
    {"mode", Option_kind::text},
    {"meta_key", Option_kind::key},
    {"file_key", Option_kind::key},
    {"template", Option_kind::text},
    {"kdf", Option_kind::text},
    {"master_key", Option_kind::key},
    {"diversify", Option_kind::flag},
    {"div_suffix", Option_kind::text},
    {"tt_offset", Option_kind::text},
    {"strict", Option_kind::flag},
}};

// The options as they are set, one by one, before --kdf is applied.
struct Read_option_values {
    Read_options read;
    Kdf_options kdf;
};

// The spec of the option of that name, or nullptr.
const Option_spec* read_option_spec(std::string_view name);

// Sets the option of that name (nothing unsets it; a flag takes "1", "0",
// "true" or "false"); throws Usage_error for a name that is no option or a
// flag that is none of them.
void set_read_option(Read_option_values& values, std::string_view name,
                     std::optional<std::string_view> value);

// The options with the keys --kdf derives in place.
Read_options resolved(Read_option_values values);

// make's options: those of the keys and the layout, and what makes the read.
inline constexpr std::array<Option_spec, 18> make_option_specs{{
    {"mode", Option_kind::text},
    {"meta_key", Option_kind::key},
    {"file_key", Option_kind::key},
    {"template", Option_kind::text},
    {"kdf", Option_kind::text},
    {"master_key", Option_kind::key},
    {"diversify", Option_kind::flag},
    {"div_suffix", Option_kind::text},
    {"tt_offset", Option_kind::text},
    {"uid", Option_kind::text},
    {"counter", Option_kind::text},
    {"count", Option_kind::text},
    {"mirror", Option_kind::text},
    {"picc_random", Option_kind::text},
    {"padding", Option_kind::text},
    {"file_data", Option_kind::text},
    {"tt", Option_kind::text},
    {"mac_input", Option_kind::text},
}};

struct Make_option_values {
    Make_options make;
    Kdf_options kdf;
};

const Option_spec* make_option_spec(std::string_view name);
// As set_read_option, for make's options.
void set_make_option(Make_option_values& values, std::string_view name,
                     std::optional<std::string_view> value);
// The options with the keys --kdf derives in place; uid and counter must be
// there (Usage_error).
Make_options resolved(Make_option_values values);
