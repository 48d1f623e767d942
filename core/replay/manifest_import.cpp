/*
 * Brings the read counters in a station's manifest, one JSON object to a line, into the replay
 * state. The file is read byte by byte into lines; a small scanner takes three members from each
 * and reads past the rest, and a counter is stored only when it is higher than the one held for
 * that tag. A line cut off at its end is counted and skipped, while other lines that do not fit
 * stop the import with a usage error. The state is committed once, after the last line, and the
 * tally becomes the text returned.
 */
#include "core/replay/manifest_import.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/common/inputs.hpp"
#include "core/common/line_reader.hpp"
#include "core/common/usage_error.hpp"
#include "core/replay/replay_state.hpp"

namespace {

constexpr std::size_t longest_line = std::size_t{64} * 1024;  // a station's are under 2 KiB
constexpr int deepest = 8;

// Thrown by the scanner at the first byte that does not fit, and caught in import_line, so it does
// not leave this code.
struct Not_json {};

// The members of a station's line that the import takes; the others are
// read past, however they nest (to a bound).
struct Manifest_entry {
    // Stays empty when the member is missing or null; import_line treats both alike.
    std::optional<std::string> uid;
    std::string result;
    std::optional<std::uint32_t> counter;
};

// A one-pass scanner over a single line, which must outlive it. Each step either moves at_ past
// what it has taken or throws Not_json.
class Scan {
public:
    explicit Scan(std::string_view text) : text_(text) {}

    Manifest_entry entry() {
        Manifest_entry entry;
        expect('{');
        if (!take('}')) {
            do {
                const std::string name = string();
                expect(':');
                member(name, entry);
            } while (take(','));
            expect('}');
        }
        space();
        // Anything after the closing brace, such as a second object on the line, makes the whole
        // line unfit.
        if (at_ != text_.size()) {
            throw Not_json{};
        }
        return entry;
    }

private:
    // Takes the value after a name's colon. A null uid or counter goes to value like an unknown
    // member, but a null result is refused, since string wants a quote.
    void member(const std::string& name, Manifest_entry& entry) {
        space();
        const bool null = text_.substr(at_, 4) == "null";
        if (name == "uid" && !null) {
            entry.uid = string();
        } else if (name == "result") {
            entry.result = string();
        } else if (name == "counter" && !null) {
            space();
            const std::size_t begin = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            // Eight digits at most, so 99999999 is the highest value and neither stoul nor the
            // cast can overflow. A sign gives no digits and is refused here; in 12.5 the point is
            // left over and fails at the next comma or brace.
            if (at_ == begin || at_ - begin > 8) {
                throw Not_json{};
            }
            entry.counter = static_cast<std::uint32_t>(
                std::stoul(std::string(text_.substr(begin, at_ - begin))));
        } else {
            value(0);
        }
    }

    // Reads past one value of any kind and keeps nothing. A member's own value has depth 0, so
    // depth 8 is still read and depth 9 throws, which bounds the recursion.
    void value(int depth) {
        space();
        if (depth > deepest || at_ >= text_.size()) {
            throw Not_json{};
        }
        const char c = text_[at_];
        if (c == '"') {
            string();
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            // An empty object or array ends here, because the loop below wants at least one
            // element. A comma before the closing bracket throws for the same reason.
            if (take(close)) {
                return;
            }
            do {
                if (c == '{') {
                    string();
                    expect(':');
                }
                value(depth + 1);
            } while (take(','));
            expect(close);
        } else {
            const std::size_t begin = at_;
            while (at_ < text_.size() &&
                   std::strchr("0123456789+-.eEtruefalsn", text_[at_]) != nullptr) {
                ++at_;
            }
            const std::string_view word = text_.substr(begin, at_ - begin);
            // A word that begins with a letter must be one of JSON's three; the characters let
            // through above could also spell others, such as fast.
            if (word.empty() || (std::isalpha(static_cast<unsigned char>(word[0])) != 0 &&
                                 word != "true" && word != "false" && word != "null")) {
                throw Not_json{};
            }
        }
    }

    // A string's text; escapes are kept as written (the members taken are
    // hex and words).
    std::string string() {
        expect('"');
        std::string out;
        while (at_ < text_.size() && text_[at_] != '"') {
            // The backslash and the character after it are copied together, so an escaped quote
            // does not end the string. If the text stops after the backslash, the expect below
            // throws.
            if (text_[at_] == '\\') {
                out += text_[at_++];
                if (at_ >= text_.size()) {
                    break;
                }
            } else if (static_cast<unsigned char>(text_[at_]) < 0x20) {
                throw Not_json{};
            }
            out += text_[at_++];
        }
        expect('"');
        return out;
    }

