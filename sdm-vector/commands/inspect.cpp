#include "sdm-vector/commands/inspect.hpp"

#include <string>

#include "core/common/inputs.hpp"
#include "core/tag/status_words.hpp"
#include "sdm-vector/commands/output.hpp"

namespace {

std::string optional_text(const std::optional<std::uint32_t>& n) {
    return n ? std::to_string(*n) : "not given";
}

// inspect without --json: a line a part, as a person reads it.
std::string inspection_text(const Inspection& in) {
    const Tag_version& v = in.version;
    std::string text = "uid:            " + upper_hex(v.uid) + "\n";
    text += "hardware:       " + upper_hex(v.hardware) + " (version " +
            std::to_string(v.hardware[3]) + "." + std::to_string(v.hardware[4]) + ")\n";
    text += "software:       " + upper_hex(v.software) + " (version " +
            std::to_string(v.software[3]) + "." + std::to_string(v.software[4]) + ")\n";
    text += "production:     week " + std::to_string(production_week(v)) + " of " +
            std::to_string(production_year(v)) + "\n";
    for (const File_report& file : in.files) {
        text += "file " + std::to_string(file.number) + ":         ";
        if (file.settings) {
            text += file.settings->file_settings + ", " + optional_text(file.settings->file_size) +
                    " bytes" +
                    (file.settings->broken.empty() ? ", the settings hold"
                                                   : ", breaks " + file.settings->broken.front()) +
                    "\n";
        } else if (file.refused) {
            text += "refused " + status_word_text(*file.refused) + " (" +
                    status_meaning(*file.refused, 0xF5).name + ")\n";
        } else {
            text += printable_text(file.problem) + "\n";
        }
    }
    const Settings_check* check = in.ndef_check();
    text += "url:            " + (in.url ? printable_text(*in.url) : "none") + "\n";
    text +=
        "template:       " +
        (check != nullptr && check->url_template ? printable_text(*check->url_template) : "none") +
        "\n";
    text += "sdm counter:    " + optional_text(in.sdm_counter) + "\n";
    text += "key versions:  ";
    for (const auto& version : in.key_versions) {
        text += ' ';
        text += version ? std::to_string(*version) : "-";
    }
    text += "\n";
    text +=
        "originality:    " +
        std::string(!in.verified   ? "no signature given"
                    : *in.verified ? "genuine"
                                   : "not genuine") +
        (in.verified ? std::string(" under ") + (in.nxp_key ? "NXP's key" : "the given key") : "") +
        "\n";
    if (in.tap) {
        text +=
            "tap:            " +
            (in.tap->valid ? "valid, counter " + optional_text(in.tap->counter)
                           : (in.tap->checked ? "not valid: " : "not checked: ") + in.tap->reason) +
            "\n";
    }
    return text;
}

}  // namespace

int run_inspect(const Inspect_options& options) {
    const Inspection in = inspect_tag(options);
    write_all_out(options.json ? inspection_json(in) : inspection_text(in));
    return in.failed() ? 1 : 0;
}
