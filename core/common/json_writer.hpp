#pragma once

// A small JSON writer (RFC 8259) for one-line objects: members in the order
// they are written, strings escaped, no whitespace. Text that is not valid
// UTF-8 cannot be JSON: each byte that starts no valid sequence is written as
// U+FFFD.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "codec/hex.hpp"

// text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

class Json_writer {
public:
    Json_writer() = default;
    // Appends to sink instead of a string of its own, which text() then is.
    // The writer puts its text straight into the sink's storage, which it
    // keeps larger than what is written: flush() (or the writer's end) gives
    // the sink its length, and must come before anything else reads or
    // writes there.
    explicit Json_writer(std::string& sink)
        : target_(&sink), base_(sink.data()), end_(base_ + sink.size()), limit_(end_) {}
    Json_writer(const Json_writer&) = delete;
    Json_writer& operator=(const Json_writer&) = delete;
    Json_writer(Json_writer&&) = delete;
    Json_writer& operator=(Json_writer&&) = delete;
    ~Json_writer() { flush(); }

    // Small and called for every line: inline.
    Json_writer& begin_object() {
        separate();
        put_char('{');
        need_comma_ = false;
        return *this;
    }
    Json_writer& end_object() {
        put_char('}');
        need_comma_ = true;
        return *this;
    }
    Json_writer& begin_array();
    Json_writer& end_array();
    // The name of the next member of the current object. The program's own
    // names, literals in plain ASCII, go in as they are.
    template <std::size_t size>
    Json_writer& key(const char (&name)[size]) {
        static_assert(size <= short_text);
        char* at = put(room(size + 3), '"');
        std::memcpy(at, name, size - 1);
        end_at(put(put(at + size - 1, '"'), ':'));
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
            appended();
        }
        need_comma_ = false;
        return *this;
    }
    Json_writer& string(std::string_view text) {
        return text.empty() ? ascii("") : escaped_string(text);  // an empty MAC input is common
    }
    // Text of the program's own in plain ASCII (a mode's or a reason's name),
    // which needs no escaping.
    Json_writer& ascii(std::string_view text) {
        char* at = put(room(text.size() + 2), '"');
        end_at(put(put(at, text), '"'));
        need_comma_ = true;
        return *this;
    }
    template <std::size_t size>
    Json_writer& ascii(const char (&text)[size]) {
        static_assert(size <= short_text);
        char* at = put(room(size + 1), '"');
        std::memcpy(at, text, size - 1);
        end_at(put(at + size - 1, '"'));
        need_comma_ = true;
        return *this;
    }
    // Small and called for most lines twice (the line number, a counter):
    // inline.
    Json_writer& number(std::int64_t value) {
        char* at = room(number_digits);
        end_at(value >= 0 && value < 100'000'000
                   ? small_number(at, static_cast<std::uint32_t>(value))
                   : any_number(at, value));
        need_comma_ = true;
        return *this;
    }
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
    // The same for members the program spells out itself, such as a run of
    // nulls: one copy instead of a name and a value at a time.
    template <std::size_t size>
    Json_writer& members(const char (&written)[size]) {
        static_assert(size > 1 && size <= long_literal);
        need_comma_ = false;  // each comes after its comma
        char* at = room(size - 1);
        std::memcpy(at, written, size - 1);  // of a known size: a few stores, not a call
        end_at(at + size - 1);
        need_comma_ = true;
        return *this;
    }

    // A string, or a boolean, or null.
    Json_writer& string_or_null(const std::optional<std::string>& text) {
        return text ? string(*text) : null();
    }
    Json_writer& boolean_or_null(std::optional<bool> value) {
        return value ? boolean(*value) : null();
    }
    // Bytes as a string of lower-case hex digits.
    Json_writer& hex(const std::uint8_t* bytes, std::size_t size);
    // A few bytes of a known number (a UID, a tag byte): inline.
    template <std::size_t size>
    Json_writer& hex(const std::array<std::uint8_t, size>& bytes) {
        static_assert(size * 2 <= short_text);
        return short_hex(bytes.data(), size);
    }

    // Ends a line of JSON lines.
    void end_line() {
        put_char('\n');
        need_comma_ = false;
    }
    // The sink's size, with what is written but not flushed.
    [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(end_ - base_); }
    // Takes back what was written from offset on (a line given up half way).
    void truncate(std::size_t offset) {
        end_ = base_ + std::min(size(), offset);
        need_comma_ = false;
    }
    void flush() {
        target_->resize(size());
        appended();
    }
    [[nodiscard]] const std::string& text() {
        flush();
        return *target_;
    }

