#include "sdm-vector/commands/settings.hpp"

#include <string>
#include <vector>

#include "codec/hex.hpp"
#include "sdm-vector/commands/settings_fields.hpp"

Command_output run_settings(const Settings_options& options) {
    if (options.json) {
        bool holds = false;
        std::string text = settings_json(options, holds);
        return {text + "\n", holds ? 0 : 1};
    }
    const Tag_read_back tag = read_back_of(options);
    const File_settings& s = tag.read_back.settings;
    const std::uint32_t file_size = tag.read_back.file_size.value_or(256);
    const std::vector<std::string> broken = rules_broken(tag);
    std::string text = broken.empty() ? "the settings hold\n"
                                      : "the settings break " + std::to_string(broken.size()) +
                                            (broken.size() == 1 ? " rule\n" : " rules\n");
    for (const std::string& rule : broken) {
        text += "broken:         " + rule + "\n";
    }
    if (tag.read_back.file_type) {
        text += "  FileType           " + upper_hex({&*tag.read_back.file_type, 1}) +
                (*tag.read_back.file_type == 0 ? "       standard data file\n" : "\n");
    }
    text += field_text(field_lines(s), tag.ndef.value_or(std::vector<std::uint8_t>{}), tag.mode, s);
    if (tag.read_back.file_size) {
        text += "  FileSize           " + offset_hex(file_size) + "   " +
                std::to_string(file_size) + " bytes\n";
    }
    if (tag.uri) {
        const Tag_template tmpl = template_of(s, *tag.uri, tag.mode);
        text += "template:       " +
                (tmpl.text ? printable_text(*tmpl.text) : "none: " + printable_text(tmpl.why)) +
                "\n";
    }
    return {text, broken.empty() ? 0 : 1};
}
