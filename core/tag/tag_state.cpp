/*
 * Keeps a software tag's whole state as lines of text in one file, and makes, loads, saves and
 * locks that state. A load reads the file into memory that is wiped, cuts it into lines, and hands
 * each to the reader its first word names, which checks the fields and writes them into the
 * Tag_state; state_text is the reverse, so the two must change together. A save goes to a
 * temporary file that is synced and then renamed over the state. state_file_of comes first, since
 * the lock and the save work on the resolved path, and saves belong inside the life of a
 * Tag_state_lock.
 */
#include "core/tag/tag_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/random_bytes.hpp"
#include "core/common/usage_error.hpp"

namespace {

// Version 2 adds the configuration and failed-authentication lines; a
// version 1 state loads with their factory values.
constexpr const char* state_header = "ntag424-state 2";
// Still accepted by load_tag, but state_text writes the version 2 header, so such a file becomes
// version 2 at its next save.
constexpr const char* state_header_1 = "ntag424-state 1";

// The size given here is binding later: read_file_line refuses data of any other length, so file 2
// must come with exactly 256 bytes, or 512 hex digits.
Tag_file factory_file(std::uint8_t number, std::uint16_t iso_id, std::size_t size,
                      std::uint8_t comm_mode, std::uint8_t access0, std::uint8_t access1) {
    Tag_file file;
    file.number = number;
    file.iso_id = iso_id;
    file.data.assign(size, 0x00);
    file.settings.sdm = false;
    file.settings.comm_mode = comm_mode;
    file.settings.access[0] = access0;
    file.settings.access[1] = access1;
    return file;
}

// The capability container of a Type 4 tag with the NDEF file E104 (256
// bytes, read and written freely) and the proprietary file E105.
constexpr std::array<std::uint8_t, 24> capability_container{
    0x00, 0x17, 0x20, 0x01, 0x00, 0x00, 0xFF, 0x04, 0x06, 0xE1, 0x04, 0x01,
    0x00, 0x00, 0x00, 0x05, 0x06, 0xE1, 0x05, 0x00, 0x80, 0x82, 0x83, 0x00};

std::string hex_of(crypto::Byte_view bytes) {
    return upper_hex(bytes);
}

// A tag's state is some 1.3 kB: a file many times larger is not one, and is
// not read whole to find out.
constexpr std::size_t max_state_size = 65536;
// A save's own file: the state's name, this, then random digits.
constexpr std::string_view temporary_infix = ".tmp-";
// Must be even, as make_temporary draws half as many random bytes: 6 bytes give 12 digits.
// remove_left_temporaries matches this exact length, so after a change it would no longer
// recognise leftovers of the old length.
constexpr std::size_t temporary_digits = 12;

[[noreturn]] void bad_state(const std::string& path, std::size_t line, const std::string& why) {
    throw Usage_error(SDM_INPUT(state) ": " + printable_text(path) + " line " +
                      std::to_string(line) + ": " + why);
}

// The error number is a parameter, not read from errno here, so that a caller can keep it across
// cleanup calls that may change errno.
[[noreturn]] void cannot(const char* what, const std::string& path, int error) {
    throw Usage_error(SDM_INPUT(state) ": cannot " + std::string(what) + " " +
                      printable_text(path) + ": " + std::strerror(error));
}

[[noreturn]] void not_regular(const std::string& path) {
    throw Usage_error(SDM_INPUT(state) ": " + printable_text(path) + ": not a regular file");
}

// A file descriptor, closed when it goes.
class Descriptor {
public:
    // Takes the result of open as it is, -1 included; the destructor then closes nothing, and the
    // caller still has to test get().
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Neither copied nor moved: two owners of one number would close it twice, and the second
    // close could hit a descriptor opened since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it from now on; the -1 left behind keeps
    // the destructor from doing so.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// At most max_state_size + 1 bytes of the file, whatever it says of its
// size. A device, a pipe or a folder is refused before a byte is read; the
// open does not wait for a pipe's writer.
crypto::Secret_bytes read_state_file(const std::string& path) {
    // Looked at by name first because merely opening a device can have effects. A failing stat is
    // let pass here: the open below then fails too and reports the reason.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        not_regular(path);
    }
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        cannot("read", path, errno);
    }
    // Asked again of the open descriptor, since the name may have come to mean another file
    // between stat and open.
    if (!S_ISREG(info.st_mode)) {
        not_regular(path);
    }
    if (info.st_size > static_cast<off_t>(max_state_size)) {
        bad_state(path, 1,
                  "larger than a tag's state (" + std::to_string(info.st_size) + " bytes)");
    }
    // One byte over the limit, so that a file that grew after fstat shows itself: filling all
    // 65537 bytes means too large, while 65536 or fewer is the whole file.
    crypto::Secret_bytes bytes(max_state_size + 1);
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno != EINTR) {
            cannot("read", path, errno);
        }
        if (got == 0) {
            break;
        }
        // A read broken off by a signal (EINTR) adds nothing and is tried again.
        size += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (size > max_state_size) {
        bad_state(path, 1, "larger than a tag's state (more than 65536 bytes)");
    }
    bytes.resize(size);
    return bytes;
}

