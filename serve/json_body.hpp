#pragma once

// The body of an API request: one flat JSON object (RFC 8259) whose members
// are strings, numbers, booleans or null, as the command line's options are.
// Its texts may hold keys, so they live in memory that is cleared when freed.
// Nesting, a repeated member, or anything after the object is refused.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/keys/key_source.hpp"

struct Json_value {
    enum class Kind { string, number, boolean, null };
    Kind kind = Kind::null;
    Key_text text;  // a string's text, a number as written, or true/false
};

class Json_body {
public:
    // Throws Usage_error naming the byte where the body stops being JSON.
    static Json_body parse(std::string_view body);

    // A member that must be a string (a number is taken as its text, since
    // options such as counter may be written either way), or nothing when
    // absent or null.
    [[nodiscard]] std::optional<std::string> text(const std::string& name) const;
    [[nodiscard]] std::optional<Key_text> key(const std::string& name) const;
    // A member that must be true, false or absent.
    [[nodiscard]] bool flag(const std::string& name) const;
    // Throws Usage_error naming a member no caller asked for; each call to
    // text, key or flag marks its name as known.
    void refuse_unknown() const;

private:
    const Json_value* find(const std::string& name) const;

    std::map<std::string, Json_value, std::less<>> members_;
    mutable std::map<std::string, bool, std::less<>> asked_;
};
