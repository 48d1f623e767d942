#pragma once

// The TagTamper status of NTAG 424 DNA TT tags: two characters, the first the
// status the tag has latched since it was enabled (C: never opened, O: opened
// at some time), the second the loop as it is at this read (C: closed, O:
// open); II: not initialised (tamper detection not enabled); NT: not
// supported (a tag without a tamper loop).

#include <string>
#include <string_view>

// Whether it is one of CC, CO, OC, OO, II and NT; and a short explanation,
// such as "loop closed, never opened".
bool is_tamper_code(std::string_view status);
std::string tamper_meaning(std::string_view status);
