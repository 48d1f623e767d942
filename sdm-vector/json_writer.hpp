#pragma once

// A small JSON writer (RFC 8259) for one-line objects: members in the order
// they are written, strings escaped, no whitespace. Text that is not valid
// UTF-8 cannot be JSON: each byte that starts no valid sequence is written as
// U+FFFD.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

class Json_writer {
public:
    Json_writer() = default;
    // Appends to sink instead of a string of its own, which text() then is.
    explicit Json_writer(std::string& sink) : target_(&sink) {}
    Json_writer(const Json_writer&) = delete;
    Json_writer& operator=(const Json_writer&) = delete;
    Json_writer(Json_writer&&) = delete;
    Json_writer& operator=(Json_writer&&) = delete;
    ~Json_writer() = default;

    Json_writer& begin_object();
    Json_writer& end_object();
    Json_writer& begin_array();
    Json_writer& end_array();
    // The name of the next member of the current object; the program's own
    // names, plain ASCII, go without the escaping checks.
    Json_writer& key(std::string_view name) {
        separate();
        std::string& out = *target_;
        if (plain(name)) {
            out += '"';
            out += name;
            out += '"';
        } else {
            append_json_string(out, name);
        }
        out += ':';
        need_comma_ = false;
        return *this;
    }
    Json_writer& string(std::string_view text);
    Json_writer& number(std::int64_t value);
    Json_writer& boolean(bool value);
    Json_writer& null();
    // Members of the current object written before, each after its comma, as
    // they stand.
    Json_writer& members(std::string_view written);

    // A string, or a boolean, or null.
    Json_writer& string_or_null(const std::optional<std::string>& text);
    Json_writer& boolean_or_null(std::optional<bool> value);
    // Bytes as a string of lower-case hex digits.
    Json_writer& hex(const std::uint8_t* bytes, std::size_t size);

    [[nodiscard]] const std::string& text() const { return *target_; }

private:
    static bool plain(std::string_view text) {
        return std::none_of(text.begin(), text.end(),
                            [](char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; });
    }
    void separate() {
        if (need_comma_) {
            (*target_) += ',';
        }
        need_comma_ = true;
    }

    std::string own_;
    std::string* target_ = &own_;
    bool need_comma_ = false;
};
