// A load of taps for sdm-vector serve, over loopback: each connection is kept
// alive, runs on its own thread and owns its tags, whose reads it sends in
// counter order, so that every fresh read is due to be accepted. After each
// tenth read it sends that read again, which must be refused as a replay.
// Prints the taps a second, the latency's p50 and p99, and every count.
//   tap_load PORT READS_FILE CONNECTIONS SECONDS [--answers-only]
// READS_FILE: one line a read, "TAG PATH", the reads of each tag in counter
// order; each connection takes a tag, sends its reads, then takes the next.
// --answers-only: the same taps, for a server that answers every request
// alike (bench/serve_floor.cpp): every answer must be a 200, none is looked
// into, and once every tag is taken they are taken again.
// Otherwise a connection that finds no tag left before SECONDS fails the
// run: its figure would be the reads', not the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Checks { replays, answers_only };

struct Counts {
    long answered = 0;          // --answers-only: taps answered 200
    long accepted = 0;          // fresh reads answered 200
    long refused_fresh = 0;     // fresh reads not answered 200: errors
    long replays_refused = 0;   // replays answered 403 "replay"
    long replays_accepted = 0;  // replays answered 200: a broken replay check
    long errors = 0;            // anything else: no answer, a cut answer
    long ran_out = 0;           // connections whose reads ended before the deadline
    std::vector<double> latencies;
};

class Connection {
public:
    explicit Connection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        // Without this, the kernel may hold back a small request until earlier data is
        // acknowledged, and that delay would show up as latency.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A failed connect does not throw: it leaves ok_ false, and the first get then reports
        // status 0.
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection() { close(fd_); }

