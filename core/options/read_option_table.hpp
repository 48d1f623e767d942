#pragma once

// The options the by-name interfaces take (serve's body members, the C
// API's named options, Python's arguments), entries of the option table,
// and how each is set on the options by name. The command's --meta-key is
// meta_key here, --template template.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/options/option_table.hpp"
#include "core/read/make.hpp"
#include "core/read/read_keys.hpp"
#include "core/read/read_options.hpp"
#include "core/tag/configure.hpp"
#include "core/tag/originality.hpp"

// The options a read check takes by name, in the order serve takes a body's
// members: verify's entries of the table.
inline constexpr std::array<Option_entry, 12> read_option_entries{option_table::one_read_mode,
                                                                  option_table::meta_key,
                                                                  option_table::file_key,
                                                                  option_table::one_read_template,
                                                                  option_table::file_settings,
                                                                  option_table::ndef,
                                                                  option_table::kdf,
                                                                  option_table::master_key,
                                                                  option_table::one_read_diversify,
                                                                  option_table::div_suffix,
                                                                  option_table::tt_offset,
                                                                  option_table::strict};

// make's: those of the keys and the layout, and what makes the read.
inline constexpr auto make_option_entries = [] {
    using option_table::make;
    using option_table::named;
    return std::array<Option_entry, 20>{
        named(make, "mode"),        named(make, "meta_key"),      named(make, "file_key"),
        named(make, "template"),    named(make, "file_settings"), named(make, "ndef"),
        named(make, "kdf"),         named(make, "master_key"),    named(make, "diversify"),
        named(make, "div_suffix"),  named(make, "tt_offset"),     named(make, "uid"),
        named(make, "counter"),     named(make, "count"),         named(make, "mirror"),
        named(make, "picc_random"), named(make, "padding"),       named(make, "file_data"),
        named(make, "tt"),          named(make, "mac_input")};
}();

// The tag's side: configure, settings and originality, all of text, as
// their subcommands take them but for --json.
template <std::size_t size, std::size_t all>
constexpr std::array<Option_entry, size> first_of(const std::array<Option_def, all>& options) {
    std::array<Option_entry, size> first{};
    std::copy(options.begin(), options.begin() + size, first.begin());
    return first;
}
inline constexpr auto configure_option_entries = first_of<8>(option_table::configure);
inline constexpr auto settings_option_entries = first_of<4>(option_table::settings);
inline constexpr auto originality_option_entries = first_of<3>(option_table::originality);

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
