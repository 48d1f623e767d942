#include "sdm-vector/tamper.hpp"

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

}  // namespace

bool is_tamper_code(std::string_view status) {
    for (const Tamper_code& known : codes) {
        if (known.code == status) {
            return true;
        }
    }
    return false;
}

std::string tamper_meaning(std::string_view status) {
    for (const Tamper_code& known : codes) {
        if (known.code == status) {
            return std::string(known.meaning);
        }
    }
    if (status.size() == 2 && (status[0] == 'I' || status[1] == 'I')) {
        return "not valid";
    }
    return "not a tamper status the tag writes";
}
