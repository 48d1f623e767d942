#include "sdm-vector/commands/configure.hpp"

#include <string>

#include "codec/hex.hpp"
#include "sdm-vector/commands/settings_fields.hpp"

Command_output run_configure(const Configure_options& options) {
    const Tag_configuration c = configure_tag(options);
    if (options.json) {
        return {configuration_json(c) + "\n", 0};
    }
    std::string text = "ndef:           " + upper_hex(c.ndef.bytes) + "\n";
    text += "                (" + std::to_string(c.ndef.bytes.size()) +
            " bytes: NLEN, a URI record, prefix \"" + c.ndef.prefix + "\"; write it to file 2)\n";
    text += "file settings:  " + upper_hex(change_file_settings_data(c.settings)) +
            "\n                (ChangeFileSettings of file 2, without the file number)\n";
    text += field_text(field_lines(c.settings), c.ndef.bytes, c.mode, c.settings);
    text += "url:            " + printable_text(c.url) + "\n";
    return {text, 0};
}
