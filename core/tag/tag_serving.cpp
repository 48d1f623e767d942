#include "core/tag/tag_serving.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/hex.hpp"
#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "core/common/usage_error.hpp"

namespace {

// An APDU is at most 5 + 255 + 1 bytes; a line of hex twice that.
constexpr std::size_t max_line = 2 * 261 + 2;
// The ATR of an ISO 14443-4 card on a contactless reader, as PC/SC shows it.
constexpr std::array<std::uint8_t, 6> atr{0x3B, 0x81, 0x80, 0x01, 0x80, 0x80};

constexpr std::uint8_t change_key = 0xC4;

// A command as --verbose shows it: whole, but for ChangeKey, whose data is a
// key (encrypted, yet a key's all the same), only up to its key number and
// the data's length.
std::string traced_command(crypto::Byte_view apdu) {
    constexpr std::size_t key_number_end = 6;  // CLA INS P1 P2 Lc KeyNo
    if (apdu.size() <= key_number_end || apdu[0] != 0x90 || apdu[1] != change_key) {
        return "command " + upper_hex(apdu);
    }
    return "command " + upper_hex(apdu.first(key_number_end)) + " and " +
           std::to_string(apdu.size() - key_number_end) +
           " bytes more, not shown (ChangeKey's data)";
}

// The input, read a block at a time, waiting in slices of a fifth of a
// second so that SIGINT or SIGTERM stops the tag while no reader speaks.
class Input {
public:
    explicit Input(int fd) : fd_(fd) {}

    // The next byte; -1 at the end of the input or on a signal.
    int next() {
        if (at_ == size_ && !fill()) {
            return -1;
        }
        return static_cast<unsigned char>(buffer_[at_++]);
    }

private:
    bool fill() {
        while (interrupt_signal() == 0) {
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 200);
            if (polled < 0 && errno != EINTR) {
                throw Usage_error(std::string("cannot read standard input: ") +
                                  std::strerror(errno));
            }
            if (polled <= 0) {
                continue;
            }
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Usage_error(std::string("cannot read standard input: ") +
                                  std::strerror(errno));
            }
            at_ = 0;
            size_ = static_cast<std::size_t>(n);
            return n > 0;
        }
        return false;
    }

    int fd_;
    std::array<char, 4096> buffer_{};
    std::size_t at_ = 0;
    std::size_t size_ = 0;
};

// One line of the input, held to max_line bytes: a longer one is
// refused before it is read whole.
bool read_line(Input& input, std::string& line, std::size_t number) {
    line.clear();
    for (int c = input.next(); c >= 0; c = input.next()) {
        if (c == '\n') {
            return true;
        }
        if (line.size() == max_line) {
            throw Usage_error("line " + std::to_string(number) + ": longer than an APDU");
        }
        line.push_back(static_cast<char>(c));
    }
    return !line.empty() && interrupt_signal() == 0;  // a line cut by a signal is not taken
}

// vpcd listens a moment after pcscd starts: a refused connection is tried
// again, every tenth of a second for five seconds, before it is an error.
constexpr int refused_tries = 50;

// The connection; -1 when it is refused and may be tried again.
int connect_to(const std::string& address, bool may_be_refused) {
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
    int error = 0;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        error = errno;
        if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0 && !(may_be_refused && error == ECONNREFUSED)) {
        throw Usage_error(SDM_INPUT(vpcd) ": cannot connect to " + printable_text(address) +
                          " (is pcscd running with vsmartcard-vpcd?): " + std::strerror(error));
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
        // vpcd writes a message's length and its body apart: acknowledged at
        // once, the body is not held back by its Nagle for our delayed
        // acknowledgement (about 40 ms an APDU). The kernel clears the
        // setting again, so it is set after each read.
        const int quick = 1;
        static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick));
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
// -1 when a signal stopped it first.
int connect_heard(const std::string& address) {
    int refused = 0;
    while (interrupt_signal() == 0) {
        const int fd = connect_to(address, refused < refused_tries);
        if (fd < 0) {
            ++refused;
            ::poll(nullptr, 0, 100);
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) > 0 && interrupt_signal() == 0) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// The reader's control byte: the field off (0), on (1), a reset (2); each
// ends the selection and the session. 4 asks for the ATR.
bool reader_control(int fd, Served_tag& served, std::uint8_t control) {
    const Tag_reports& reports = served.reports();
    if (control == 4) {
        if (reports.trace) {
            reports.trace("the reader asked for the ATR: " + upper_hex(atr));
        }
        return send_message(fd, atr);
    }
    served.tag().reset();
    switch (control) {
        case 0: reports.notice("the reader powered the tag off"); break;
        case 1: reports.notice("the reader powered the tag on"); break;
        case 2: reports.notice("the reader reset the tag"); break;
        default: reports.notice("the reader sent control byte " + std::to_string(control)); break;
    }
    return true;
}

}  // namespace

