#include "sdm-vector/json_writer.hpp"

#include <array>
#include <charconv>

#include "codec/hex.hpp"
#include "codec/utf8.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const std::optional<Utf8_char> decoded = decode_utf8(text, i);
    return decoded ? decoded->length : 0;
}

// The two-character escape JSON has for some characters, or null.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII other than the quote and the backslash goes as it is,
        // a run at a time.
        std::size_t run = i;
        while (run < text.size()) {
            const auto plain = static_cast<unsigned char>(text[run]);
            if (plain < 0x20 || plain >= 0x7F || plain == '"' || plain == '\\') {
                break;
            }
            ++run;
        }
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (const char* escape = short_escape(c)) {
            out += escape;
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            append_hex(out, c);
            ++i;
            continue;
        }
        const std::size_t length = utf8_length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        // Line and paragraph separators are valid JSON but end lines in
        // JavaScript and in some viewers.
        if (sequence == "\u2028") {
            out += "\\u2028";
        } else if (sequence == "\u2029") {
            out += "\\u2029";
        } else {
            out += sequence;
        }
        i += length;
    }
    out += '"';
}

Json_writer& Json_writer::begin_object() {
    separate();
    (*target_) += '{';
    need_comma_ = false;
    return *this;
}

Json_writer& Json_writer::end_object() {
    (*target_) += '}';
    need_comma_ = true;
    return *this;
}

Json_writer& Json_writer::begin_array() {
    separate();
    (*target_) += '[';
    need_comma_ = false;
    return *this;
}

Json_writer& Json_writer::end_array() {
    (*target_) += ']';
    need_comma_ = true;
    return *this;
}

Json_writer& Json_writer::string(std::string_view text) {
    separate();
    std::string& out = *target_;
    if (plain(text)) {  // most strings: hex, names, URLs in ASCII
        out += '"';
        out += text;
        out += '"';
    } else {
        append_json_string(out, text);
    }
    return *this;
}

Json_writer& Json_writer::number(std::int64_t value) {
    separate();
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    target_->append(digits.data(), written.ptr);
    return *this;
}

Json_writer& Json_writer::boolean(bool value) {
    separate();
    (*target_) += value ? "true" : "false";
    return *this;
}

Json_writer& Json_writer::null() {
    separate();
    (*target_) += "null";
    return *this;
}

Json_writer& Json_writer::hex(const std::uint8_t* bytes, std::size_t size) {
    separate();
    std::string& out = *target_;
    out += '"';
    append_hex(out, crypto::Byte_view(bytes, size));
    out += '"';
    return *this;
}

Json_writer& Json_writer::members(std::string_view written) {
    (*target_) += written;
    need_comma_ = need_comma_ || !written.empty();
    return *this;
}

Json_writer& Json_writer::boolean_or_null(std::optional<bool> value) {
    return value ? boolean(*value) : null();
}

Json_writer& Json_writer::string_or_null(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}