// What a line of the state is: its first word and, for a key or a file,
// its number.
struct Line_kind {
    // A view, so it has to point at text that outlives the Line_kind. The kinds made here use
    // string literals, not the word cut from the line, which goes when load_tag's buffer does.
    std::string_view word;
    unsigned number = 0;
    bool numbered = false;

    // Compares all three members, so a key 2 line where key 1 belongs is told apart, not just a
    // key line where a file line belongs.
    bool operator==(const Line_kind&) const = default;
    [[nodiscard]] std::string name() const {
        std::string text(word);
        if (numbered) {
            text += ' ';
            text += std::to_string(number);
        }
        return text;
    }
};

// The lines after the header, in the order save_tag writes them.
constexpr std::array<Line_kind, 12> state_lines{{{"uid"},
                                                 {"key", 0, true},
                                                 {"key", 1, true},
                                                 {"key", 2, true},
                                                 {"key", 3, true},
                                                 {"key", 4, true},
                                                 {"file", 1, true},
                                                 {"file", 2, true},
                                                 {"file", 3, true},
                                                 {"originality"},
                                                 {"configuration"},
                                                 {"authentication-failures"}}};
// A version 1 state ends at its originality line.
constexpr std::size_t state_lines_1 = 10;

using Words = std::vector<std::string_view>;

