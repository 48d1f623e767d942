/*
 * Creates a tag's state, looks up its files, and stores the state as lines of text: a header, then
 * the UID, the keys, the files and the originality key pair. Loading lays down the factory files
 * first and lets the lines overwrite them, so a file's number, ISO id and size come from the
 * factory layout and not from the text. File settings are stored in the ChangeFileSettings form,
 * through the same packing and parsing as in core/tag_settings.cpp. Saving builds the text in
 * memory, writes it to a temporary file and renames that over the old state.
 */
#include "core/tag_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "codec/hex.hpp"
#include "core/inputs.hpp"
#include "core/random_bytes.hpp"
#include "core/usage_error.hpp"

namespace {

// The first line has to equal this string in full, so changing it makes states already saved
// unreadable.
constexpr const char* state_header = "ntag424-state 1";

// SDM has to be turned off here because File_settings turns it on by default. The size given is
// also the one that read_file_line later holds the stored data to.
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

// Being noreturn, it lets callers use a value right after checking it. Line numbers count from 1.
[[noreturn]] void bad_state(const std::string& path, std::size_t line, const std::string& why) {
    throw Usage_error(SDM_INPUT(state) ": " + printable_text(path) + " line " +
                      std::to_string(line) + ": " + why);
}

// Wiped when freed: it may be a key.
crypto::Secret_bytes hex_field(const std::string& path, std::size_t line, const std::string& text,
                               std::size_t size) {
    // A size of 0 accepts any length; any other size must match exactly.
    Hex_decoded decoded = hex_decode(text);
    if (decoded.error || (size != 0 && decoded.bytes.size() != size)) {
        bad_state(path, line,
                  "not " + (size != 0 ? std::to_string(size) + " bytes of " : "") + "hex");
    }
    return std::move(decoded.bytes);
}

void read_key_line(const std::string& path, std::size_t n, std::istringstream& in,
                   Tag_state& state) {
    unsigned number = 0;
    std::string key;
    std::string version;
    // The number is an index into the five keys, so it is checked before anything is stored.
    if (!(in >> number >> key >> version) || number > 4) {
        bad_state(path, n, "a key line is: key N HEX VERSION");
    }
    const auto bytes = hex_field(path, n, key, 16);
    std::copy(bytes.begin(), bytes.end(), state.keys[number].data());
    // The hex text is as secret as the key itself, so it is overwritten once the bytes are copied.
    base::wipe(key.data(), key.size());
    state.versions[number] = hex_field(path, n, version, 1)[0];
}

// Needs factory_files to have run: file N is taken to stand at index N - 1, and its data must
// already have its final size.
void read_file_line(const std::string& path, std::size_t n, std::istringstream& in,
                    Tag_state& state) {
    unsigned number = 0;
    std::string settings;
    std::uint32_t counter = 0;
    std::string data;
    if (!(in >> number >> settings >> counter >> data) || number < 1 || number > 3) {
        bad_state(path, n, "a file line is: file N SETTINGS COUNTER DATA");
    }
    Tag_file& file = state.files[number - 1];
    // The settings parser doesn't know which file or line the bytes came from, so its error is
    // raised again with both.
    try {
        const crypto::Secret_bytes bytes = hex_field(path, n, settings, 0);
        file.settings =
            parse_change_file_settings("settings", {bytes.begin(), bytes.end()}).settings;
    } catch (const Usage_error& error) {
        bad_state(path, n, error.what());
    }
    file.sdm_counter = counter;
    const crypto::Secret_bytes bytes = hex_field(path, n, data, 0);
    // A file never changes size, so file 2 takes exactly 512 hex digits.
    if (bytes.size() != file.data.size()) {
        bad_state(path, n,
                  "file " + std::to_string(number) + " holds " + std::to_string(file.data.size()) +
                      " bytes");
    }
    file.data.assign(bytes.begin(), bytes.end());
}

// The three files as they leave the factory. Access rights RW<<4 | Change,
// then Read<<4 | Write (DS Table 8).
void factory_files(Tag_state& state) {
    state.files = {factory_file(1, 0xE103, 32, 0, 0x00, 0xE0),
                   factory_file(2, 0xE104, 256, 0, 0xE0, 0xEE),
                   factory_file(3, 0xE105, 128, 3, 0x30, 0x23)};
    // The container is 24 bytes and file 1 holds 32, so its last eight bytes stay zero.
    std::copy(capability_container.begin(), capability_container.end(),
              state.files[0].data.begin());
}

}  // namespace

// The pointer leads into this state's own files, so changes made through it change the state, and
// it must not outlive the state. It is null when no file has the number.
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

// Has the form of the random source that originality_generate takes; the context isn't needed.
void tag_random(void* /*context*/, std::size_t length, std::uint8_t* out) {
    random_bytes(std::span<std::uint8_t>(out, length));
}

