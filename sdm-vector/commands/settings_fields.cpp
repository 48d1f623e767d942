#include "sdm-vector/commands/settings_fields.hpp"

#include <algorithm>
#include <string_view>

namespace {

// The file's text at an offset, for the reader to see what it points at.
std::string text_at(const std::vector<std::uint8_t>& file, std::uint32_t offset,
                    std::size_t length) {
    if (offset >= file.size()) {
        return "(past the NDEF file)";
    }
    const std::size_t n = std::min(length, file.size() - offset);
    std::string text = "\"";
    text += printable_text(std::string_view(reinterpret_cast<const char*>(&file[offset]), n));
    text += '"';
    return text;
}

}  // namespace

std::string field_text(const std::vector<Field_line>& lines, const std::vector<std::uint8_t>& file,
                       Mode mode, const File_settings& s) {
    std::string text;
    const std::vector<Mirror> mirrors = mirrors_of(s, mode);
    for (const Field_line& line : lines) {
        std::string row = "  " + line.name;
        row.resize(std::max<std::size_t>(row.size() + 1, 21), ' ');
        row += line.hex;
        row.resize(std::max<std::size_t>(row.size() + 1, 30), ' ');
        row += line.words;
        if (line.offset && !file.empty()) {
            const auto mirror = std::find_if(mirrors.begin(), mirrors.end(), [&](const Mirror& m) {
                return m.offset == *line.offset && line.name != "SDMMACInputOffset";
            });
            if (line.name == "SDMMACInputOffset" && s.mac_offset && *s.mac_offset >= *line.offset) {
                const std::uint32_t length = *s.mac_offset - *line.offset;
                row += ": the MAC input, " + std::to_string(length) + " characters" +
                       (length == 0 ? "" : ": " + text_at(file, *line.offset, length));
            } else {
                row += ": " +
                       text_at(file, *line.offset, mirror != mirrors.end() ? mirror->length : 16);
            }
        }
        text += row + "\n";
    }
    return text;
}