// Runs of spaces count as one, and spaces at either end are dropped, so an empty or blank line
// gives no words. The words are views into the line and hold no copy of a key.
Words words_of(std::string_view line) {
    Words words;
    for (std::size_t at = line.find_first_not_of(' '); at != std::string_view::npos;
         at = line.find_first_not_of(' ', at)) {
        // For the last word find returns npos, which min turns into the line's size; the next
        // search then starts at the end, finds nothing and ends the loop.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Line n, starting at at, with its end of line; at moves past it.
std::string_view whole_line(const std::string& path, std::size_t n, std::string_view text,
                            std::size_t& at, const std::string& expected) {
    // At the very end of the text the line is missing; further on, text without a newline is a
    // line cut short. Even the last line needs its newline, so a file that lost its tail is
    // refused and not read as a shorter value.
    if (at == text.size()) {
        bad_state(path, n, "missing: the state ends before its " + expected + " line");
    }
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
        bad_state(path, n, "cut short: no end of line");
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

// Decimal, and the whole text must be used up: "12x", "+1" and a number too large for the type are
// all refused. The type of the variable passed in thus sets the upper limit.
template <typename Number>
bool number_in(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Wiped when freed: it may be a key.
crypto::Secret_bytes hex_field(const std::string& path, std::size_t line, std::string_view text,
                               std::size_t size) {
    // A size of 0 accepts any length, for callers that check the length themselves or pass the
    // bytes to a parser. The message gives the expected size but not the text, which may be a key.
    Hex_decoded decoded = hex_decode(text);
    if (decoded.error || (size != 0 && decoded.bytes.size() != size)) {
        bad_state(path, line,
                  "not " + (size != 0 ? std::to_string(size) + " bytes of " : "") + "hex");
    }
    return std::move(decoded.bytes);
}

// The size is fixed by hex_field before the copy, so the copy fills the UID exactly and cannot run
// past it.
void read_uid_line(const std::string& path, std::size_t n, const Words& words, Tag_state& state) {
    if (words.size() != 2) {
        bad_state(path, n, "a uid line is: uid HEX");
    }
    const auto bytes = hex_field(path, n, words[1], state.uid.size());
    std::copy(bytes.begin(), bytes.end(), state.uid.begin());
}

// Returns the key number so that load_tag can check it against the line expected there. The limit
// of 4 also keeps the index into keys and versions in range.
unsigned read_key_line(const std::string& path, std::size_t n, const Words& words,
                       Tag_state& state) {
    unsigned number = 0;
    if (words.size() != 4 || !number_in(words[1], number) || number > 4) {
        bad_state(path, n, "a key line is: key N HEX VERSION");
    }
    const auto bytes = hex_field(path, n, words[2], 16);
    std::copy(bytes.begin(), bytes.end(), state.keys[number].data());
    // Taking element 0 is sound because hex_field has refused anything but exactly one byte.
    state.versions[number] = hex_field(path, n, words[3], 1)[0];
    return number;
}

// Relies on factory_files having run on the state: the data's length is compared with the size the
// file already has, and the file's number and ISO ID stay as set there, since the line carries no
// ISO ID.
unsigned read_file_line(const std::string& path, std::size_t n, const Words& words,
                        Tag_state& state) {
    unsigned number = 0;
    std::uint32_t counter = 0;
    if (words.size() != 5 || !number_in(words[1], number) || number < 1 || number > 3 ||
        !number_in(words[3], counter)) {
        bad_state(path, n, "a file line is: file N SETTINGS COUNTER DATA");
    }
    // Files are numbered from 1 but stored from 0, so file 3 is at index 2; the range check above
    // must come first.
    Tag_file& file = state.files[number - 1];
    // The settings are kept in the form ChangeFileSettings takes them. The parser knows nothing of
    // the state file, so its error is caught and thrown again with the path and line.
    try {
        const crypto::Secret_bytes bytes = hex_field(path, n, words[2], 0);
        file.settings =
            parse_change_file_settings("settings", {bytes.begin(), bytes.end()}).settings;
    } catch (const Usage_error& error) {
        bad_state(path, n, error.what());
    }
    file.sdm_counter = counter;
    const crypto::Secret_bytes bytes = hex_field(path, n, words[4], 0);
    if (bytes.size() != file.data.size()) {
        bad_state(path, n,
                  "file " + std::to_string(number) + " holds " + std::to_string(file.data.size()) +
                      " bytes");
    }
    file.data.assign(bytes.begin(), bytes.end());
    return number;
}

// The tag's UID signed with its originality key, once.
void sign_originality(Tag_state& state) {
    // A result other than 0 is a failure. The signature covers the UID, so both the UID and the
    // private key must be in the state before this is called.
    if (crypto::originality_sign(state.originality_private, state.uid, nullptr, tag_random,
                                 state.originality_signature)) {
        throw Usage_error("the tag's originality key is no key of secp224r1");
    }
}

// A state written before the tag kept its signature has none: signed on
// load, and kept from the next save on.
void read_originality_line(const std::string& path, std::size_t n, const Words& words,
                           Tag_state& state) {
    // Three words are the older form without a signature, four the present one.
    if (words.size() != 3 && words.size() != 4) {
        bad_state(path, n, "an originality line is: originality PRIVATE PUBLIC SIGNATURE");
    }
    const auto d = hex_field(path, n, words[1], crypto::originality_private_size);
    std::copy(d.begin(), d.end(), state.originality_private.data());
    const auto q = hex_field(path, n, words[2], crypto::originality_key_size);
    std::copy(q.begin(), q.end(), state.originality_public.begin());
    if (words.size() == 4) {
        const auto signature = hex_field(path, n, words[3], crypto::originality_signature_size);
        std::copy(signature.begin(), signature.end(), state.originality_signature.begin());
    } else {
        // Signing here needs the UID already read. It is, because load_tag checks the order line
        // by line and the uid line comes first.
        try {
            sign_originality(state);
        } catch (const Usage_error& error) {
            bad_state(path, n, error.what());
        }
    }
}

// Base 16 in either case, without a 0x prefix. Like number_in it refuses leftover characters, but
// not a short text, so callers check the number of digits themselves.
template <typename Number>
bool hex_number_in(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 16);
    return error == std::errc() && end == text.data() + text.size();
}

void read_configuration_line(const std::string& path, std::size_t n, const Words& words,
                             Tag_state& state) {
    // For example "configuration 1 0102 0A" sets random_id, sm_config to 0x0102 and hw_option to
    // 0x0A, and leaves lrp false; a fifth word "lrp" sets it, and any other fifth word is refused.
    Picc_configuration& c = state.configuration;
    unsigned random_id = 0;
    // The mode is written only for a tag switched to LRP: AES tags' lines
    // stay as they were.
    const bool lrp = words.size() == 5 && words[4] == "lrp";
    if ((words.size() != 4 && !lrp) || !number_in(words[1], random_id) || random_id > 1 ||
        words[2].size() != 4 || !hex_number_in(words[2], c.sm_config) || words[3].size() != 2 ||
        !hex_number_in(words[3], c.hw_option)) {
        bad_state(path, n,
                  "a configuration line is: configuration RANDOM-ID SMCONFIG HW-OPTION, and lrp "
                  "for a tag in LRP mode");
    }
    c.random_id = random_id == 1;
    c.lrp = lrp;
}

// The nine words are the field's name, on or off, the limit, the decrement and five counts, so the
// counts start at words[4]. A limit of 0 is refused.
void read_failures_line(const std::string& path, std::size_t n, const Words& words,
                        Tag_state& state) {
    Picc_configuration& c = state.configuration;
    // Read as a number and limited to 0 or 1, because from_chars has no form for bool.
    unsigned on = 0;
    // The word count is tested first: the && stops there on a short line, before any word is
    // indexed.
    bool numbers = words.size() == 9 && number_in(words[1], on) && on <= 1 &&
                   number_in(words[2], c.failed_ctr_limit) && c.failed_ctr_limit > 0 &&
                   number_in(words[3], c.failed_ctr_decrement);
    for (std::size_t key = 0; numbers && key < state.failed_authentications.size(); ++key) {
        numbers = number_in(words[4 + key], state.failed_authentications[key]);
    }
    if (!numbers) {
        bad_state(path, n,
                  "an authentication-failures line is: authentication-failures ON LIMIT "
                  "DECREMENT and the count of each key");
    }
    c.failed_ctr_on = on == 1;
}

// The line read into state by its first word; what kind it was.
Line_kind read_state_line(const std::string& path, std::size_t n, std::string_view line,
                          Tag_state& state) {
    // Dispatches on the word found, not on the one expected, so that a misplaced but well-formed
    // line can be reported by its own name. An empty line has no words and falls through to the
    // error at the end.
    const Words words = words_of(line);
    const std::string_view word = words.empty() ? std::string_view() : words[0];
    if (word == "uid") {
        read_uid_line(path, n, words, state);
        return {"uid"};
    }
    if (word == "key") {
        return {"key", read_key_line(path, n, words, state), true};
    }
    if (word == "file") {
        return {"file", read_file_line(path, n, words, state), true};
    }
    if (word == "originality") {
        read_originality_line(path, n, words, state);
        return {"originality"};
    }
    if (word == "configuration") {
        read_configuration_line(path, n, words, state);
        return {"configuration"};
    }
    if (word == "authentication-failures") {
        read_failures_line(path, n, words, state);
        return {"authentication-failures"};
    }
    bad_state(path, n,
              word.empty() ? std::string("empty")
                           : "no such field: " + printable_text(word.substr(0, 32)));
}

// The three files as they leave the factory. Access rights RW<<4 | Change,
// then Read<<4 | Write (DS Table 8).
void factory_files(Tag_state& state) {
    // In file 3, 0x30 and 0x23 give RW key 3, Change key 0, Read key 2 and Write key 3, and its
    // mode 3 is Full. E in place of a key number means free access, as for reading and writing
    // file 2.
    state.files = {factory_file(1, 0xE103, 32, 0, 0x00, 0xE0),
                   factory_file(2, 0xE104, 256, 0, 0xE0, 0xEE),
                   factory_file(3, 0xE105, 128, 3, 0x30, 0x23)};
    // The container's 24 bytes go at the front of file 1's 32; the last 8 stay zero.
    std::copy(capability_container.begin(), capability_container.end(),
              state.files[0].data.begin());
}

}  // namespace

// The pointer leads into this state's own files, so changes through it are changes to the state;
// null when no file has the number.
Tag_file* Tag_state::file_numbered(std::uint8_t number) {
    const auto found = std::find_if(files.begin(), files.end(),
                                    [number](const Tag_file& f) { return f.number == number; });
    return found != files.end() ? &*found : nullptr;
}

Tag_file* Tag_state::file_with_iso_id(std::uint16_t iso_id) {
    const auto found = std::find_if(files.begin(), files.end(),
                                    [iso_id](const Tag_file& f) { return f.iso_id == iso_id; });
    return found != files.end() ? &*found : nullptr;
}

// In the shape the originality functions call for random bytes; the context they pass along is not
// needed.
void tag_random(void* /*context*/, std::size_t length, std::uint8_t* out) {
    random_bytes(std::span<std::uint8_t>(out, length));
}

// Sets every part that a save writes, so the state passed in may hold anything before. The
// signature comes last because it needs both the UID and the new private key.
void factory_tag(const std::optional<crypto::Uid>& uid, Tag_state& state) {
    if (uid) {
        state.uid = *uid;
    } else {
        random_bytes(state.uid);
        state.uid[0] = 0x04;  // NXP's manufacturer code
    }
    for (auto& key : state.keys) {
        std::fill(key.data(), key.data() + key.size(), 0);
    }
    state.versions.fill(0);
    state.failed_authentications.fill(0);
    state.configuration = Picc_configuration{};
    factory_files(state);
    crypto::originality_generate(nullptr, tag_random, state.originality_private,
                                 state.originality_public);
    sign_originality(state);
}

// Throws Usage_error on anything unexpected. By then the lines before the bad one are already in
// state, so after a throw the caller must not go on using it.
void load_tag(const std::string& path, Tag_state& state) {
    const crypto::Secret_bytes bytes = read_state_file(path);
    // The lines and words below are all views into bytes, which therefore has to live until the
    // last line is read.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.empty()) {
        bad_state(path, 1, "empty");
    }
    // The failure counts and configuration are reset as well, as a version 1 file has no lines for
    // them. The UID, keys and versions need no reset: both versions must have those lines.
    factory_files(state);  // the files' shapes, then what the file says
    state.failed_authentications.fill(0);
    state.configuration = Picc_configuration{};
    std::size_t at = 0;
    const std::string_view header = whole_line(path, 1, text, at, "header");
    if (header != state_header && header != state_header_1) {
        bad_state(path, 1, "not a tag's state (it starts \"" + std::string(state_header) + "\")");
    }
    const std::size_t lines = header == state_header ? state_lines.size() : state_lines_1;
    std::size_t n = 1;
    for (const Line_kind& expected : std::span(state_lines).first(lines)) {
        ++n;
        const std::string_view line = whole_line(path, n, text, at, expected.name());
        const Line_kind found = read_state_line(path, n, line, state);
        // Each line must be the very one expected at its place, which rules out missing, repeated
        // and swapped lines in one test.
        if (found != expected) {
            bad_state(path, n,
                      "a " + found.name() + " line where the " + expected.name() + " line belongs");
        }
    }
    // Nothing may follow the last line, not even an empty one.
    if (at != text.size()) {
        bad_state(path, n + 1, "more than a tag's state, which ends at line " + std::to_string(n));
    }
}

namespace {

// Writes the lines in the order of state_lines, single spaces between fields, which is what
// load_tag demands. The result holds the keys in hex, so the caller has to wipe it.
std::string state_text(const Tag_state& state) {
    std::string text = std::string(state_header) + "\nuid " + hex_of(state.uid) + "\n";
    for (std::size_t i = 0; i < state.keys.size(); ++i) {
        text += "key " + std::to_string(i) + " ";
        // Appended in place, here and for the private key below, because hex_of would put the key
        // in a temporary string of its own.
        append_upper_hex(text, state.keys[i]);
        text += ' ';
        text += hex_of(crypto::Byte_view(&state.versions[i], 1));
        text += '\n';
    }
    for (const Tag_file& file : state.files) {
        text += "file " + std::to_string(file.number) + " " +
                hex_of(change_file_settings_data(file.settings)) + " " +
                std::to_string(file.sdm_counter) + " " + hex_of(file.data) + "\n";
    }
    text += "originality ";
    append_upper_hex(text, state.originality_private);
    text += ' ';
    text += hex_of(state.originality_public);
    text += ' ';
    text += hex_of(state.originality_signature);
    const Picc_configuration& c = state.configuration;
    // High byte first, so 0x0102 is written as 0102 and reads back as the same number.
    const std::array<std::uint8_t, 2> sm_config{static_cast<std::uint8_t>(c.sm_config >> 8),
                                                static_cast<std::uint8_t>(c.sm_config)};
    text += "\nconfiguration ";
    text += c.random_id ? "1 " : "0 ";
    text += hex_of(sm_config);
    text += ' ';
    text += hex_of(crypto::Byte_view(&c.hw_option, 1));
    if (c.lrp) {
        text += " lrp";
    }
    text += "\nauthentication-failures ";
    text += c.failed_ctr_on ? "1 " : "0 ";
    text += std::to_string(c.failed_ctr_limit);
    text += ' ';
    text += std::to_string(c.failed_ctr_decrement);
    for (const std::uint16_t count : state.failed_authentications) {
        text += ' ';
        text += std::to_string(count);
    }
    text += '\n';
    return text;
}

// "a/b" gives "a" and "b" gives "."; for "/b" the slash is at 0, and max keeps one character so
// that the result is "/" and not an empty name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
                                      : path.substr(0, std::max<std::size_t>(slash, 1));
}

std::string name_in_folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file beside path made for this save, its name in name: O_EXCL makes a
// new file or fails, so nothing planted at a name, a symlink included, is
// ever opened. -1 with errno when none could be made.
int make_temporary(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::array<std::uint8_t, temporary_digits / 2> digits{};
        random_bytes(digits);
        name = path + std::string(temporary_infix) + hex_encode(digits);
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another draw; any other error would come again, and
        // is returned with errno as open left it.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Owner only whatever the umask, written whole, and on the disk.
bool write_synced(int fd, std::string_view text) {
    // Changed through the descriptor, so it applies to the file just made whatever its name leads
    // to by now.
    if (::fchmod(fd, 0600) != 0) {
        return false;
    }
    while (!text.empty()) {
        // write may take only part of the text; what it took is cut off the front and the rest
        // goes round again, as does all of it after EINTR.
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno != EINTR) {
            return false;
        }
        text.remove_prefix(written > 0 ? static_cast<std::size_t>(written) : 0);
    }
    // Synced before the caller renames it: otherwise a power cut could leave the state's name on a
    // file whose contents never reached the disk.
    return ::fsync(fd) == 0;
}

// The rename lasts once the folder is synced. A folder that cannot be
// opened for reading (write and search rights only) cannot be synced.
void sync_folder(const std::string& path) {
    const Descriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // EINVAL means that the file system has no sync for folders, which is no failure of the save.
    if (folder.get() >= 0 && ::fsync(folder.get()) != 0 && errno != EINVAL) {
        cannot("write", path, errno);
    }
}

// What a save killed midway left beside path: its own files, named as
// make_temporary names them, which no other tag writes while this one holds
// the lock.
void remove_left_temporaries(const std::string& path) {
    const std::string prefix = name_in_folder(path) + std::string(temporary_infix);
    DIR* folder = ::opendir(folder_of(path).c_str());
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        // substr throws when its start lies past the end, so names shorter than the prefix are cut
        // at their own length and give no digits.
        const std::string_view digits = name.substr(std::min(prefix.size(), name.size()));
        // Prefix, exact length and lower-case hex digits must all fit, so that a user's own file
        // such as "tag.tmp-old" beside a state "tag" is left alone.
        if (name.starts_with(prefix) && digits.size() == temporary_digits &&
            digits.find_first_not_of(hex_digits_lower) == std::string_view::npos) {
            static_cast<void>(::unlinkat(::dirfd(folder), entry->d_name, 0));
        }
    }
    static_cast<void>(::closedir(folder));
}