void factory_tag(const std::optional<crypto::Uid>& uid, Tag_state& state) {
    if (uid) {
        state.uid = *uid;
    } else {
        // The whole UID is filled first and its first byte then replaced, so only the bytes after
        // it are random.
        random_bytes(state.uid);
        state.uid[0] = 0x04;  // NXP's manufacturer code
    }
    for (auto& key : state.keys) {
        std::fill(key.data(), key.data() + key.size(), 0);
    }
    state.versions.fill(0);
    factory_files(state);
    // Makes a new key pair on every call, so two tags made with the same UID still differ in it.
    crypto::originality_generate(nullptr, tag_random, state.originality_private,
                                 state.originality_public);
}

// Lines after the header may come in any order. The UID, keys and originality pair keep what the
// caller's state held if their lines are absent, and a throw can leave the state partly filled.
void load_tag(const std::string& path, Tag_state& state) {
    std::ifstream in(path);
    if (!in) {
        throw Usage_error(SDM_INPUT(state) ": cannot read " + printable_text(path) + ": " +
                          std::strerror(errno));
    }
    // A tag's state is some 1.3 kB: a file many times larger is not one,
    // and is not read whole to find out.
    struct stat info {};
    // If stat fails, this test is passed over and the limits on lines below still bound what is
    // read.
    if (::stat(path.c_str(), &info) == 0 && info.st_size > 65536) {
        bad_state(path, 1,
                  "larger than a tag's state (" + std::to_string(info.st_size) + " bytes)");
    }
    factory_files(state);  // the files' shapes, then what the file says
    std::string line;
    std::size_t n = 0;
    bool header = false;
    while (std::getline(in, line)) {
        ++n;
        // The longest line is that of file 2, with 512 digits of data besides its settings and
        // counter, which leaves ample room under 1024.
        if (n > 64 || line.size() > 1024) {
            bad_state(path, n, "longer than a tag's state");
        }
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (n == 1) {
            header = line == state_header;
            if (!header) {
                bad_state(path, n,
                          "not a tag's state (it starts \"" + std::string(state_header) + "\")");
            }
        } else if (word == "uid") {
            std::string text;
            words >> text;
            state.uid = decode_uid("uid", text);
        } else if (word == "key") {
            read_key_line(path, n, words, state);
        } else if (word == "file") {
            read_file_line(path, n, words, state);
        } else if (word == "originality") {
            std::string private_key;
            std::string public_key;
            words >> private_key >> public_key;
            const auto d = hex_field(path, n, private_key, crypto::originality_private_size);
            std::copy(d.begin(), d.end(), state.originality_private.data());
            const auto q = hex_field(path, n, public_key, crypto::originality_key_size);
            std::copy(q.begin(), q.end(), state.originality_public.begin());
        } else if (!word.empty()) {
            // A blank line is skipped, but an unknown word is an error.
            bad_state(path, n, "no such field: " + printable_text(word.substr(0, 32)));
        }
        // The line may have held a key, so its buffer is overwritten before the next one is read.
        base::wipe(line.data(), line.size());
    }
    // A wrong first line has already thrown, so the header can be absent here only if no line was
    // read.
    if (!header) {
        bad_state(path, 1, "empty");
    }
}

// A factory file 2 has the settings 00E0EE: with SDM off only these three bytes are stored.
void save_tag(const std::string& path, const Tag_state& state) {
    std::string text = std::string(state_header) + "\nuid " + hex_of(state.uid) + "\n";
    for (std::size_t i = 0; i < state.keys.size(); ++i) {
        text += "key " + std::to_string(i) + " ";
        // Appends in place, because hex_of would return one more string holding the key.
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
    text += '\n';

    // Lies in the same folder as the target, so the rename stays within one file system and
    // replaces the old state in one step. Mode 0600 keeps a newly created file private to its
    // owner.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        base::wipe(text.data(), text.size());
        throw Usage_error(SDM_INPUT(state) ": cannot write " + printable_text(temporary) + ": " +
                          std::strerror(errno));
    }
    // A write that stores only part of the text counts as a failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    base::wipe(text.data(), text.size());
    // The data has to be on disk before the rename, or a crash could leave the state's name on an
    // incomplete file. The close below runs whether or not this succeeded.
    const bool synced = written && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Usage_error(SDM_INPUT(state) ": cannot write " + printable_text(path) + ": " +
                          std::strerror(error));
    }
    // The rename itself lasts once the folder is synced.
    const std::string folder = path.find('/') == std::string::npos
                                   ? std::string(".")
                                   : path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    // A path without a slash gives ".", "a/b" gives "a", and "/b" gives "/" because at least one
    // character is kept. The new state is already in place here, so a failure to open or sync the
    // folder isn't reported.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        static_cast<void>(::fsync(dir));
        ::close(dir);
    }
}
