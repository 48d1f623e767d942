/*
 * Finds the text of a key given as an option, in a file or in an environment variable, and writes
 * key bytes as hex. resolve_key tries the three in that order and returns nullopt when none is
 * set. Text from a file or the environment is trimmed, while a key given as an option is returned
 * as it stands. key_source_name follows the same order to tell messages where the key came from,
 * so a change to one must be made in the other.
 */
#include "core/keys/key_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/hex.hpp"
#include "core/common/line_reader.hpp"
#include "core/common/usage_error.hpp"

namespace {

// A key is at most 64 hex digits; a file may add white space and comments
// of no kind: anything larger is not a key file.
constexpr std::size_t key_file_max = 4096;

// The end is found first and bounds the search for the start, so text that is all white space
// becomes empty. For a space, ab and a newline, end is 3 and start 1, which leaves the 2
// characters ab.
void trim(Key_text& text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t end = text.size();
    while (end > 0 && space(text[end - 1])) {
        --end;
    }
    std::size_t start = 0;
    while (start < end && space(text[start])) {
        ++start;
    }
    text = text.substr(start, end - start);
}

}  // namespace

Key_text read_key_file(std::string_view option, const std::string& name,
                       std::vector<std::string>& warnings) {
    const std::string label = std::string(option) + ": " + file_label(name, 0);
    const bool standard_input = name == "-";
    const int fd = standard_input ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Usage_error(label + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            close(fd);
            throw Usage_error(label + ": " + std::strerror(EISDIR));
        }
        // Mode 0640 or 0644 brings the warning, 0600 does not. It is only a warning: the key is
        // still read.
        if (!standard_input && S_ISREG(status.st_mode) &&
            (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            warnings.push_back(label + ": other users can read this key file (chmod 600 it)");
        }
    }
    // The one byte over the limit tells a full file from one too large: 4096 bytes leave room and
    // the next read returns 0, while a larger file fills the buffer and is refused below.
    Key_text text(key_file_max + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept before close, which may change errno.
            const int error = errno;
            if (!standard_input) {
                close(fd);
            }
            throw Usage_error(label + ": " + std::strerror(error));
        }
        filled += static_cast<std::size_t>(n);
        if (n == 0 || filled == text.size()) {
            break;
        }
    }
    if (!standard_input) {
        close(fd);
    }
    if (filled > key_file_max) {
        throw Usage_error(label + ": more than " + std::to_string(key_file_max) +
                          " bytes; expected a key in hex");
    }
    text.resize(filled);
    trim(text);
    return text;
}

std::optional<Key_text> resolve_key(const Key_source& source, std::vector<std::string>& warnings) {
    // Only the option and the file exclude each other. A variable set in the environment is passed
    // over when either is given.
    if (source.given && source.file) {
        throw Usage_error(std::string(source.file_option) + ": the key is also given by " +
                          std::string(source.option) + "; give it once");
    }
    if (source.given) {
        return source.given;
    }
    if (source.file) {
        return read_key_file(source.file_option, *source.file, warnings);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread starts
    if (const char* value = std::getenv(std::string(source.environment).c_str())) {
        Key_text text(value);
        trim(text);
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> key_source_name(const Key_source& source) {
    if (source.given) {
        // No name is needed here, as the option's own spelling already fits.
        return std::nullopt;
    }
    if (source.file) {
        return std::string(source.file_option) + " " + file_label(*source.file, 0);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread starts
    if (std::getenv(std::string(source.environment).c_str()) != nullptr) {
        // Being set is enough, even to empty text, just as in resolve_key.
        return std::string(source.environment);
    }
    return std::nullopt;
}

Key_text key_text_of(crypto::Byte_view key) {
    Key_text hex;
    // With the full length reserved, the text does not move in memory while the digits are added.
    // The high half of a byte comes first: 0xA5 gives A5.
    hex.reserve(key.size() * 2);
    for (const std::uint8_t byte : key) {
        hex.push_back(hex_digits_upper[byte >> 4U]);
        hex.push_back(hex_digits_upper[byte & 0x0FU]);
    }
    return hex;
}