// 0 once this process holds the lock on fd, else the process that holds
// it (-1 when that cannot be told).
pid_t take_lock(int fd, const std::string& lock_path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Set up afresh on each attempt, as F_GETLK overwrites it. Start and length stay 0, which
        // locks the whole file.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK does not wait: a lock held elsewhere comes back at once as EACCES or EAGAIN, and
        // any other error is a real failure.
        if (::fcntl(fd, F_SETLK, &lock) == 0) {
            return 0;
        }
        if (errno != EACCES && errno != EAGAIN) {
            cannot("lock", lock_path, errno);
        }
        if (::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
            // A process ID that is not positive becomes -1, since 0 would tell the caller that the
            // lock was taken.
            return lock.l_pid > 0 ? lock.l_pid : -1;
        }
        // Let go of in between: taken again.
    }
    return -1;
}

}  // namespace

// Whoever reads path meanwhile sees the old state or the new one, each whole, as rename swaps them
// in one step. The path should be the one state_file_of returned: a rename onto a symlink would
// replace the link and not the file it names.
void save_tag(const std::string& path, const Tag_state& state) {
    std::string text = state_text(state);
    std::string temporary;
    const int fd = make_temporary(path, temporary);
    if (fd < 0) {
        // Kept before the wipe, and the wipe done before cannot throws, as nothing after the throw
        // would run.
        const int error = errno;
        base::wipe(text.data(), text.size());
        cannot("write", path, error);
    }
    bool saved = write_synced(fd, text);
    // Taken at once, because the close below may change errno; it means something only when saved
    // is false.
    int error = errno;
    base::wipe(text.data(), text.size());
    // close can be the first to report a failed write, so its error counts too, unless an earlier
    // one is already being kept.
    if (::close(fd) != 0 && saved) {
        saved = false;
        error = errno;
    }
    if (saved && ::rename(temporary.c_str(), path.c_str()) != 0) {
        saved = false;
        error = errno;
    }
    // On any failure the temporary file is removed, and the state at path is still the one from
    // before.
    if (!saved) {
        ::unlink(temporary.c_str());
        cannot("write", path, error);
    }
    // The new state is already in place here, so an error from this call means only that it may
    // not outlast a power cut.
    sync_folder(path);
}

