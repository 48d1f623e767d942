#include "serve/json_body.hpp"

#include <algorithm>
#include <cstdint>

#include "core/common/usage_error.hpp"

namespace {

// Deep enough for any body a client means; a deeper one is refused.
constexpr std::size_t max_members = 64;

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(std::string_view what) const {
        throw Usage_error("body: " + std::string(what) + " at byte " + std::to_string(at_ + 1));
    }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }
    [[nodiscard]] char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void expect(char c, std::string_view what) {
        skip_space();
        if (peek() != c) {
            fail(what);
        }
        ++at_;
    }
    bool take(char c) {
        skip_space();
        if (peek() == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void string(Key_text& out) {
        expect('"', "a string was expected");
        for (;;) {
            if (at_ >= text_.size()) {
                fail("the string does not end");
            }
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return;
            }
            if (c < 0x20) {
                fail("a control character in a string");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++at_;
                continue;
            }
            ++at_;
            const char escaped = peek();
            ++at_;
            switch (escaped) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': unicode(out); break;
                default: --at_; fail("an unknown escape");
            }
        }
    }

    void value(Json_value& out) {
        skip_space();
        const char c = peek();
        if (c == '"') {
            out.kind = Json_value::Kind::string;
            string(out.text);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            out.kind = Json_value::Kind::number;
            number(out.text);
        } else if (word("true")) {
            out.kind = Json_value::Kind::boolean;
            out.text = "true";
        } else if (word("false")) {
            out.kind = Json_value::Kind::boolean;
            out.text = "false";
        } else if (word("null")) {
            out.kind = Json_value::Kind::null;
        } else if (c == '{' || c == '[') {
            fail("members are strings, numbers, booleans or null, not objects or arrays");
        } else {
            fail("a value was expected");
        }
    }

private:
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) == w) {
            at_ += w.size();
            return true;
        }
        return false;
    }

    unsigned hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const char c = peek();
            code <<= 4U;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail("\\u needs 4 hex digits");
            }
        }
        return code;
    }

    // \uXXXX, a surrogate pair for a character beyond the BMP, as UTF-8.
    void unicode(Key_text& out) {
        unsigned code = hex4();
        if (code >= 0xD800 && code < 0xDC00) {
            if (!word("\\u")) {
                fail("a lone surrogate");
            }
            const unsigned low = hex4();
            if (low < 0xDC00 || low >= 0xE000) {
                fail("a lone surrogate");
            }
            code = 0x10000 + ((code - 0xD800) << 10U) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
            fail("a lone surrogate");
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6U));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12U));
            out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18U));
            out += static_cast<char>(0x80 | ((code >> 12U) & 0x3FU));
            out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        }
    }

    // RFC 8259's number grammar, kept as written.
    void number(Key_text& out) {
        const std::size_t start = at_;
        const auto digits = [this] {
            const std::size_t from = at_;
            while (peek() >= '0' && peek() <= '9') {
                ++at_;
            }
            return at_ - from;
        };
        if (peek() == '-') {
            ++at_;
        }
        if (peek() == '0') {
            ++at_;
        } else if (digits() == 0) {
            fail("a number was expected");
        }
        if (peek() == '.') {
            ++at_;
            if (digits() == 0) {
                fail("a digit was expected");
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') {
                ++at_;
            }
            if (digits() == 0) {
                fail("a digit was expected");
            }
        }
        out.assign(text_.data() + start, at_ - start);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// A member's name as a message may show it: the names clients mean are
// short words; anything else is not quoted at all.
std::string shown_name(std::string_view name) {
    const bool plain =
        !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    if (!plain) {
        return "(a name that is no option)";
    }
    std::string shown(1, '"');
    shown.append(name);
    shown += '"';
    return shown;
}

}  // namespace

Json_body Json_body::parse(std::string_view body) {
    Parser parser(body);
    Json_body out;
    parser.expect('{', "a JSON object was expected");
    if (!parser.take('}')) {
        do {
            Key_text name;
            parser.string(name);
            parser.expect(':', "':' was expected");
            Json_value value;
            parser.value(value);
            const std::string plain_name(name.begin(), name.end());
            if (out.members_.count(plain_name) != 0) {
                parser.fail("member " + shown_name(plain_name) + " given twice");
            }
            if (out.members_.size() == max_members) {
                parser.fail("too many members");
            }
            out.members_.emplace(plain_name, std::move(value));
        } while (parser.take(','));
        parser.expect('}', "',' or '}' was expected");
    }
    parser.skip_space();
    if (!parser.at_end()) {
        parser.fail("text after the object");
    }
    return out;
}

const Json_value* Json_body::find(const std::string& name) const {
    asked_[name] = true;
    const auto found = members_.find(name);
    if (found == members_.end() || found->second.kind == Json_value::Kind::null) {
        return nullptr;
    }
    return &found->second;
}

std::optional<std::string> Json_body::text(const std::string& name) const {
    const Json_value* value = find(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind == Json_value::Kind::boolean) {
        throw Usage_error(name + ": a string was expected, not a boolean");
    }
    return std::string(value->text.data(), value->text.size());
}

std::optional<Key_text> Json_body::key(const std::string& name) const {
    const Json_value* value = find(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind != Json_value::Kind::string) {
        throw Usage_error(name + ": a string of hex digits was expected");
    }
    return value->text;
}

bool Json_body::flag(const std::string& name) const {
    const Json_value* value = find(name);
    if (value == nullptr) {
        return false;
    }
    if (value->kind != Json_value::Kind::boolean) {
        throw Usage_error(name + ": true or false was expected");
    }
    return value->text == "true";
}

void Json_body::refuse_unknown() const {
    for (const auto& [name, value] : members_) {
        if (asked_.count(name) == 0) {
            throw Usage_error("body: unknown member " + shown_name(name));
        }
    }
}
