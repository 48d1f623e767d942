#pragma once

// sdm-vector configure and settings: from a URL template to what the tag is
// given (its NDEF file and the ChangeFileSettings data of file 2), and a
// tag's settings read back, named field by field, checked, and turned back
// into the template that checks its reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/command_output.hpp"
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
Command_output run_configure(const Configure_options& options);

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

// Exit 0 when the settings hold, 1 when a rule is broken; Usage_error for
// bytes it cannot read.
Command_output run_settings(const Settings_options& options);
// The JSON of run_settings, without a newline, and whether the rules hold.
std::string settings_json(const Settings_options& options, bool& holds);

// The layout a tag's own settings and NDEF file give: the URL template that
// checks its reads, and the file data it encrypts (nothing without {enc}).
struct Tag_layout {
    std::string url_template;
    std::optional<std::vector<std::uint8_t>> file_data;
};
// The layout of a tag's settings and NDEF file when they are given in place
// of a template (Usage_error when only one is, or a template too); and the
// options with its template in place.
std::optional<Tag_layout> tag_layout_in(const std::optional<std::string>& file_settings,
                                        const std::optional<std::string>& ndef,
                                        const std::optional<std::string>& url_template,
                                        const std::optional<std::string>& mode);
struct Read_options;
Read_options with_tag_layout(const Read_options& options);

// A diagnosis of a read checked under a tag's settings, in the terms of those
// settings: a MAC input that starts elsewhere is SDMMACInputOffset, with the
// ChangeFileSettings data that corrects it.
struct Diagnosis;
void diagnose_in_settings(const std::string& file_settings_hex, const std::string& ndef_hex,
                          std::vector<Diagnosis>& diagnosis);
Tag_layout layout_of_tag(const std::string& file_settings_hex, const std::string& ndef_hex,
                         std::optional<Mode> mode);
