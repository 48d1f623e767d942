#pragma once

// A small JSON writer (RFC 8259) for one-line objects: members in the order
// they are written, strings escaped, no whitespace. Text that is not valid
// UTF-8 cannot be JSON: each byte that starts no valid sequence is written as
// U+FFFD.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

// The buffer is left uninitialised on purpose: only its used_ bytes are read.
class Json_writer {  // NOLINT(cppcoreguidelines-pro-type-member-init)
public:
    Json_writer() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    // Appends to sink instead of a string of its own, which text() then is.
    // What is written is buffered: flush() (or the writer's end) puts it in
    // the sink, and must come before anything else writes there.
    explicit Json_writer(std::string& sink)  // NOLINT(cppcoreguidelines-pro-type-member-init)
        : target_(&sink) {}
    Json_writer(const Json_writer&) = delete;
    Json_writer& operator=(const Json_writer&) = delete;
    Json_writer(Json_writer&&) = delete;
    Json_writer& operator=(Json_writer&&) = delete;
    ~Json_writer() { flush(); }

    Json_writer& begin_object();
    Json_writer& end_object();
    Json_writer& begin_array();
    Json_writer& end_array();
    // The name of the next member of the current object. The program's own
    // names, literals in plain ASCII, go in as they are.
    template <std::size_t size>
    Json_writer& key(const char (&name)[size]) {
        static_assert(size <= short_text);
        char* at = put(room(size + 3), '"');
        at = std::copy(name, name + size - 1, at);
        end_at(put(put(at, '"'), ':'));
        need_comma_ = false;
        return *this;
    }
    Json_writer& key(std::string_view name) {
        if (name.size() <= short_text && plain(name)) {
            char* at = room(name.size() + 4);
            at = put(at, '"');
            at = put(at, name);
            at = put(at, '"');
            end_at(put(at, ':'));
        } else {
            separate();
            flush();
            append_json_string(*target_, name);
            (*target_) += ':';
        }
        need_comma_ = false;
        return *this;
    }
    Json_writer& string(std::string_view text);
    Json_writer& number(std::int64_t value);
    // Small and called for most members: inline.
    Json_writer& boolean(bool value) {
        char* at = room(5);
        end_at(put(at, value ? std::string_view("true") : std::string_view("false")));
        need_comma_ = true;
        return *this;
    }
    Json_writer& null() {
        end_at(put(room(4), "null"));
        need_comma_ = true;
        return *this;
    }
    // Members of the current object written before, each after its comma, as
    // they stand.
    Json_writer& members(std::string_view written);

    // A string, or a boolean, or null.
    Json_writer& string_or_null(const std::optional<std::string>& text);
    Json_writer& boolean_or_null(std::optional<bool> value);
    // Bytes as a string of lower-case hex digits.
    Json_writer& hex(const std::uint8_t* bytes, std::size_t size);

    // Ends a line of JSON lines: a newline, and everything in the sink.
    void end_line() {
        put_char('\n');
        need_comma_ = false;
        flush();
    }
    // The sink's size with what is buffered.
    [[nodiscard]] std::size_t size() const { return target_->size() + used_; }
    void flush() {
        target_->append(buffer_.data(), used_);
        used_ = 0;
    }
    [[nodiscard]] const std::string& text() {
        flush();
        return *target_;
    }

private:
    // Most of what is written is short: a member's comma, name or value is
    // put in the buffer in place, as appending to a string piece by piece
    // costs more than the rest of a line.
    static constexpr std::size_t short_text = 96;
    static constexpr std::size_t buffer_size = 1024;

    static bool plain(std::string_view text) {
        return std::none_of(text.begin(), text.end(),
                            [](char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; });
    }
    // Room for a value of at most size bytes after its comma, if one is due.
    char* room(std::size_t size) {
        if (used_ + size + 1 > buffer_.size()) {
            flush();
        }
        char* at = buffer_.data() + used_;
        if (need_comma_) {
            *at++ = ',';
        }
        return at;
    }
    static char* put(char* at, char c) {
        *at = c;
        return at + 1;
    }
    static char* put(char* at, std::string_view text) {
        return std::copy(text.begin(), text.end(), at);
    }
    void end_at(const char* at) { used_ = static_cast<std::size_t>(at - buffer_.data()); }
    void separate() {
        if (need_comma_) {
            put_char(',');
        }
        need_comma_ = true;
    }
    void put_char(char c) {
        if (used_ == buffer_.size()) {
            flush();
        }
        buffer_[used_++] = c;
    }

    std::string own_;
    std::string* target_ = &own_;
    std::array<char, buffer_size> buffer_;
    std::size_t used_ = 0;
    bool need_comma_ = false;
};
