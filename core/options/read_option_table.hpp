#pragma once

// The options of a read check, once: their names (the same for the
// command's options, serve's body members, the C API and Python's
// arguments) and kinds, and how each is set on the options by name. The
// command's --meta-key is meta_key here, --template template.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/tag/configure.hpp"
#include "core/read/make.hpp"
#include "core/tag/originality.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_options.hpp"

enum class Option_kind { text, key, flag };

struct Option_entry {
    std::string_view name;
    Option_kind kind;
};

namespace option_table {

// The options of the keys and the layout, which a read check and make share.
inline constexpr std::array<Option_entry, 11> shared{{
    {"mode", Option_kind::text},
    {"meta_key", Option_kind::key},
    {"file_key", Option_kind::key},
    {"template", Option_kind::text},
    {"file_settings", Option_kind::text},
    {"ndef", Option_kind::text},
    {"kdf", Option_kind::text},
    {"master_key", Option_kind::key},
    {"diversify", Option_kind::flag},
    {"div_suffix", Option_kind::text},
    {"tt_offset", Option_kind::text},
}};

template <std::size_t first, std::size_t second>
constexpr std::array<Option_entry, first + second> joined(
    const std::array<Option_entry, first>& head, const std::array<Option_entry, second>& tail) {
    std::array<Option_entry, first + second> all{};
    std::copy(head.begin(), head.end(), all.begin());
    std::copy(tail.begin(), tail.end(), all.begin() + first);
    return all;
}

}  // namespace option_table

inline constexpr auto read_option_entries = option_table::joined(
    option_table::shared, std::array<Option_entry, 1>{{{"strict", Option_kind::flag}}});

// make's options: those of the keys and the layout, and what makes the read.
inline constexpr auto make_option_entries =
    option_table::joined(option_table::shared, std::array<Option_entry, 9>{{
                                                   {"uid", Option_kind::text},
                                                   {"counter", Option_kind::text},
                                                   {"count", Option_kind::text},
                                                   {"mirror", Option_kind::text},
                                                   {"picc_random", Option_kind::text},
                                                   {"padding", Option_kind::text},
                                                   {"file_data", Option_kind::text},
                                                   {"tt", Option_kind::text},
                                                   {"mac_input", Option_kind::text},
                                               }});

// The tag's side: configure, settings and originality, all of text.
inline constexpr std::array<Option_entry, 8> configure_option_entries{{
    {"template", Option_kind::text},
    {"mode", Option_kind::text},
    {"file_data", Option_kind::text},
    {"meta_key_no", Option_kind::text},
    {"file_key_no", Option_kind::text},
    {"counter_key_no", Option_kind::text},
    {"read_ctr_limit", Option_kind::text},
    {"file_size", Option_kind::text},
}};
inline constexpr std::array<Option_entry, 4> settings_option_entries{{
    {"file_settings", Option_kind::text},
    {"get_file_settings", Option_kind::text},
    {"ndef", Option_kind::text},
    {"mode", Option_kind::text},
}};
inline constexpr std::array<Option_entry, 3> originality_option_entries{{
    {"uid", Option_kind::text},
    {"signature", Option_kind::text},
    {"public_key", Option_kind::text},
}};

// The options of the tag's side set by name; false for a name the call has
// not (no error: an interface may try each call's table in turn).
bool set_configure_option(Configure_options& options, std::string_view name,
                          std::optional<std::string_view> value);
bool set_settings_option(Settings_options& options, std::string_view name,
                         std::optional<std::string_view> value);
bool set_originality_option(Originality_options& options, std::string_view name,
                            std::optional<std::string_view> value);

// The options as they are set, one by one, before --kdf is applied.
struct Read_option_values {
    Read_options read;
    Kdf_options kdf;
};

struct Make_option_values {
    Make_options make;
    Kdf_options kdf;
};

// The entry of the option of that name, or nullptr.
const Option_entry* read_option_entry(std::string_view name);
const Option_entry* make_option_entry(std::string_view name);

// Sets the option of that name (nothing unsets it; a flag takes "1", "0",
// "true" or "false"); throws Usage_error for a name that is no option or a
// flag that is none of them.
void set_read_option(Read_option_values& values, std::string_view name,
                     std::optional<std::string_view> value);
void set_make_option(Make_option_values& values, std::string_view name,
                     std::optional<std::string_view> value);

// The options with the keys --kdf derives in place; make's must have uid and
// counter (Usage_error).
Read_options resolved(Read_option_values values);
Make_options resolved(Make_option_values values);
