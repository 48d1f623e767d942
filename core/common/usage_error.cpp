/*
 * Rewrites the marked input names in a message for the interface that shows it, taking for each
 * name its recorded source if there is one, else its option flag or the bare name, as as_options
 * says.
 */
#include "core/common/usage_error.hpp"

#include <algorithm>

std::string option_flag(std::string_view name) {
    std::string flag = "--";
    std::transform(name.begin(), name.end(), std::back_inserter(flag),
                   [](char c) { return c == '_' ? '-' : c; });
    return flag;
}

std::string spelled(std::string_view text, const Input_spelling& spelling) {
    constexpr char open = '\035';
    constexpr char close = '\036';
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find(open, at);
        const std::size_t end =
            start == std::string_view::npos ? start : text.find(close, start + 1);
        // Without a complete pair of marks ahead, the rest is copied as it stands, a lone opening
        // mark included.
        if (end == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, start - at));
        const std::string_view name = text.substr(start + 1, end - start - 1);
        const auto source = std::find_if(spelling.sources.begin(), spelling.sources.end(),
                                         [name](const auto& entry) { return entry.first == name; });
        if (source != spelling.sources.end()) {
            out += source->second;
        } else if (spelling.as_options) {
            out += option_flag(name);
        } else {
            out.append(name);
        }
        // Continues past the closing mark, so neither mark reaches the output.
        at = end + 1;
    }
    return out;
}
