#pragma once

// URL templates: the URL a tag writes, with placeholders where it mirrors its
// values, such as
//   https://example.com/tap?picc_data={picc}&enc={enc}&cmac={mac}
// Literal text must match exactly. {enc} has a variable length, and so has
// {picc} when the mode is not given: literal text must follow them. {mac_start} is zero wide and
// marks where the MAC input starts; without it the MAC input starts at {enc} when there is one, and
// is empty otherwise. The MAC input ends where the MAC starts.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/inputs.hpp"

enum class Field { picc, uid, ctr, enc, tt, mac, mac_start };
inline constexpr std::size_t field_count = 7;

// The placeholder as written in a template, braces included.
std::string_view placeholder(Field field);

struct Segment {
    bool is_literal = true;
    std::string literal;
    Field field = Field::picc;
};

struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
    [[nodiscard]] std::size_t end() const { return offset + length; }
};

class Url_template {
public:
    // The template, or an error naming what is wrong with it. picc_digits is
    // the length of {picc}: 32 hex digits in AES mode, 48 in LRP mode, and
    // nothing when the mode is not known, which makes it of variable length.
    static std::optional<Url_template> parse(std::string_view text,
                                             std::optional<std::size_t> picc_digits,
                                             std::string& error);

    [[nodiscard]] bool has(Field field) const;
    [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }
    // Fixed width of a placeholder, or nothing for {enc} (and {picc} of a
    // mode not known).
    [[nodiscard]] std::optional<std::size_t> width(Field field) const {
        switch (field) {
            case Field::picc: return picc_digits_;
            case Field::uid: return 14;
            case Field::ctr: return 6;
            case Field::tt: return 2;
            case Field::mac: return 16;
            case Field::mac_start: return 0;
            case Field::enc: return std::nullopt;
        }
        return std::nullopt;
    }

    // When every placeholder has a fixed width, URLs of the template have
    // one length and each part one place: a match is then the literal text
    // compared in place. A {picc} of unknown mode has one layout for each
    // mode's width.
    struct Fixed_layout {
        std::size_t length = 0;
        // The literal text where it stands, zero where the values do, and
        // 0xFF under each literal byte: a URL is compared with it a word at
        // a time, in the words that hold literal text.
        std::string literal_text;
        std::string literal_mask;
        std::vector<std::size_t> literal_words;  // where each such word starts
        std::array<std::optional<Span>, field_count> fields;
        Span mac_input;
        // For a {picc} of unknown mode, the literal that ends it, where it
        // stands, and where a search for it starts: only its first occurrence
        // ends {picc}.
        std::string ending_literal;
        std::size_t ending_at = 0;
        std::optional<std::size_t> search_from;
    };
    [[nodiscard]] const std::vector<Fixed_layout>& fixed_layouts() const { return layouts_; }

private:
    bool read_segments(std::string_view text, std::array<bool, field_count>& seen,
                       std::string& error);
    [[nodiscard]] bool check_variable_widths(std::string& error) const;
    [[nodiscard]] bool check_mac_start(const std::array<bool, field_count>& seen,
                                       std::string& error) const;
    std::optional<Fixed_layout> lay_out(std::optional<std::size_t> picc_width) const;

    std::vector<Segment> segments_;
    std::optional<std::size_t> picc_digits_;
    std::vector<Fixed_layout> layouts_;
};

struct Template_match {
    std::array<std::optional<Span>, field_count> fields;
    Span mac_input;     // empty at the MAC when the read MACs nothing
    std::string error;  // set when the text does not match

    [[nodiscard]] const std::optional<Span>& operator[](Field field) const {
        return fields[static_cast<std::size_t>(field)];
    }
};

// The template's layout that text matches, if any: where each value stands
// is then known without a match.
const Url_template::Fixed_layout* matching_layout(const Url_template& tmpl, std::string_view text);
// Whether a URL of the layout's length has its literal text in place. That
// and, after a {picc} of unknown mode, the literal that ends it found there
// first, are what matching_layout asks.
bool literals_in_place(const Url_template::Fixed_layout& layout, std::string_view url);
// Where each placeholder's value stands in text, found by walking the
// template from its start: for a URL that fits no layout, and the error that
// names what differs. The values are not checked beyond their lengths.
Template_match walk_template(const Url_template& tmpl, std::string_view text);

// The template with each placeholder replaced by its value (mac_start has
// none); also where each value landed and the MAC input, as in a match.
struct Filled_template {
    std::string text;
    std::array<std::optional<Span>, field_count> fields;
    Span mac_input;
};
Filled_template fill_template(const Url_template& tmpl,
                              const std::array<std::string, field_count>& values);

// The MAC input of a read, from where each field stands.
Span mac_input_span(const std::array<std::optional<Span>, field_count>& fields);

// The template a --template option gives, {picc} as wide as the mode makes
// it (of variable length when the mode is not known); a Usage_error naming
// the option and the fault otherwise.
Url_template parse_template_option(const std::string& text, std::optional<Mode> mode);
