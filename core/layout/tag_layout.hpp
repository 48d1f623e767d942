#pragma once

// A tag's layout read back from what it holds: the settings of its NDEF file
// (file 2, parsed from ChangeFileSettings data or a GetFileSettings answer)
// and the NDEF file's bytes give the rules the settings break, the URL
// template that checks the tag's reads, and the file data it encrypts. What
// verify, decode and make take in place of a template, and what settings
// tells of a tag.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/inputs.hpp"
#include "core/layout/tag_settings.hpp"

// A tag's settings read back, with its NDEF file and the URI it holds when
// the file is given.
struct Tag_read_back {
    Read_back_settings read_back;
    std::optional<std::vector<std::uint8_t>> ndef;
    std::optional<Ndef_uri> uri;
    Mode mode = Mode::aes;
};
// The NDEF file's URI read out of its bytes; a Usage_error naming --ndef
// when it holds no single URI record.
Tag_read_back read_back(const Read_back_settings& settings,
                        std::optional<std::vector<std::uint8_t>> ndef, Mode mode);

// The rules the settings break in the file they come with (file 2's 256
// bytes unless GetFileSettings said) and with the NDEF file's URL, if any.
std::vector<std::string> rules_broken(const Tag_read_back& tag);

// The URL template of the NDEF file's URL with a placeholder over each
// mirror, and {mac_start} where the MAC input starts unless that is where
// verify starts it; or why there is none.
struct Tag_template {
    std::optional<std::string> text;
    std::string why;
};
Tag_template template_of(const File_settings& settings, const Ndef_uri& uri, Mode mode);
// The template of settings read back with their NDEF file; none without it.
Tag_template template_of(const Tag_read_back& tag);

// The layout a tag's own settings and NDEF file give: the URL template that
// checks its reads, and the file data it encrypts (nothing without {enc}).
struct Tag_layout {
    std::string url_template;
    std::optional<std::vector<std::uint8_t>> file_data;
};
// Usage_error naming the settings when they break a rule, or the NDEF file
// when its URL gives no template.
Tag_layout layout_of_tag(const std::vector<std::uint8_t>& change_file_settings,
                         const std::vector<std::uint8_t>& ndef, Mode mode);
// The layout of a tag's settings and NDEF file, hex as the options give
// them, when they are given in place of a template (Usage_error when only
// one is, or a template too).
std::optional<Tag_layout> tag_layout_in(const std::optional<std::string>& file_settings,
                                        const std::optional<std::string>& ndef,
                                        const std::optional<std::string>& url_template,
                                        const std::optional<std::string>& mode);

// Where a read's MAC input starting at a character of the tag's URL stands
// in the tag's settings: SDMMACInputOffset as it should be and as it is, and
// the ChangeFileSettings data that corrects it.
struct Mac_input_correction {
    std::uint32_t offset = 0;
    std::uint32_t was = 0;
    std::string file_settings;
};
std::optional<Mac_input_correction> mac_input_correction(const Tag_read_back& tag,
                                                         std::size_t url_start);

// Bytes of a hex option, of any even length; Usage_error naming where.
std::vector<std::uint8_t> any_hex(std::string_view where, std::string_view text);
// A number as the settings' words give it: 0x43 (67).
std::string number_words(std::uint32_t value);
