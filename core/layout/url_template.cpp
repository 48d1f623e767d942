#include "core/layout/url_template.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/hex.hpp"
#include "core/common/usage_error.hpp"
#include "crypto/read_flow.hpp"

namespace {

constexpr std::array<std::string_view, field_count> placeholders{
    "{picc}", "{uid}", "{ctr}", "{enc}", "{tt}", "{mac}", "{mac_start}"};

std::size_t index(Field field) {
    return static_cast<std::size_t>(field);
}

// A piece of text for an error message: printable ASCII as it stands, the
// rest as \xNN, and no longer than a few characters.
std::string excerpt(std::string_view text) {
    static constexpr std::size_t shown = 12;
    std::string out = "\"";
    append_escaped(out, text.substr(0, shown), Hex_case::upper, "\"");
    out += text.size() > shown ? "\"..." : "\"";
    return out;
}

}  // namespace

std::string_view placeholder(Field field) {
    return placeholders[index(field)];
}

// The template's text as literal runs and placeholders, each placeholder
// at most once; false with the error otherwise.
bool Url_template::read_segments(std::string_view text, std::array<bool, field_count>& seen,
                                 std::string& error) {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '{') {
            const std::size_t next = std::min(text.find('{', i), text.size());
            if (segments_.empty() || !segments_.back().is_literal) {
                segments_.push_back({});
            }
            segments_.back().literal += text.substr(i, next - i);
            i = next;
            continue;
        }
        const std::size_t close = text.find('}', i);
        const std::string_view name = text.substr(
            i, close == std::string_view::npos ? std::string_view::npos : close - i + 1);
        const auto* found = std::find(placeholders.begin(), placeholders.end(), name);
        if (found == placeholders.end()) {
            error = "unknown placeholder " + excerpt(name) + " at character " + std::to_string(i) +
                    "; the placeholders are {picc} {uid} {ctr} {enc} {tt} {mac} {mac_start}";
            return false;
        }
        const auto field = static_cast<Field>(found - placeholders.begin());
        if (seen[index(field)]) {
            error = std::string(name) + " appears twice";
            return false;
        }
        seen[index(field)] = true;
        segments_.push_back({false, {}, field});
        i += name.size();
    }
    return true;
}

// A placeholder of variable length must be followed by literal text or the
// end, past any of fixed width.
bool Url_template::check_variable_widths(std::string& error) const {
    for (std::size_t k = 0; k < segments_.size(); ++k) {
        const Segment& segment = segments_[k];
        if (segment.is_literal || width(segment.field)) {
            continue;
        }
        // A value of variable length ends where literal text or the end of
        // the URL starts, less the fixed widths of the placeholders before it:
        // {enc}{mac} at the end takes all but the last 16 characters.
        std::size_t next = k + 1;
        while (next < segments_.size() && !segments_[next].is_literal &&
               width(segments_[next].field)) {
            ++next;
        }
        if (next < segments_.size() && !segments_[next].is_literal) {
            const Field other = segments_[next].field;
            error = std::string(placeholder(segment.field)) + " and " +
                    std::string(placeholder(other)) +
                    " both have a variable length, with no literal text between them";
            if (segment.field == Field::picc || other == Field::picc) {
                error += "; " SDM_INPUT(
                    mode) " gives {picc} its width (32 hex digits in AES, 48 in LRP)";
            }
            return false;
        }
    }
    return true;
}

// {mac_start} goes with {mac}, and before it.
bool Url_template::check_mac_start(const std::array<bool, field_count>& seen,
                                   std::string& error) const {
    if (seen[index(Field::mac_start)] && !seen[index(Field::mac)]) {
        error = "{mac_start} without {mac}";
        return false;
    }
    if (seen[index(Field::mac_start)]) {
        const auto position = [&](Field field) {
            return std::find_if(segments_.begin(), segments_.end(), [field](const Segment& s) {
                return !s.is_literal && s.field == field;
            });
        };
        if (position(Field::mac_start) > position(Field::mac)) {
            error = "{mac_start} stands after {mac}; the MAC input ends where the MAC starts";
            return false;
        }
    }
    return true;
}

std::optional<Url_template> Url_template::parse(std::string_view text,
                                                std::optional<std::size_t> picc_digits,
                                                std::string& error) {
    Url_template tmpl;
    tmpl.picc_digits_ = picc_digits;
    std::array<bool, field_count> seen{};
    if (!tmpl.read_segments(text, seen, error) || !tmpl.check_variable_widths(error) ||
        !tmpl.check_mac_start(seen, error)) {
        return std::nullopt;
    }
    // AES's and LRP's widths of {picc} when the mode is not known.
    for (const std::size_t picc_width :
         picc_digits ? std::vector<std::size_t>{*picc_digits} : std::vector<std::size_t>{32, 48}) {
        if (auto layout = tmpl.lay_out(picc_width)) {
            tmpl.layouts_.push_back(std::move(*layout));
        }
    }
    return tmpl;
}

