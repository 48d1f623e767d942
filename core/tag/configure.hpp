#pragma once

// The library of configure and settings: from a URL template to what the
// tag is given (its NDEF file and the ChangeFileSettings data of file 2), and
// a tag's settings read back, named field by field, checked, and turned back
// into the template that checks its reads. Values and JSON only; the commands
// that print them are sdm-vector's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/layout/tag_layout.hpp"
#include "core/layout/tag_settings.hpp"

struct Configure_options {
    std::optional<std::string> url_template;
    std::optional<std::string> mode;
    std::optional<std::string> file_data;
    std::optional<std::string> meta_key_no;
    std::optional<std::string> file_key_no;
    std::optional<std::string> counter_key_no;
    std::optional<std::string> read_ctr_limit;
    std::optional<std::string> file_size;
    bool json = false;
};

struct Tag_configuration {
    Mode mode = Mode::aes;
    std::uint32_t file_size = 256;
    Ndef_file ndef;
    File_settings settings;
    std::string url;  // as the tag holds it before its first read
};

// Throws Usage_error naming the input at fault, or the rule a layout breaks.
Tag_configuration configure_tag(const Configure_options& options);
std::string configuration_json(const Tag_configuration& configuration);

struct Settings_options {
    std::optional<std::string> file_settings;      // ChangeFileSettings data
    std::optional<std::string> get_file_settings;  // a GetFileSettings answer
    std::optional<std::string> ndef;
    std::optional<std::string> mode;
    bool json = false;
};

// A tag's settings read back, checked: what settings --json tells of them.
struct Settings_check {
    std::string file_settings;  // the ChangeFileSettings form, hex
    std::optional<std::uint32_t> file_size;
    std::vector<std::string> broken;  // each rule broken, as a sentence
    std::optional<std::string> url_template;
    std::string template_problem;  // why there is none, when there is none
};
Settings_check check_settings(const Settings_options& options);

// The JSON of settings --json, without a newline, and whether the rules hold.
std::string settings_json(const Settings_options& options, bool& holds);
// The settings and NDEF file the options give, read back; Usage_error for
// bytes it cannot read.
Tag_read_back read_back_of(const Settings_options& options);

// Each field of the settings as configure and settings name it: its hex and
// what it means, and for an offset the offset itself.
struct Field_line {
    std::string name;
    std::string hex;
    std::string words;
    std::optional<std::uint32_t> offset;  // where it points in the file
};
std::vector<Field_line> field_lines(const File_settings& settings);
// A 3-byte offset as the settings hold it, least significant byte first.
std::string offset_hex(std::uint32_t value);