// Empty when nothing is at path, which open_tag_state takes as leave to make a new tag. Any other
// failure throws, so that a file that cannot be looked at is not taken for an absent one.
std::string state_file_of(const std::string& path) {
    struct stat info {};
    // lstat sees the link itself. A symlink to nothing thus counts as present and fails at
    // realpath below, where stat would report ENOENT and have it taken for no tag at all.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        cannot("read", path, errno);
    }
    if (!S_ISLNK(info.st_mode)) {
        return path;
    }
    // realpath allocates its result with malloc when given no buffer, hence free as the deleter.
    const std::unique_ptr<char, decltype(&std::free)> file(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!file) {
        cannot("read", path, errno);
    }
    return file.get();
}

Tag_state_lock::Tag_state_lock(const std::string& path, const std::string& named) {
    // The lock is on a file of its own, because each save puts a new file at path: a lock on the
    // state itself would stay with the replaced one. Such locks belong to the process and go when
    // it closes any descriptor of the file, so nothing else in the process may open the lock file
    // meanwhile.
    const std::string lock_path = path + ".lock";
    const int fd = ::open(lock_path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        cannot("lock", lock_path, errno);
    }
    // Owns the descriptor while the checks below may throw: the destructor of Tag_state_lock does
    // not run for an object whose constructor failed.
    Descriptor lock(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        not_regular(lock_path);
    }
    const pid_t holder = take_lock(fd, lock_path);
    if (holder != 0) {
        throw Usage_error(SDM_INPUT(state) ": " + printable_text(named) + " is in use by " +
                          (holder > 0 ? "the tag of process " + std::to_string(holder)
                                      : std::string("another tag")) +
                          "; two tags on one state would hand out its counters twice");
    }
    // Only with the lock held, since before that a temporary file could belong to a save still
    // going on in the tag that holds it.
    remove_left_temporaries(path);
    fd_ = fd;
    static_cast<void>(lock.release());
}

Tag_state_lock::~Tag_state_lock() {
    ::close(fd_);  // and the lock with it
}
