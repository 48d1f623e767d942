#include "core/tag_command.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/hex.hpp"
#include "core/inputs.hpp"
#include "core/interrupt.hpp"
#include "core/json_writer.hpp"
#include "core/soft_tag.hpp"
#include "core/tag_state.hpp"
#include "core/usage_error.hpp"

namespace {

// An APDU is at most 5 + 255 + 1 bytes; a line of hex twice that.
constexpr std::size_t max_line = 2 * 261 + 2;
// The ATR of an ISO 14443-4 card on a contactless reader, as PC/SC shows it.
constexpr std::array<std::uint8_t, 6> atr{0x3B, 0x81, 0x80, 0x01, 0x80, 0x80};

// The state loaded, or made as a factory tag where nothing is; held for as
// long as hold lives, except by --info on a state there, which only reads
// it (a save is a rename, so a running tag's state is read whole). It is
// loaded before the lock is taken, so that nothing is made beside a file
// that is not a tag's, and again after, as the tag that held it may have
// saved since. options.state becomes the file a symlink there names.
void open_state(Tag_options& options, Tag_state& state, std::optional<Tag_state_lock>& hold) {
    if (!options.state) {
        throw Usage_error(SDM_INPUT(state) ": missing; the file that keeps the tag");
    }
    const std::string named = *options.state;
    const std::string file = state_file_of(named);
    if (!file.empty()) {
        if (options.uid) {
            throw Usage_error(SDM_INPUT(uid) ": only for a new tag; " + printable_text(named) +
                              " holds one");
        }
        options.state = file;
        load_tag(file, state);
        if (!options.info) {
            hold.emplace(file, named);
            load_tag(file, state);
        }
        return;
    }
    std::optional<crypto::Uid> uid;
    if (options.uid) {
        uid = decode_uid(SDM_INPUT(uid), *options.uid);
    }
    hold.emplace(named, named);
    if (!state_file_of(named).empty()) {
        load_tag(named, state);  // made by a tag that held it a moment ago
        return;
    }
    factory_tag(uid, state);
    save_tag(named, state);
}

int print_info(const Tag_state& state, bool json) {
    std::string text;
    if (json) {
        Json_writer writer;
        writer.begin_object().key("uid").string(upper_hex(state.uid));
        writer.key("originality_public_key").string(upper_hex(state.originality_public));
        writer.end_object();
        text = writer.text() + "\n";
    } else {
        text = "uid:                    " + upper_hex(state.uid) +
               "\noriginality public key: " + upper_hex(state.originality_public) + "\n";
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 2;
}

// The answer, with the state saved first when the command changed it: what
// the reader is told has happened has been written.
std::vector<std::uint8_t> answer_saved(Soft_tag& tag, const Tag_options& options,
                                       const Tag_state& state, crypto::Byte_view apdu) {
    std::vector<std::uint8_t> answer = tag.answer(apdu);
    if (tag.take_changed()) {
        save_tag(*options.state, state);
    }
    return answer;
}

// One line of standard input, held to max_line bytes: a longer one is
// refused before it is read whole.
bool read_line(std::string& line, std::size_t number) {
    line.clear();
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == '\n') {
            return true;
        }
        if (line.size() == max_line) {
            throw Usage_error("line " + std::to_string(number) + ": longer than an APDU");
        }
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

int run_stdio(Soft_tag& tag, const Tag_options& options, const Tag_state& state) {
    std::string line;
    std::size_t number = 0;
    while (read_line(line, number + 1)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const std::string where = "line " + std::to_string(number);
        const Hex_decoded apdu = hex_decode(line);
        if (apdu.error) {
            throw Usage_error(where + ": " + apdu.error->text);
        }
        const std::string out = upper_hex(answer_saved(tag, options, state, apdu.bytes)) + "\n";
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
            std::fflush(stdout) != 0) {
            throw Usage_error("cannot write standard output");
        }
        if (const int signal = interrupt_signal()) {
            return interrupted_status(signal);
        }
    }
    return 0;
}

int connect_to(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "35963" : address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        throw Usage_error(SDM_INPUT(vpcd) ": no such address: " + printable_text(address));
    }
    int fd = -1;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        throw Usage_error(SDM_INPUT(vpcd) ": cannot connect to " + printable_text(address) +
                          " (is pcscd running with vsmartcard-vpcd?): " + std::strerror(errno));
    }
    return fd;
}

// Waits for bytes in slices of a fifth of a second, so that SIGINT or
// SIGTERM stops it between messages.
bool read_all(int fd, std::uint8_t* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 200);
        if (interrupt_signal() != 0) {
            return false;
        }
        if (polled <= 0) {
            if (polled < 0 && errno != EINTR) {
                return false;
            }
            continue;
        }
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR && interrupt_signal() == 0) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool send_message(int fd, crypto::Byte_view payload) {
    std::vector<std::uint8_t> message{static_cast<std::uint8_t>(payload.size() >> 8),
                                      static_cast<std::uint8_t>(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
}

// vpcd's protocol: each message a 2-byte length, then the bytes; a message of
// one byte is the reader's control (0 power off, 1 power on, 2 reset, 4 ask
// for the ATR), any other an APDU, answered in the same framing.
// Connected to vpcd and spoken to: a connection made while vpcd still
// closes the last card's is never taken up, and is made again.
int connect_heard(const std::string& address) {
    while (true) {
        const int fd = connect_to(address);
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) > 0 || interrupt_signal() != 0) {
            return fd;
        }
        ::close(fd);
    }
}

int run_vpcd(Soft_tag& tag, const Tag_options& options, const Tag_state& state) {
    const int fd = connect_heard(options.vpcd.value_or("127.0.0.1:35963"));
    std::array<std::uint8_t, 2> length{};
    std::vector<std::uint8_t> message;
    int status = 0;
    while (read_all(fd, length.data(), length.size())) {
        message.resize(static_cast<std::size_t>(length[0] << 8 | length[1]));
        if (!read_all(fd, message.data(), message.size())) {
            break;
        }
        bool sent = true;
        if (message.size() == 1) {
            if (message[0] == 4) {
                sent = send_message(fd, atr);
            } else {
                tag.reset();
            }
        } else {
            sent = send_message(fd, answer_saved(tag, options, state, message));
        }
        if (!sent) {
            break;
        }
    }
    if (const int signal = interrupt_signal()) {
        status = interrupted_status(signal);
    }
    ::close(fd);
    return status;
}

}  // namespace

int run_tag(const Tag_options& given) {
    Tag_options options = given;  // its state the file a symlink there names, once opened
    if (options.stdio && options.vpcd) {
        throw Usage_error(SDM_INPUT(stdio) ": not with " SDM_INPUT(vpcd) "; one or the other");
    }
    Tag_state state;
    std::optional<Tag_state_lock> hold;
    open_state(options, state, hold);
    if (options.info) {
        return print_info(state, options.json);
    }
    const Interrupt_guard guard;
    Soft_tag tag(state);
    return options.stdio ? run_stdio(tag, options, state) : run_vpcd(tag, options, state);
}