std::optional<Url_template::Fixed_layout> Url_template::lay_out(
    std::optional<std::size_t> picc_width) const {
    Fixed_layout layout;
    bool after_picc = false;  // between a {picc} of unknown mode and literal text
    for (const Segment& segment : segments_) {
        if (segment.is_literal) {
            if (after_picc) {
                layout.ending_literal = segment.literal;
                layout.ending_at = layout.length;
                after_picc = false;
            }
            layout.literal_text += segment.literal;
            layout.literal_mask.append(segment.literal.size(), '\xFF');
            layout.length += segment.literal.size();
            continue;
        }
        std::optional<std::size_t> field_width = width(segment.field);
        if (segment.field == Field::picc && !field_width) {
            field_width = picc_width;
            after_picc = true;
            layout.search_from = layout.length;
        } else if (!field_width) {
            return std::nullopt;
        } else if (after_picc) {
            *layout.search_from += *field_width;  // the fixed widths after it
        }
        layout.fields[index(segment.field)] = Span{layout.length, *field_width};
        layout.literal_text.append(*field_width, '\0');
        layout.literal_mask.append(*field_width, '\0');
        layout.length += *field_width;
    }
    if (after_picc) {
        layout.search_from.reset();  // nothing after it but fixed widths: the length tells
    }
    // The words that hold literal text; the last one ends with the URL.
    constexpr std::size_t word = sizeof(std::uint64_t);
    if (layout.length >= word) {
        for (std::size_t at = 0; at < layout.length; at += word) {
            const std::size_t start = std::min(at, layout.length - word);
            if (layout.literal_mask.find('\xFF', start) < start + word) {
                layout.literal_words.push_back(start);
            }
        }
    }
    layout.mac_input = mac_input_span(layout.fields);
    return layout;
}

bool Url_template::has(Field field) const {
    return std::any_of(segments_.begin(), segments_.end(),
                       [field](const Segment& s) { return !s.is_literal && s.field == field; });
}

Span mac_input_span(const std::array<std::optional<Span>, field_count>& fields) {
    const auto& mac = fields[index(Field::mac)];
    if (!mac) {
        return {};
    }
    for (const Field start : {Field::mac_start, Field::enc}) {
        const auto& from = fields[index(start)];
        if (from && from->offset <= mac->offset) {
            return {from->offset, mac->offset - from->offset};
        }
    }
    return {mac->offset, 0};
}

// The words that hold literal text compared under the mask, and no early way
// out (URLs are public, and a mismatch is rare).
bool literals_in_place(const Url_template::Fixed_layout& layout, std::string_view url) {
    const char* text = url.data();
    using Word = std::uint64_t;
    Word differ = 0;
    if (layout.length < sizeof(Word)) {
        for (std::size_t i = 0; i < layout.length; ++i) {
            differ |=
                static_cast<Word>((text[i] ^ layout.literal_text[i]) & layout.literal_mask[i]);
        }
        return differ == 0;
    }
    for (const std::size_t at : layout.literal_words) {
        Word t = 0;
        Word l = 0;
        Word m = 0;
        std::memcpy(&t, text + at, sizeof t);
        std::memcpy(&l, layout.literal_text.data() + at, sizeof l);
        std::memcpy(&m, layout.literal_mask.data() + at, sizeof m);
        differ |= (t ^ l) & m;
    }
    return differ == 0;
}

namespace {

// Whether literal, which stands at offset, is there first from `from` on. Its
// first character not being before it settles it in most URLs, whose card
// data has only hex digits.
bool first_at(std::string_view text, const std::string& literal, std::size_t from,
              std::size_t offset) {
    return std::memchr(text.data() + from, literal.front(), offset - from) == nullptr ||
           text.find(literal, from) == offset;
}

// A URL of the layout's length whose literal text is all in place.
bool matches_layout(const Url_template::Fixed_layout& layout, std::string_view text) {
    return text.size() == layout.length && literals_in_place(layout, text) &&
           (!layout.search_from ||
            first_at(text, layout.ending_literal, *layout.search_from, layout.ending_at));
}

}  // namespace

