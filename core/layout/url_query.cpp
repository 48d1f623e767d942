/*
 * Finds a tag's values in a URL by the names of its query parameters and records each as an offset
 * and length, without decoding anything. match_query walks the query once, looks each name up in a
 * fixed table and leaves the MAC input to mac_input_span. A parameter outside the table that holds
 * long hex is kept aside for unread_parameter_note to mention. That name is a view into the URL,
 * so the URL's text must outlive the result.
 */
#include "core/layout/url_query.hpp"

#include <algorithm>
#include <utility>

#include "core/common/inputs.hpp"
#include "core/common/usage_error.hpp"

namespace {

struct Parameter {
    std::string_view name;
    Field field;
    std::string_view where;  // how a message names its value
};

// p and c are named as their long forms are; e by its own name, which some
// layouts give card data instead.
constexpr Parameter parameters[] = {
    {"picc_data", Field::picc, SDM_INPUT(url) ": parameter picc_data"},
    {"p", Field::picc, SDM_INPUT(url) ": parameter picc_data"},
    {"enc", Field::enc, SDM_INPUT(url) ": parameter enc"},
    {"e", Field::enc, SDM_INPUT(url) ": parameter e"},
    {"cmac", Field::mac, SDM_INPUT(url) ": parameter cmac"},
    {"c", Field::mac, SDM_INPUT(url) ": parameter cmac"},
    {"uid", Field::uid, SDM_INPUT(url) ": parameter uid"},
    {"ctr", Field::ctr, SDM_INPUT(url) ": parameter ctr"},
    {"tt", Field::tt, SDM_INPUT(url) ": parameter tt"},
};

// The comparison is exact, so case counts: UID is not uid.
const Parameter* parameter_named(std::string_view name) {
    const auto* found = std::find_if(std::begin(parameters), std::end(parameters),
                                     [name](const Parameter& p) { return p.name == name; });
    return found != std::end(parameters) ? found : nullptr;
}

// A value a tag could have mirrored: 14 hex digits (a UID) or more.
bool looks_like_hex_value(std::string_view value) {
    return value.size() >= 14 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

Query_match match_query(std::string_view url) {
    Query_match match;
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) {
        match.mac_input = mac_input_span(match.fields);
        return match;
    }
    // The query stops at a fragment; without one, find gives npos and min falls back to the URL's
    // size.
    const std::size_t end = std::min(url.find('#', question), url.size());
    for (std::size_t at = question + 1; at < end;) {
        const std::size_t amp = std::min(url.find('&', at), end);
        const std::string_view parameter = url.substr(at, amp - at);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view name = parameter.substr(0, equals);
            if (const Parameter* known = parameter_named(name)) {
                auto& slot = match.fields[static_cast<std::size_t>(known->field)];
                // Long and short names share a slot, so p and picc_data together are refused just
                // as a repeated name is.
                if (slot) {
                    match.error = "the parameter for " + std::string(placeholder(known->field)) +
                                  " appears twice (at characters " + std::to_string(slot->offset) +
                                  " and " + std::to_string(at + equals + 1) + ")";
                    return match;
                }
                // In x?e=AB&c=CD the parameter e starts at 2 and its = is at 1 within it, so the
                // span is {4, 2}. An empty value still fills its slot, with length 0.
                slot = Span{at + equals + 1, parameter.size() - equals - 1};
                match.where[static_cast<std::size_t>(known->field)] = known->where;
            } else if (!match.unread_hex && looks_like_hex_value(parameter.substr(equals + 1))) {
                match.unread_hex = name;
            }
        }
        at = amp + 1;
    }
    // In x?e=AB&c=CD the MAC value starts at 9, so the MAC input is {4, 5}, the text AB&c= with
    // the separator and name included.
    match.mac_input = mac_input_span(match.fields);
    return match;
}

std::string unread_parameter_note(std::optional<std::string_view> name) {
    if (!name) {
        return {};
    }
    // The text starts with a semicolon because it continues another message; the name is cut to 32
    // characters so that a long one cannot swamp it.
    return "; parameter \"" + printable_text(name->substr(0, 32)) +
           "\" holds hex that is not read: without " SDM_INPUT(
               template) " only picc_data or p, enc or e, cmac or c, uid, ctr and tt are; give "
                         "the tag's layout with " SDM_INPUT(template);
}
