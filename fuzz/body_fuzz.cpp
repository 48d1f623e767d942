// serve's bench API against hostile bodies: the first byte picks the call,
// the rest is its body.
//   - a call never throws and always answers one JSON object, with 200 for a
//     call it made and 400 with an error otherwise;
//   - a body the program's own JSON writer makes, one member holding the
//     input's text, parses back into that text (for text that is valid
//     UTF-8: the writer replaces what is not).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/utf8.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "fuzz/fuzz_check.hpp"
#include "serve/api.hpp"
#include "serve/json_body.hpp"

namespace {

bool well_formed(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = decode_utf8(text, at);
        if (!c) {
            return false;
        }
        at += c->length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::array<std::string_view, 9> calls{"verify",    "explain",  "decode",
                                                           "make",      "derive",   "nothing",
                                                           "configure", "settings", "originality"};
    const std::string_view call = calls[data[0] % calls.size()];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Api_answer answer = api_call(call, body);
    require(answer.http_status == 200 || answer.http_status == 400 ||
                (call == "nothing" && answer.http_status == 404),
            "a call answers 200, 400, or 404 for no such call");
    require(!answer.json.empty() && answer.json.front() == '{' && answer.json.back() == '}',
            "every answer is one JSON object");
    require(answer.json.find('\n') == std::string::npos, "an answer is one line");

    const std::string quoted = json_quote(body);
    const std::string made = "{\"url\":" + quoted + "}";
    try {
        const Json_body parsed = Json_body::parse(made);
        const std::optional<std::string> text = parsed.text("url");
        require(text.has_value(), "the member written is read back");
        if (well_formed(body)) {
            require(*text == body, "well-formed text written is the text read back");
        }
    } catch (const Usage_error&) {
        require(false, "a body the JSON writer made parses");
    }
    return 0;
}
