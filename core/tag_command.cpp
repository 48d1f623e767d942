#include "core/tag_command.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// What SetConfiguration set, and each key's version and failed
// authentications (never a key).
int print_info(const Tag_state& state, bool json) {
    const Picc_configuration& c = state.configuration;
    const std::array<std::uint8_t, 2> sm_config{static_cast<std::uint8_t>(c.sm_config >> 8),
                                                static_cast<std::uint8_t>(c.sm_config)};
    std::string text;
    if (json) {
        Json_writer writer;
        writer.begin_object().key("uid").string(upper_hex(state.uid));
        writer.key("originality_public_key").string(upper_hex(state.originality_public));
        writer.key("mode").string(c.lrp ? "lrp" : "aes");
        writer.key("random_id").boolean(c.random_id);
        writer.key("sm_config").string(upper_hex(sm_config));
        writer.key("hw_option").string(upper_hex(crypto::Byte_view(&c.hw_option, 1)));
        writer.key("failed_authentication_counter").boolean(c.failed_ctr_on);
        writer.key("failed_authentication_limit").number(c.failed_ctr_limit);
        writer.key("failed_authentication_decrement").number(c.failed_ctr_decrement);
        writer.key("keys").begin_array();
        for (std::size_t key = 0; key < state.keys.size(); ++key) {
            writer.begin_object().key("version").number(state.versions[key]);
            writer.key("failed_authentications").number(state.failed_authentications[key]);
            writer.end_object();
        }
        writer.end_array().end_object();
        text = writer.text() + "\n";
    } else {
        text = "uid:                    " + upper_hex(state.uid) +
               "\noriginality public key: " + upper_hex(state.originality_public) +
               "\nmode:                   " + (c.lrp ? "LRP" : "AES") +
               "\nrandom id:              " + (c.random_id ? "on" : "off") +
               "\nsm config:              " + upper_hex(sm_config) +
               "\nhw option:              " + upper_hex(crypto::Byte_view(&c.hw_option, 1)) +
               "\nfailed authentications: " +
               (c.failed_ctr_on ? "limit " + std::to_string(c.failed_ctr_limit) + ", decrement " +
                                      std::to_string(c.failed_ctr_decrement)
                                : std::string("no limit")) +
               "\n";
        for (std::size_t key = 0; key < state.keys.size(); ++key) {
            text += "key " + std::to_string(key) + ":                  version " +
                    upper_hex(crypto::Byte_view(&state.versions[key], 1)) + ", " +
                    std::to_string(state.failed_authentications[key]) + " failed authentications\n";
        }
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 2;
}

// What the tag tells its user, on standard error: where it is plugged in,
// what the reader does with it, why it stopped, and with --verbose each
// command and answer.
void say(const std::string& text) {
    const std::string line = "sdm-vector: " + text + "\n";
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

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

// The answer, with the state saved first when the command changed it: what
// the reader is told has happened has been written.
std::vector<std::uint8_t> answer_saved(Soft_tag& tag, const Tag_options& options,
                                       const Tag_state& state, crypto::Byte_view apdu) {
    if (options.verbose) {
        say(traced_command(apdu));
    }
    std::vector<std::uint8_t> answer = tag.answer(apdu);
    if (tag.take_changed()) {
        save_tag(*options.state, state);
    }
    if (options.verbose) {
        say("answer " + upper_hex(answer));
    }
    return answer;
}

// The last line of a tag that stops of itself or by a signal.
int stopped(const char* why, std::size_t commands) {
    const int signal = interrupt_signal();
    const std::string after =
        " after " + std::to_string(commands) + (commands == 1 ? " command" : " commands");
    if (signal != 0) {
        say(std::string("tag stopped by ") + signal_name(signal) + after);
        return interrupted_status(signal);
    }
    say(std::string("tag stopped: ") + why + after);
    return 0;
}

// Standard input, read a block at a time, waiting in slices of a fifth of a
// second so that SIGINT or SIGTERM stops the tag while no reader speaks.
class Input {
public:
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
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 200);
            if (polled < 0 && errno != EINTR) {
                throw Usage_error(std::string("cannot read standard input: ") +
                                  std::strerror(errno));
            }
            if (polled <= 0) {
                continue;
            }
            const ssize_t n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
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

    std::array<char, 4096> buffer_{};
    std::size_t at_ = 0;
    std::size_t size_ = 0;
};

// One line of standard input, held to max_line bytes: a longer one is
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

int run_stdio(Soft_tag& tag, const Tag_options& options, const Tag_state& state) {
    std::string line;
    std::size_t number = 0;
    std::size_t commands = 0;
    Input input;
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
        const std::string out = upper_hex(answer_saved(tag, options, state, apdu.bytes)) + "\n";
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
            std::fflush(stdout) != 0) {
            throw Usage_error("cannot write standard output");
        }
        ++commands;
        if (interrupt_signal() != 0) {
            break;
        }
    }
    return stopped("its input ended", commands);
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
bool reader_control(int fd, Soft_tag& tag, const Tag_options& options, std::uint8_t control) {
    if (control == 4) {
        if (options.verbose) {
            say("the reader asked for the ATR: " + upper_hex(atr));
        }
        return send_message(fd, atr);
    }
    tag.reset();
    switch (control) {
        case 0: say("the reader powered the tag off"); break;
        case 1: say("the reader powered the tag on"); break;
        case 2: say("the reader reset the tag"); break;
        default: say("the reader sent control byte " + std::to_string(control)); break;
    }
    return true;
}

int run_vpcd(Soft_tag& tag, const Tag_options& options, const Tag_state& state) {
    const std::string address = options.vpcd.value_or("127.0.0.1:35963");
    const int fd = connect_heard(address);
    if (fd < 0) {
        return stopped("it never reached vpcd", 0);
    }
    // Each answer goes in one send, whole: none waits for the acknowledgement
    // of the one before (Nagle).
    const int no_delay = 1;
    static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay));
    say("tag " + upper_hex(state.uid) + " plugged into vpcd at " + printable_text(address));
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
            sent = reader_control(fd, tag, options, message[0]);
        } else {
            sent = send_message(fd, answer_saved(tag, options, state, message));
            ++commands;
        }
        if (!sent) {
            break;
        }
    }
    ::close(fd);
    return stopped("vpcd closed the connection", commands);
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
