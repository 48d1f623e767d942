/*
 * Locates the values of a read in a URL, or in a template alone, and writes their places as JSON.
 * template_json settles which template text and mode apply, then calls template_spans when there
 * is a template and query_spans when there is only a URL. Both end in spans_of, which puts the
 * values in order of offset and names the query parameter each belongs to. Input that cannot be
 * placed leaves as a Usage_error before any JSON is written.
 */
#include "core/layout/url_spans.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/tag_layout.hpp"
#include "core/layout/url_query.hpp"

namespace {

// The name of the query parameter whose value starts at offset: the text
// before it ends in name=, after the '?' or an '&'; empty otherwise.
std::string parameter_before(std::string_view text, std::size_t offset) {
    // An offset right after the '?' leaves no room for a name and its '='. Refusing it here also
    // keeps the subtraction below from wrapping around.
    const std::size_t question = text.find('?');
    if (question == std::string_view::npos || offset <= question + 1 || offset > text.size() ||
        text[offset - 1] != '=') {
        return {};
    }
    // In x?e=AB with offset 4 the '?' is at 1, so this takes 4 - 1 - 2 = 1 character from 2: the
    // name e.
    const std::string_view before = text.substr(question + 1, offset - 1 - (question + 1));
    const std::size_t amp = before.rfind('&');
    const std::string_view name = amp == std::string_view::npos ? before : before.substr(amp + 1);
    // An '=' here means the value starts partway through another value, as in ?a=b=, and a '#'
    // means it stands in the fragment; neither has a parameter name of its own.
    if (name.empty() || name.find_first_of("=#") != std::string_view::npos) {
        return {};
    }
    return std::string(name);
}

// The spans of found values, in the URL's order, with the parameter each is
// the value of in text.
Url_spans spans_of(const std::array<std::optional<Span>, field_count>& fields, Span mac_input,
                   std::string_view text) {
    Url_spans out;
    out.mac_input = mac_input;
    for (std::size_t i = 0; i < field_count; ++i) {
        const auto field = static_cast<Field>(i);
        // {mac_start} marks a position, not a value, and mac_input already carries it.
        if (fields[i] && field != Field::mac_start) {
            out.fields.push_back({field, *fields[i], parameter_before(text, fields[i]->offset)});
        }
    }
    // The loop above follows the order of the Field enum, which need not be the order in the URL.
    std::sort(out.fields.begin(), out.fields.end(),
              [](const Url_field& a, const Url_field& b) { return a.span.offset < b.span.offset; });
    return out;
}

}  // namespace

Url_spans template_spans(const Url_template& tmpl, std::optional<std::string_view> url) {
    if (!url) {
        const auto& layouts = tmpl.fixed_layouts();
        // Without a mode, one layout for each mode's width of {picc}; they
        // are the same layout when there is no {picc}.
        if (layouts.empty() || (layouts.size() > 1 && tmpl.has(Field::picc))) {
            throw Usage_error(SDM_INPUT(
                url) ": missing; where the values stand depends on the "
                     "URL: {enc}, and {picc} without " SDM_INPUT(mode) ", have no fixed width");
        }
        // literal_text holds a NUL for each character of a placeholder, so its offsets agree with
        // the spans and the names before the values can still be read from it.
        return spans_of(layouts.front().fields, layouts.front().mac_input,
                        layouts.front().literal_text);
    }
    // The fixed layouts are tried first; a template with {enc} has none. When none fits, the walk
    // below handles variable widths and words the reason for a mismatch.
    if (const Url_template::Fixed_layout* layout = matching_layout(tmpl, *url)) {
        return spans_of(layout->fields, layout->mac_input, *url);
    }
    const Template_match walked = walk_template(tmpl, *url);
    if (!walked.error.empty()) {
        throw Usage_error(SDM_INPUT(url) ": " + walked.error);
    }
    return spans_of(walked.fields, walked.mac_input, *url);
}

Url_spans query_spans(std::string_view url) {
    const Query_match match = match_query(url);
    // On a repeated parameter match_query returns before it sets the MAC input, so the error has
    // to be checked before the spans are used.
    if (!match.error.empty()) {
        throw Usage_error(SDM_INPUT(url) ": " + match.error);
    }
    return spans_of(match.fields, match.mac_input, url);
}

namespace {

// Adds two keys to the object the caller has open; the caller also closes it.
void write_span(Json_writer& json, Span span) {
    json.key("offset").number(static_cast<std::int64_t>(span.offset));
    json.key("length").number(static_cast<std::int64_t>(span.length));
}

}  // namespace

std::string template_json(const Template_options& options) {
    std::optional<std::string> text = options.url_template;
    std::optional<Mode> mode = decode_mode(options.mode);
    if (std::optional<Tag_layout> layout = tag_layout_in(options.file_settings, options.ndef,
                                                         options.url_template, options.mode)) {
        // A layout read from the tag's settings takes the place of the template text given, and is
        // what the answer shows as the template.
        text = std::move(layout->url_template);
        mode = mode.value_or(Mode::aes);  // the mode the tag's layout was read in
    }
    if (!text && !options.url) {
        throw Usage_error(SDM_INPUT(
            template) ": missing; give the template, the tag's settings "
                      "and NDEF file, or a URL to read by its names");
    }
    const std::optional<std::string_view> url =
        options.url ? std::optional<std::string_view>(*options.url) : std::nullopt;
    // The check above ensures that url holds a value whenever text does not.
    const Url_spans spans =
        text ? template_spans(parse_template_option(*text, mode), url) : query_spans(*url);
    Json_writer json;
    json.begin_object().key("template");
    text ? static_cast<void>(json.string(*text)) : static_cast<void>(json.null());
    json.key("fields").begin_array();
    for (const Url_field& field : spans.fields) {
        const std::string_view name = placeholder(field.field);
        // Drops the braces: {picc} has 6 characters, so 4 are taken from position 1, giving picc.
        json.begin_object().key("name").string(name.substr(1, name.size() - 2));
        write_span(json, field.span);
        json.key("query");
        // null tells a value that stands elsewhere, such as in the path, from one with a named
        // parameter.
        field.parameter.empty() ? static_cast<void>(json.null())
                                : static_cast<void>(json.string(field.parameter));
        json.end_object();
    }
    json.end_array().key("mac_input").begin_object();
    write_span(json, spans.mac_input);
    json.end_object().end_object();
    return json.text();
}