const Url_template::Fixed_layout* matching_layout(const Url_template& tmpl, std::string_view text) {
    const auto& layouts = tmpl.fixed_layouts();
    const auto found = std::find_if(
        layouts.begin(), layouts.end(),
        [&](const Url_template::Fixed_layout& layout) { return matches_layout(layout, text); });
    return found == layouts.end() ? nullptr : &*found;
}

namespace {

// Where text stops matching a literal of the template, in words.
std::string literal_mismatch(const std::string& literal, std::string_view text, std::size_t at) {
    // Point at the first character that differs.
    const std::string_view rest = text.substr(at);
    const auto differ = std::mismatch(literal.begin(), literal.end(), rest.begin(), rest.end());
    const auto same = static_cast<std::size_t>(differ.first - literal.begin());
    return "does not match the template at character " + std::to_string(at + same) + ": expected " +
           (holds_key_like(literal) ? std::string("the template's text (not shown: it holds what "
                                                  "looks like a key)")
                                    : excerpt(std::string_view(literal).substr(same))) +
           ", found " + (same == rest.size() ? std::string("the end") : excerpt(rest.substr(same)));
}

// The length of the value of variable length at segment k, which starts at
// at: up to the next literal text or the end, less the fixed widths between.
std::optional<std::size_t> variable_length(const Url_template& tmpl, std::size_t k,
                                           std::string_view text, std::size_t at,
                                           std::string& error) {
    // Parsing made sure that only placeholders of fixed width stand between
    // this one and literal text or the end.
    const auto& segments = tmpl.segments();
    const Field field = segments[k].field;
    std::size_t fixed = 0;
    std::size_t next = k + 1;
    for (; next < segments.size() && !segments[next].is_literal; ++next) {
        fixed += *tmpl.width(segments[next].field);
    }
    std::size_t end = text.size();
    if (next < segments.size()) {
        const std::string& literal = segments[next].literal;
        end = text.find(literal, std::min(text.size(), at + fixed));
        if (end == std::string_view::npos) {
            error = "has no " + excerpt(literal) + " after " + std::string(placeholder(field)) +
                    " at character " + std::to_string(at);
            return std::nullopt;
        }
    }
    if (end - at < fixed) {
        error = "ends at character " + std::to_string(text.size()) + ", inside " +
                std::string(placeholder(field)) + ", which leaves no " + std::to_string(fixed) +
                " characters for what follows it";
        return std::nullopt;
    }
    return end - at - fixed;
}

}  // namespace

Template_match walk_template(const Url_template& tmpl, std::string_view text) {
    Template_match match;
    std::size_t at = 0;
    const auto& segments = tmpl.segments();
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const Segment& segment = segments[k];
        if (segment.is_literal) {
            if (text.substr(at, segment.literal.size()) != segment.literal) {
                match.error = literal_mismatch(segment.literal, text, at);
                return match;
            }
            at += segment.literal.size();
            continue;
        }
        std::size_t length = 0;
        if (const auto width = tmpl.width(segment.field)) {
            length = *width;
            if (text.size() - at < length) {
                match.error = "ends at character " + std::to_string(text.size()) + ", inside " +
                              std::string(placeholder(segment.field)) + ", which takes " +
                              std::to_string(length) + " characters";
                return match;
            }
        } else if (const auto variable = variable_length(tmpl, k, text, at, match.error)) {
            length = *variable;
        } else {
            return match;
        }
        match.fields[index(segment.field)] = Span{at, length};
        at += length;
    }
    if (at != text.size()) {
        match.error = "has " + excerpt(text.substr(at)) +
                      " after the end of the template, at character " + std::to_string(at);
        return match;
    }
    match.mac_input = mac_input_span(match.fields);
    return match;
}

Filled_template fill_template(const Url_template& tmpl,
                              const std::array<std::string, field_count>& values) {
    Filled_template filled;
    for (const Segment& segment : tmpl.segments()) {
        if (segment.is_literal) {
            filled.text += segment.literal;
            continue;
        }
        const std::string& value =
            segment.field == Field::mac_start ? std::string() : values[index(segment.field)];
        filled.fields[index(segment.field)] = Span{filled.text.size(), value.size()};
        filled.text += value;
    }
    filled.mac_input = mac_input_span(filled.fields);
    return filled;
}

Url_template parse_template_option(const std::string& text, std::optional<Mode> mode) {
    std::optional<std::size_t> picc_digits;
    if (mode) {
        picc_digits = crypto::card_data_size(*mode) * 2;
    }
    std::string error;
    auto tmpl = Url_template::parse(text, picc_digits, error);
    if (!tmpl) {
        throw Usage_error(SDM_INPUT(template) ": " + error);
    }
    return std::move(*tmpl);
}
