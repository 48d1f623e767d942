#pragma once

// The settings' fields as configure and settings print them: a row each,
// its hex and meaning, and for an offset the NDEF file's text it points at.

#include <cstdint>
#include <string>
#include <vector>

#include "core/tag/configure.hpp"

// The rows of the fields, each ending in a newline; file may be empty when
// the NDEF file is not known.
std::string field_text(const std::vector<Field_line>& lines, const std::vector<std::uint8_t>& file,
                       Mode mode, const File_settings& settings);