// The state loaded, or made as a factory tag where nothing is; held for as
// long as hold lives, except by --info on a state there, which only reads
// it (a save is a rename, so a running tag's state is read whole); the
// file it returns is the one a symlink there names. It is
// loaded before the lock is taken, so that nothing is made beside a file
// that is not a tag's, and again after, as the tag that held it may have
// saved since.
std::string open_tag_state(const std::optional<std::string>& named_state,
                           const std::optional<std::string>& new_uid, bool only_read,
                           Tag_state& state, std::optional<Tag_state_lock>& hold) {
    if (!named_state) {
        throw Usage_error(SDM_INPUT(state) ": missing; the file that keeps the tag");
    }
    const std::string& named = *named_state;
    std::string file = state_file_of(named);
    if (!file.empty()) {
        if (new_uid) {
            throw Usage_error(SDM_INPUT(uid) ": only for a new tag; " + printable_text(named) +
                              " holds one");
        }
        load_tag(file, state);
        if (!only_read) {
            hold.emplace(file, named);
            load_tag(file, state);
        }
        return file;
    }
    std::optional<crypto::Uid> uid;
    if (new_uid) {
        uid = decode_uid(SDM_INPUT(uid), *new_uid);
    }
    hold.emplace(named, named);
    if (!state_file_of(named).empty()) {
        load_tag(named, state);  // made by a tag that held it a moment ago
        return named;
    }
    factory_tag(uid, state);
    save_tag(named, state);
    return named;
}

Served_tag::Served_tag(Soft_tag& tag, const Tag_state& state, std::string state_file,
                       Tag_reports reports)
    : tag_(tag), state_(state), state_file_(std::move(state_file)), reports_(std::move(reports)) {}

std::vector<std::uint8_t> Served_tag::answer(crypto::Byte_view apdu) {
    if (reports_.trace) {
        reports_.trace(traced_command(apdu));
    }
    std::vector<std::uint8_t> answer = tag_.answer(apdu);
    if (tag_.take_changed()) {
        save_tag(state_file_, state_);
    }
    if (reports_.trace) {
        reports_.trace("answer " + upper_hex(answer));
    }
    return answer;
}

Tag_stop serve_stdio(Served_tag& served, int input_fd, const Answer_sink& answer_to) {
    std::string line;
    std::size_t number = 0;
    std::size_t commands = 0;
    Input input(input_fd);
    while (read_line(input, line, number + 1)) {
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
        answer_to(upper_hex(served.answer(apdu.bytes)) + "\n");
        ++commands;
        if (interrupt_signal() != 0) {
            break;
        }
    }
    return {"its input ended", commands};
}

Tag_stop serve_vpcd(Served_tag& served, const std::optional<std::string>& vpcd) {
    const std::string address = vpcd.value_or("127.0.0.1:35963");
    const int fd = connect_heard(address);
    if (fd < 0) {
        return {"it never reached vpcd", 0};
    }
    // Each answer goes in one send, whole: none waits for the acknowledgement
    // of the one before (Nagle).
    const int no_delay = 1;
    static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay));
    served.reports().notice("tag " + upper_hex(served.state().uid) + " plugged into vpcd at " +
                            printable_text(address));
    std::array<std::uint8_t, 2> length{};
    std::vector<std::uint8_t> message;
    std::size_t commands = 0;
    while (read_all(fd, length.data(), length.size())) {
        message.resize(static_cast<std::size_t>(length[0] << 8 | length[1]));
        if (!read_all(fd, message.data(), message.size())) {
            break;
        }
        bool sent = true;
        if (message.size() == 1) {
            sent = reader_control(fd, served, message[0]);
        } else {
            sent = send_message(fd, served.answer(message));
            ++commands;
        }
        if (!sent) {
            break;
        }
    }
    ::close(fd);
    return {"vpcd closed the connection", commands};
}
