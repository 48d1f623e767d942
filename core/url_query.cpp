#include "core/url_query.hpp"

#include <utility>

namespace {

std::optional<Field> field_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Field> names[] = {
        {"picc_data", Field::picc}, {"p", Field::picc},  {"enc", Field::enc}, {"cmac", Field::mac},
        {"c", Field::mac},          {"uid", Field::uid}, {"ctr", Field::ctr}, {"tt", Field::tt},
    };
    for (const auto& [known, field] : names) {
        if (name == known) {
            return field;
        }
    }
    return std::nullopt;
}

}  // namespace

Query_match match_query(std::string_view url) {
    Query_match match;
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) {
        match.mac_input = mac_input_span(match.fields);
        return match;
    }
    const std::size_t end = std::min(url.find('#', question), url.size());
    for (std::size_t at = question + 1; at < end;) {
        const std::size_t amp = std::min(url.find('&', at), end);
        const std::string_view parameter = url.substr(at, amp - at);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos) {
            if (const auto field = field_named(parameter.substr(0, equals))) {
                auto& slot = match.fields[static_cast<std::size_t>(*field)];
                if (slot) {
                    match.error = "the parameter for " + std::string(placeholder(*field)) +
                                  " appears twice (at characters " + std::to_string(slot->offset) +
                                  " and " + std::to_string(at + equals + 1) + ")";
                    return match;
                }
                slot = Span{at + equals + 1, parameter.size() - equals - 1};
            }
        }
        at = amp + 1;
    }
    match.mac_input = mac_input_span(match.fields);
    return match;
}
