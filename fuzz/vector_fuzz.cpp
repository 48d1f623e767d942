// sdm-vector's text handling against hostile input: the URL template parser
// and matcher, and the JSON writer. The input is a template, a newline, and a
// text to match and to quote.
//   - matching never reads outside the text; the values it finds fill the
//     template back into exactly the text, and the MAC input lies within it;
//   - a URL that batch checks in one go (AES card data and a MAC in a fixed
//     layout) comes to the verdict and values of the general check;
//   - every JSON string the writer makes is valid UTF-8 without raw control
//     characters and parses back, by a parser written here, into the text
//     (for text that is valid UTF-8);
//   - the spans the page is given lie in the URL, in its order, apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/layout/url_spans.hpp"
#include "core/layout/url_template.hpp"
#include "core/read/read_verifier.hpp"
#include "core/tag/configure.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// RFC 3629 UTF-8: decode each sequence to its code point, then reject
// overlong forms, surrogates and anything above U+10FFFF. (The C library's
// decoder is no judge here: glibc accepts code points up to 2^31.)
bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        const std::size_t length = lead < 0x80          ? 1
                                   : lead >> 5U == 0x6  ? 2
                                   : lead >> 4U == 0xE  ? 3
                                   : lead >> 3U == 0x1E ? 4
                                                        : 0;
        if (length == 0 || text.size() - at < length) {
            return false;
        }
        char32_t c = length == 1 ? lead : lead & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[at + k]);
            if (next >> 6U != 0x2) {
                return false;
            }
            c = c << 6U | (next & 0x3FU);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6U));
        out += static_cast<char>(0x80 | (c & 0x3FU));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12U));
        out += static_cast<char>(0x80 | ((c >> 6U) & 0x3FU));
        out += static_cast<char>(0x80 | (c & 0x3FU));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18U));
        out += static_cast<char>(0x80 | ((c >> 12U) & 0x3FU));
        out += static_cast<char>(0x80 | ((c >> 6U) & 0x3FU));
        out += static_cast<char>(0x80 | (c & 0x3FU));
    }
}

// An RFC 8259 string literal starting at json[at]; moves at past it.
std::optional<std::string> parse_string(std::string_view json, std::size_t& at) {
    if (at >= json.size() || json[at] != '"') {
        return std::nullopt;
    }
    std::string out;
    for (++at; at < json.size(); ++at) {
        const auto c = static_cast<unsigned char>(json[at]);
        if (c == '"') {
            ++at;
            return out;
        }
        if (c < 0x20) {
            return std::nullopt;  // raw control characters are not allowed
        }
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++at >= json.size()) {
            return std::nullopt;
        }
        const char e = json[at];
        const std::string_view simple = "\"\\/bfnrt";
        const std::string_view meaning = "\"\\/\b\f\n\r\t";
        if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
            out += meaning[k];
            continue;
        }
        if (e != 'u' || json.size() - at < 5) {
            return std::nullopt;
        }
        const auto hex4 = [&](std::size_t from) -> std::optional<char32_t> {
            char32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                const char h = json[from + k];
                const int d = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
                if (d < 0) {
                    return std::nullopt;
                }
                v = v * 16 + static_cast<char32_t>(d);
            }
            return v;
        };
        const auto unit = hex4(at + 1);
        if (!unit || (*unit >= 0xD800 && *unit <= 0xDFFF)) {
            return std::nullopt;  // the writer never splits into surrogates
        }
        put_utf8(out, *unit);
        at += 4;
    }
    return std::nullopt;
}

void check_json(std::string_view text) {
    const std::string quoted = json_quote(text);
    require(valid_utf8(quoted), "a JSON string is valid UTF-8");
    std::size_t at = 0;
    const std::optional<std::string> parsed = parse_string(quoted, at);
    require(parsed.has_value() && at == quoted.size(), "a JSON string parses back whole");
    if (valid_utf8(text)) {
        require(*parsed == text, "a JSON string of valid UTF-8 parses back into the text");
    }

    Json_writer json;
    json.begin_object().key(text).string(text).key("n").number(-7).key("a");
    json.begin_array().boolean(true).null().end_array().end_object();
    const std::string& object = json.text();
    require(object.size() > quoted.size() * 2 && object.front() == '{', "an object");
    at = 1;
    require(parse_string(object, at) == parsed && object[at] == ':', "first member name");
    ++at;
    require(parse_string(object, at) == parsed, "first member value");
    require(object.substr(at) == ",\"n\":-7,\"a\":[true,null]}", "the members that follow");
}

