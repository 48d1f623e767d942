/*
 * Looks a two-character tamper status up in one table that serves both the test for a known status
 * and the words for it, with fixed answers for a status outside the table.
 */
#include "core/read/tamper.hpp"

#include <algorithm>
#include <array>

namespace {

struct Tamper_code {
    std::string_view code;
    std::string_view meaning;
};

constexpr std::array<Tamper_code, 6> codes{{
    {"CC", "loop closed, never opened"},
    {"CO", "tampered: the loop is open at this read, not yet latched as opened"},
    {"OC", "tampered: the loop was opened, and is closed now"},
    {"OO", "tampered: the loop is open"},
    {"II", "not initialised: tamper detection is not enabled"},
    {"NT", "not supported: a tag without a tamper loop"},
}};

const Tamper_code* find_code(std::string_view status) {
    const auto* found =
        std::find_if(codes.begin(), codes.end(),
                     [status](const Tamper_code& known) { return known.code == status; });
    return found == codes.end() ? nullptr : found;
}

}  // namespace

bool is_tamper_code(std::string_view status) {
    return find_code(status) != nullptr;
}

std::string tamper_meaning(std::string_view status) {
    if (const Tamper_code* known = find_code(status)) {
        return std::string(known->meaning);
    }
    // II is in the table and has been answered by now, so a lone I, as in IC or OI, is what comes
    // out as not valid here. The size is tested first because status may be empty.
    if (status.size() == 2 && (status[0] == 'I' || status[1] == 'I')) {
        return "not valid";
    }
    return "not a tamper status the tag writes";
}
