#pragma once

// A run that cannot go ahead: bad usage, bad hex, wrong lengths, a URL that
// does not match its template, a bad key size. The command prints its text
// after "sdm-vector: " on standard error and exits with status 2.

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Its text names each input at fault by identity, SDM_INPUT(meta_key), which
// each interface spells its own way (spelled, below).
class Usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input named by identity inside a message: its name between two marks
// that no message otherwise holds.
#define SDM_INPUT(name) "\035" #name "\036"

// How an interface names inputs: as the command's options (--meta-key) or as
// members and arguments (meta_key: a body member, a C or Python argument).
// An input this run took from elsewhere than its option is named as its
// source: "--meta-key-file FILE", "SDM_META_KEY".
struct Input_spelling {
    bool as_options = true;
    std::vector<std::pair<std::string, std::string>> sources;  // identity, source
};

inline const Input_spelling member_spelling{false, {}};

// text with each input it names spelled for the interface.
std::string spelled(std::string_view text, const Input_spelling& spelling);

// An input's command-line option: --meta-key for meta_key.
std::string option_flag(std::string_view name);

// A run of 32 hex digits or more is what an AES key looks like; such a run
// in a value a message would quote (a path, an address, an argument in the
// wrong place) is left out of it, in case a key was typed there.
inline constexpr std::size_t key_like_digits = 32;

inline std::size_t key_like_run_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) != 0) {
        ++end;
    }
    return end - at;
}

inline bool holds_key_like(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t digits = key_like_run_at(text, at);
        if (digits >= key_like_digits) {
            return true;
        }
        at += digits + 1;
    }
    return false;
}

// text with each such run written as "[hex not shown]".
inline std::string without_key_like(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t digits = key_like_run_at(text, at);
        if (digits >= key_like_digits) {
            out += "[hex not shown]";
        } else {
            out.append(text.substr(at, digits));
        }
        at += digits;
        if (at < text.size()) {
            out += text[at++];
        }
    }
    return out;
}