private:
    // Most of what is written is short: a member's comma, name or value is
    // put in place, as appending to a string piece by piece costs more than
    // the rest of a line.
    static constexpr std::size_t short_text = 96;
    // A run of members the program spells out is copied with inline stores
    // up to this size.
    static constexpr std::size_t long_literal = 128;
    // The sink grows by at least this much, zero-filled once: a few lines'
    // worth, so that a writer used for one line grows it once.
    static constexpr std::size_t growth = 512;

    // Printable ASCII other than the quote and the backslash: text that goes
    // in as it stands.
    static bool plain(std::string_view text);
    Json_writer& escaped_string(std::string_view text);
    // The two lower-case hex digits of each byte value, one after the other.
    static constexpr std::array<char, 512> hex_pairs = [] {
        std::array<char, 512> pairs{};
        for (std::size_t value = 0; value < 256; ++value) {
            pairs[2 * value] = hex_digits_lower[value >> 4U];
            pairs[2 * value + 1] = hex_digits_lower[value & 0x0FU];
        }
        return pairs;
    }();
    // A sign and 19 digits.
    static constexpr std::size_t number_digits = 20;
    // "00" to "99", one after the other.
    static constexpr std::array<char, 200> decimal_pairs = [] {
        std::array<char, 200> pairs{};
        for (std::size_t value = 0; value < 100; ++value) {
            pairs[2 * value] = static_cast<char>('0' + value / 10);
            pairs[2 * value + 1] = static_cast<char>('0' + value % 10);
        }
        return pairs;
    }();
    // The digits of a value below 10^8, two at a time from the end: line
    // numbers and counters, in a fraction of what the general conversion
    // costs.
    static char* small_number(char* at, std::uint32_t value) {
        const std::size_t length =
            value < 10'000
                ? (value < 100 ? (value < 10 ? 1 : 2) : (value < 1'000 ? 3 : 4))
                : (value < 1'000'000 ? (value < 100'000 ? 5 : 6) : (value < 10'000'000 ? 7 : 8));
        char* const end = at + length;
        char* digit = end;
        while (value >= 100) {
            digit -= 2;
            std::memcpy(digit, decimal_pairs.data() + std::size_t{2} * (value % 100), 2);
            value /= 100;
        }
        if (value >= 10) {
            std::memcpy(digit - 2, decimal_pairs.data() + std::size_t{2} * value, 2);
        } else {
            *(digit - 1) = static_cast<char>('0' + value);
        }
        return end;
    }
    static char* any_number(char* at, std::int64_t value);
    // Bytes whose hex is short text, put in place.
    Json_writer& short_hex(const std::uint8_t* bytes, std::size_t size) {
        char* at = put(room(size * 2 + 2), '"');
        end_at(put(put_hex(at, bytes, size), '"'));
        need_comma_ = true;
        return *this;
    }
    static char* put_hex(char* at, const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            std::memcpy(at, hex_pairs.data() + 2 * std::size_t{bytes[i]}, 2);
            at += 2;
        }
        return at;
    }
    // Room for a value of at most size bytes after its comma, if one is due.
    char* room(std::size_t size) {
        if (static_cast<std::size_t>(limit_ - end_) < size + 1) {
            grow(size + 1);
        }
        char* at = end_;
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
    void end_at(char* at) { end_ = at; }
    void separate() {
        if (need_comma_) {
            put_char(',');
        }
        need_comma_ = true;
    }
    void put_char(char c) {
        if (end_ == limit_) {
            grow(1);
        }
        *end_++ = c;
    }
    void grow(std::size_t size) {
        const std::size_t used = this->size();
        target_->resize(used + std::max(size, growth));
        base_ = target_->data();
        end_ = base_ + used;
        limit_ = base_ + target_->size();
    }
    // After text appended to the sink itself.
    void appended() {
        base_ = target_->data();
        end_ = base_ + target_->size();
        limit_ = end_;
    }

    std::string own_;
    std::string* target_ = &own_;
    // The sink's storage: its text up to end_, room for more up to limit_.
    // Pointers rather than offsets, so that a value written ends with one
    // store.
    char* base_ = nullptr;
    char* end_ = nullptr;
    char* limit_ = nullptr;
    bool need_comma_ = false;
};