    // The status and body of a GET, or status 0 when the connection failed.
    std::pair<int, std::string> get(const std::string& path) {
        if (!ok_) {
            return {0, ""};
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // end the whole load. A partial send also counts as failure, as the rest is not retried.
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            ok_ = false;
            return {0, ""};
        }
        // An answer may arrive in several pieces, so the buffer is parsed again after each recv
        // until it holds the head and the full body.
        for (;;) {
            const std::size_t head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // If the header is missing, find gives npos, which is not below head_end, so the
                // length is 0; the same text inside a body is ignored likewise. The 16 skips
                // "Content-Length: " itself.
                const std::size_t length_at = buffer_.find("Content-Length: ");
                const std::size_t length =
                    length_at < head_end
                        ? std::strtoul(buffer_.c_str() + length_at + 16, nullptr, 10)
                        : 0;
                // The 4 is the blank line's "\r\n\r\n": with head_end at 80 and a length of 20,
                // the answer is complete at 104 bytes.
                if (buffer_.size() >= head_end + 4 + length) {
                    // The status code starts at offset 9, after "HTTP/1.1 ".
                    const int status =
                        static_cast<int>(std::strtol(buffer_.c_str() + 9, nullptr, 10));
                    std::string body = buffer_.substr(head_end + 4, length);
                    buffer_.erase(0, head_end + 4 + length);
                    return {status, body};
                }
            }
            char chunk[16384];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            // Zero means the server closed the connection, a negative value an error. Either way
            // the partial answer is dropped and later calls fail at once.
            if (got <= 0) {
                ok_ = false;
                return {0, ""};
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    // Bytes received but not yet returned; anything past the current answer stays for the next
    // get.
    std::string buffer_;
};

struct Options {
    int port = 0;
    std::string reads_file;
    int connections = 0;
    double seconds = 0;
    Checks checks = Checks::replays;
};

std::optional<Options> options_of(int argc, char** argv) {
    const bool answers_only = argc == 6 && std::strcmp(argv[5], "--answers-only") == 0;
    if (argc != 5 && !answers_only) {
        return std::nullopt;
    }
    Options options;
    options.port = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    options.reads_file = argv[2];
    options.connections = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    options.seconds = std::strtod(argv[4], nullptr);
    options.checks = answers_only ? Checks::answers_only : Checks::replays;
    if (options.port <= 0 || options.connections <= 0 || !(options.seconds > 0)) {
        return std::nullopt;
    }
    return options;
}

using Tag_reads = std::vector<std::string>;

// The reads by tag. A connection takes the next tag no connection has taken
// once it has sent its own, so that each tag's reads go in order over one
// connection, and a connection that the server answers faster than the rest
// takes more tags rather than running out.
struct Load {
    std::vector<Tag_reads> tags;
    std::atomic<std::size_t> next_tag{0};
};

void read_load(const Options& options, Load& load) {
    std::map<std::string, Tag_reads> by_tag;
    std::ifstream reads(options.reads_file);
    for (std::string line; std::getline(reads, line);) {
        std::istringstream fields(line);
        std::string tag;
        std::string path;
        fields >> tag >> path;
        by_tag[tag].push_back(path);
    }
    for (auto& [tag, paths] : by_tag) {
        load.tags.push_back(std::move(paths));
    }
}

// The next tag to send, or none when every tag is taken; under
// --answers-only the tags are taken again from the first.
const Tag_reads* take_tag(const Options& options, Load& load) {
    const std::size_t index = load.next_tag.fetch_add(1);
    if (load.tags.empty() ||
        (index >= load.tags.size() && options.checks != Checks::answers_only)) {
        return nullptr;
    }
    return &load.tags[index % load.tags.size()];
}

// One answer counted; false when the connection is lost.
bool count_answer(Checks checks, bool replay, int status, const std::string& body, Counts& counts) {
    if (status == 0) {
        ++counts.errors;
        return false;
    }
    if (checks == Checks::answers_only) {
        status == 200 ? ++counts.answered : ++counts.errors;
    } else if (!replay) {
        status == 200 ? ++counts.accepted : ++counts.refused_fresh;
    } else if (status == 200) {
        ++counts.replays_accepted;
    } else if (status == 403 && body.find("\"reason\":\"replay\"") != std::string::npos) {
        ++counts.replays_refused;
    } else {
        ++counts.errors;
    }
    return true;
}

// A connection's taps until the deadline: the reads of the tags it takes in
// turn, every tenth sent again.
void run_connection(const Options& options, Load& load, const std::atomic<bool>& go,
                    const Clock::time_point& deadline, Counts& mine) {
    Connection connection(options.port);
    while (!go) {
        std::this_thread::yield();
    }
    const auto tap = [&](const std::string& path, bool replay) {
        const auto start = Clock::now();
        const auto [status, body] = connection.get(path);
        mine.latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        return count_answer(options.checks, replay, status, body, mine);
    };
    long sent = 0;
    while (const Tag_reads* tag = take_tag(options, load)) {
        for (const std::string& path : *tag) {
            if (Clock::now() > deadline) {
                return;
            }
            if (!tap(path, false) || (++sent % 10 == 0 && !tap(path, true))) {
                return;
            }
        }
    }
    if (Clock::now() <= deadline) {
        ++mine.ran_out;
    }
}

Counts total_of(std::vector<Counts>& counts) {
    Counts all;
    for (Counts& one : counts) {
        all.answered += one.answered;
        all.accepted += one.accepted;
        all.refused_fresh += one.refused_fresh;
        all.replays_refused += one.replays_refused;
        all.replays_accepted += one.replays_accepted;
        all.errors += one.errors;
        all.ran_out += one.ran_out;
        all.latencies.insert(all.latencies.end(), one.latencies.begin(), one.latencies.end());
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    return all;
}

// Prints the figures; true when the run is sound.
bool report(const Options& options, const Counts& all, double took) {
    const auto quantile = [&](double q) {
        return all.latencies.empty() ? 0.0
                                     : all.latencies[static_cast<std::size_t>(
                                           q * static_cast<double>(all.latencies.size() - 1))];
    };
    const double taps = static_cast<double>(all.latencies.size());
    std::printf("%.0f taps/s  p50 %.3f ms  p99 %.3f ms  ", taps / took, quantile(0.5) * 1e3,
                quantile(0.99) * 1e3);
    if (options.checks == Checks::answers_only) {
        std::printf("answered %ld  errors %ld\n", all.answered, all.errors);
    } else {
        std::printf(
            "accepted %ld  fresh refused %ld  replays refused %ld  replays accepted %ld  "
            "errors %ld\n",
            all.accepted, all.refused_fresh, all.replays_refused, all.replays_accepted, all.errors);
    }
    if (all.ran_out > 0) {
        static_cast<void>(std::fprintf(
            stderr, "tap_load: the reads of %ld connections ran out before %g s: give more\n",
            all.ran_out, options.seconds));
    }
    return all.refused_fresh == 0 && all.replays_accepted == 0 && all.errors == 0 &&
           all.ran_out == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = options_of(argc, argv);
    if (!options) {
        static_cast<void>(std::fprintf(
            stderr, "usage: tap_load PORT READS_FILE CONNECTIONS SECONDS [--answers-only]\n"));
        return 2;
    }
    Load load;
    read_load(*options, load);
    std::vector<Counts> counts(static_cast<std::size_t>(options->connections));
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    threads.reserve(counts.size());
    for (std::size_t c = 0; c < counts.size(); ++c) {
        threads.emplace_back([&, c] { run_connection(*options, load, go, deadline, counts[c]); });
    }
    const auto started = Clock::now();
    deadline = started + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options->seconds));
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    return report(*options, total_of(counts), took) ? 0 : 1;
}
