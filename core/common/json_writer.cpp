#include "core/common/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool Json_writer::plain(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen characters at a time: a MAC input with file data is a few such
    // runs. Signed compares take bytes from 0x80 on as below 0x20.
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(chars, _mm_set1_epi8(0x20)),
                                      _mm_cmpeq_epi8(chars, _mm_set1_epi8(0x7F))),
                         _mm_or_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(chars, _mm_set1_epi8('\\'))));
        if (_mm_movemask_epi8(special) != 0) {
            return false;
        }
    }
#endif
    return std::none_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                        [](char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; });
}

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

Json_writer& Json_writer::begin_array() {
    separate();
    put_char('[');
    need_comma_ = false;
    return *this;
}

Json_writer& Json_writer::end_array() {
    put_char(']');
    need_comma_ = true;
    return *this;
}

Json_writer& Json_writer::escaped_string(std::string_view text) {
    if (text.size() <= short_text && plain(text)) {  // most strings: hex, names, URLs in ASCII
        return ascii(text);
    }
    separate();
    flush();
    append_json_string(*target_, text);
    appended();
    return *this;
}

char* Json_writer::any_number(char* at, std::int64_t value) {
    return std::to_chars(at, at + number_digits, value).ptr;
}

Json_writer& Json_writer::hex(const std::uint8_t* bytes, std::size_t size) {
    if (size * 2 <= short_text) {
        return short_hex(bytes, size);
    }
    separate();
    flush();
    std::string& out = *target_;
    out += '"';
    append_hex(out, base::Byte_view(bytes, size));
    out += '"';
    appended();
    return *this;
}

Json_writer& Json_writer::members(std::string_view written) {
    if (!written.empty()) {
        need_comma_ = false;  // each comes after its comma
        end_at(put(room(written.size()), written));
        need_comma_ = true;
    }
    return *this;
}