void check_template(std::string_view template_text, std::string_view text) {
    std::string error;
    // {picc} of a known width, or of a mode not given.
    const std::optional<std::size_t> picc_digits =
        template_text.size() % 2 == 0 ? std::optional<std::size_t>(32) : std::nullopt;
    const auto tmpl = Url_template::parse(template_text, picc_digits, error);
    require(tmpl.has_value() == error.empty(), "an error exactly when parsing fails");
    if (!tmpl) {
        return;
    }
    const Template_match match = walk_template(*tmpl, text);
    // A URL that fits a layout is where the walk would find it.
    if (const Url_template::Fixed_layout* layout = matching_layout(*tmpl, text)) {
        require(match.error.empty(), "a URL that fits a layout matches");
        for (std::size_t i = 0; i < field_count; ++i) {
            const auto& a = match.fields[i];
            const auto& b = layout->fields[i];
            require(a.has_value() == b.has_value() &&
                        (!a || (a->offset == b->offset && a->length == b->length)),
                    "a layout puts each value where the walk finds it");
        }
        require(match.mac_input.offset == layout->mac_input.offset &&
                    match.mac_input.length == layout->mac_input.length,
                "a layout has the walk's MAC input");
    }
    if (!match.error.empty()) {
        return;
    }
    std::array<std::string, field_count> values{};
    std::size_t end = 0;
    for (const Segment& segment : tmpl->segments()) {
        if (segment.is_literal) {
            continue;
        }
        const auto& span = match[segment.field];
        require(span.has_value(), "every placeholder of the template is matched");
        require(span->offset >= end && span->end() <= text.size(),
                "values in order, inside the text");
        end = span->end();
        values[static_cast<std::size_t>(segment.field)] =
            std::string(text.substr(span->offset, span->length));
        if (const auto width = tmpl->width(segment.field)) {
            require(span->length == *width, "a fixed-width value has its width");
        }
    }
    require(match.mac_input.end() <= text.size(), "the MAC input lies within the text");
    const Filled_template filled = fill_template(*tmpl, values);
    require(filled.text == text, "the values fill the template back into the text");
    require(filled.mac_input.offset == match.mac_input.offset &&
                filled.mac_input.length == match.mac_input.length,
            "filling finds the same MAC input");
}

void check_card_read(std::string_view template_text, std::string_view text) {
    Read_options options;
    options.url_template = std::string(template_text);
    options.meta_key = Key_text("00000000000000000000000000000000");
    options.file_key = Key_text("00000000000000000000000000000000");
    std::optional<Read_verifier> verifier;
    try {
        verifier.emplace(options);
    } catch (const Usage_error&) {
        return;  // a template the options refuse
    }
    Checked_read one_go;
    verifier->check(text, one_go);
    if (!one_go.card) {
        return;  // not of the one-go shape
    }
    const Card_read_url& quick = *one_go.card;
    // An explained check takes the general steps.
    Checked_read general;
    Read_explanation explanation;
    verifier->check(text, general, &explanation);
    require(general.read.has_value(), "a read checked in one go can be checked the general way");
    const Verified_read& full = *general.read;
    require(general.reason == one_go.reason, "the same reason");
    const crypto::Read_check& check = full.check;
    require(check.picc_tag == quick.check.picc_tag, "the same card data tag");
    require(tag_failed(check) == !quick.check.tag_valid, "the same card data failure");
    if (quick.check.tag_valid) {
        require(check.values.uid == quick.check.values.uid, "the same UID");
        require(check.values.counter == quick.check.values.counter, "the same counter");
        require(check.valid() == quick.check.mac_valid, "the same MAC verdict");
    }
    require(full.d.read.mac_input == quick.mac_input, "the same MAC input");
}

// The spans /api/template answers, by the template and by the query's
// names: each inside the URL, in order and apart, the MAC input too.
void check_url_spans(std::string_view template_text, std::string_view text) {
    const auto check = [text](const Url_spans& spans) {
        std::size_t end = 0;
        for (const Url_field& field : spans.fields) {
            require(field.span.offset >= end && field.span.end() <= text.size(),
                    "each value lies in the URL, after the one before");
            end = field.span.end();
        }
        require(spans.mac_input.end() <= text.size(), "the MAC input lies in the URL");
    };
    try {
        check(query_spans(text));
    } catch (const Usage_error&) {
    }
    try {
        std::string error;
        if (const auto tmpl = Url_template::parse(template_text, std::nullopt, error)) {
            check(template_spans(*tmpl, text));
        }
    } catch (const Usage_error&) {
    }
}

}  // namespace

// A tag's settings and NDEF file of any bytes (the text before the first
// newline, and after it): read or refused as input, and the template they
// give, when they give one, is one verify takes and that lays out every
// mirror where the settings put it.
void check_tag_settings(std::string_view settings_bytes, std::string_view ndef_bytes) {
    const std::vector<std::uint8_t> settings(settings_bytes.begin(), settings_bytes.end());
    const std::vector<std::uint8_t> ndef(ndef_bytes.begin(), ndef_bytes.end());
    try {
        static_cast<void>(parse_get_file_settings("get_file_settings", settings));
    } catch (const Usage_error&) {
    }
    try {
        const Read_back_settings read = parse_change_file_settings("file_settings", settings);
        static_cast<void>(broken_rules(read.settings, Mode::lrp, 256, std::nullopt));
        const std::vector<std::uint8_t> written = change_file_settings_data(read.settings);
        require(change_file_settings_data(parse_change_file_settings("again", written).settings) ==
                    written,
                "settings written again read back the same");
    } catch (const Usage_error&) {
    }
    try {
        const Tag_layout layout = layout_of_tag(settings, ndef, Mode::aes);
        std::string error;
        require(Url_template::parse(layout.url_template, 32, error).has_value(),
                "the template of a tag's settings parses");
    } catch (const Usage_error&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view template_text = input.substr(0, newline);
    const std::string_view text =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    check_template(template_text, text);
    check_card_read(template_text, text);
    check_json(input);
    check_tag_settings(template_text, text);
    check_url_spans(template_text, text);
    return 0;
}