    // A newline is not in the set, as lines are split before they get here; a carriage return is,
    // so lines ending in CRLF can be scanned.
    void space() {
        while (at_ < text_.size() && std::strchr(" \t\r", text_[at_]) != nullptr) {
            ++at_;
        }
    }
    bool take(char c) {
        space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) {
            throw Not_json{};
        }
    }

    // at_ is the next byte to read and does not pass the end of text_, which the substr calls rely
    // on.
    std::string_view text_;
    std::size_t at_ = 0;
};

// Closes the manifest on every way out, exceptions included. The file is only read, so the result
// of fclose has nothing to tell.
struct File_closer {
    void operator()(std::FILE* file) const { static_cast<void>(std::fclose(file)); }
};

// Lines marked failed and empty lines go into none of these counts.
struct Tally {
    std::size_t imported = 0;
    std::size_t kept = 0;
    std::size_t cut_off = 0;
};

// One line into the state; false when it is no station's line.
bool import_line(std::string_view line, std::uint64_t number, const std::string& label,
                 Replay_state& state, Tally& tally) {
    Manifest_entry entry;
    try {
        entry = Scan(line).entry();
    } catch (const Not_json&) {
        return false;
    }
    // Comes before the test for uid and counter, so a failed line may lack both.
    if (entry.result == "failed") {
        return true;
    }
    if ((entry.result != "provisioned" && entry.result != "unchanged") || !entry.uid ||
        !entry.counter) {
        return false;
    }
    const crypto::Uid uid =
        decode_uid(SDM_INPUT(manifest) ": line " + std::to_string(number) + ": uid", *entry.uid);
    const std::optional<Stored_counter> stored = state.find(uid);
    // An equal counter is kept too, so importing never lowers one: with 12 stored, a line with 10
    // or 12 changes nothing and one with 13 is stored.
    if (stored && stored->counter >= *entry.counter) {
        ++tally.kept;
        return true;
    }
    state.store(Stored_counter{uid, *entry.counter, label, number, std::nullopt});
    ++tally.imported;
    return true;
}

}  // namespace

std::string import_manifest(const std::string& state_path, const std::string& manifest) {
    const std::string label = file_label(manifest, 0);
    // Opened before the state, so a manifest that cannot be opened ends the call before the state
    // is touched.
    const std::unique_ptr<std::FILE, File_closer> file(std::fopen(manifest.c_str(), "rb"));
    if (!file) {
        throw Usage_error(SDM_INPUT(manifest) ": \"" + printable_text(label) +
                          "\": " + std::strerror(errno));
    }
    Replay_state state(state_path, Replay_state::Access::write);
    Tally tally;
    std::string line;
    std::uint64_t number = 0;
    bool overlong = false;
    // EOF runs through the loop body like a newline, so a last line without one is still imported.
    for (int c = 0; c != EOF;) {
        c = std::fgetc(file.get());
        if (c != '\n' && c != EOF) {
            // The line stops growing at 65536 bytes, which are still accepted; the next byte sets
            // the flag, and the rest is read without being stored.
            overlong = overlong || line.size() >= longest_line;
            if (!overlong) {
                line += static_cast<char>(c);
            }
            continue;
        }
        // A file that ends in a newline, or is empty, has no further line to number.
        if (c == EOF && line.empty() && !overlong) {
            break;
        }
        ++number;
        // An empty line is passed over, but it has been counted, so the numbers in messages match
        // the file.
        if (!overlong && !line.empty() && !import_line(line, number, label, state, tally)) {
            // A station writes whole lines: one cut off by a crash is a
            // start of one, with no end.
            if (line.rfind("{\"uid\":", 0) != 0 || line.back() == '}') {
                throw Usage_error(SDM_INPUT(manifest) ": line " + std::to_string(number) +
                                  " of \"" + printable_text(label) +
                                  "\" is no station's JSON line");
            }
            ++tally.cut_off;
        } else if (overlong) {
            throw Usage_error(SDM_INPUT(manifest) ": line " + std::to_string(number) + " is over " +
                              std::to_string(longest_line) + " bytes");
        }
        line.clear();
        overlong = false;
    }
    // fgetc gives EOF for a read error as well as for the end. Without this test, the part read
    // before the error would be committed as if it were the whole manifest.
    if (std::ferror(file.get()) != 0) {
        throw Usage_error(SDM_INPUT(manifest) ": cannot read \"" + printable_text(label) + "\"");
    }
    // Reached only when no line has thrown; an exception above leaves without a commit.
    state.commit();
    std::string text = std::to_string(tally.imported) + " tag" + (tally.imported == 1 ? "" : "s") +
                       " imported, " + std::to_string(tally.kept) +
                       " left as stored (a counter as high or higher)";
    if (tally.cut_off != 0) {
        text += ", " + std::to_string(tally.cut_off) + " line" + (tally.cut_off == 1 ? "" : "s") +
                " cut off by a crash skipped";
    }
    return text + "\n";
}
