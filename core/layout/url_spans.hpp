#pragma once

// Where each value of a read stands in its URL: by a URL template (matched
// against a URL, or laid out on its own when every placeholder has a fixed
// width), or without one by the query parameters' names. What the page marks
// in a URL, from the same parse verify makes, so that no interface keeps
// widths or names of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/inputs.hpp"
#include "core/layout/url_template.hpp"

struct Url_field {
    Field field = Field::picc;
    Span span;
    // The query parameter the value is the value of ("e" in ?e={picc}),
    // empty when it stands elsewhere.
    std::string parameter;
};

struct Url_spans {
    std::vector<Url_field> fields;  // in the URL's order; {mac_start} is the MAC input's start
    Span mac_input;
};

// A Usage_error naming the URL when it does not match the template, or
// naming it as missing when the template's widths alone do not place every
// value ({enc}, or {picc} of a mode not known).
Url_spans template_spans(const Url_template& tmpl, std::optional<std::string_view> url);
// A Usage_error naming the URL when a parameter is given twice.
Url_spans query_spans(std::string_view url);

// What POST /api/template takes: a template, or a tag's settings and NDEF
// file that give one, and a URL; at least one of the template (or the tag's
// layout) and the URL.
struct Template_options {
    std::optional<std::string> url_template;
    std::optional<std::string> url;
    std::optional<std::string> mode;
    std::optional<std::string> file_settings;
    std::optional<std::string> ndef;
};
// {"template":…,"fields":[{"name","offset","length","query"}…],
// "mac_input":{"offset","length"}}; Usage_error naming the input at fault.
std::string template_json(const Template_options& options);
