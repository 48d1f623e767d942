// A load of taps for sdm-vector serve, over loopback: each connection is kept
// alive, runs on its own thread and owns its tags, whose reads it sends in
// counter order, so that every fresh read is due to be accepted. After each
// tenth read it sends that read again, which must be refused as a replay.
// Prints the taps a second, the latency's p50 and p99, and every count.
//   tap_load PORT READS_FILE CONNECTIONS SECONDS
// READS_FILE: one line a read, "TAG PATH", the reads of each tag in counter
// order; the tags are dealt out to the connections.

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
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Main loads the reads into a map, deals whole tags out to threads, releases the threads through
// an atomic flag and joins them before it adds up their results. Each thread drives one
// Connection, which waits for the whole answer to a GET before it sends another, and tallies
// outcomes in a Counts of its own, so no lock is needed. The totals give the printed figures and
// the exit status. Latencies are in seconds and cover replays and failed requests as well as fresh
// reads.
struct Counts {
    long accepted = 0;          // fresh reads answered 200
    long refused_fresh = 0;     // fresh reads not answered 200: errors
    long replays_refused = 0;   // replays answered 403 "replay"
    long replays_accepted = 0;  // replays answered 200: a broken replay check
    long errors = 0;            // anything else: no answer, a cut answer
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        static_cast<void>(
            std::fprintf(stderr, "usage: tap_load PORT READS_FILE CONNECTIONS SECONDS\n"));
        return 2;
    }
    const int port = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    const int connections = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    const double seconds = std::strtod(argv[4], nullptr);
    std::map<std::string, std::vector<std::string>> by_tag;
    std::ifstream reads(argv[2]);
    for (std::string line; std::getline(reads, line);) {
        std::istringstream fields(line);
        std::string tag;
        std::string path;
        fields >> tag >> path;
        by_tag[tag].push_back(path);
    }
    // Holds pointers into by_tag, so the map must stay unchanged and outlive the threads.
    std::vector<std::vector<const std::vector<std::string>*>> owned(
        static_cast<std::size_t>(connections));
    std::size_t next = 0;
    for (const auto& [tag, paths] : by_tag) {
        // Dealt in turn: five tags over two connections give three and two. A tag is never split,
        // as two threads could send its reads out of counter order.
        owned[next++ % owned.size()].push_back(&paths);
    }
    // Sized before the threads start and not resized after, so the reference each thread takes to
    // its own element stays valid.
    std::vector<Counts> counts(static_cast<std::size_t>(connections));
    std::atomic<bool> go{false};
    const auto end_at = [&] {
        return Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(connections));
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            Counts& mine = counts[static_cast<std::size_t>(c)];
            Connection connection(port);
            // The connection is made before this wait, so connecting is in no latency sample.
            // Seeing go set also guarantees that the thread sees the deadline, which is a plain
            // variable written just before it.
            while (!go) {
                std::this_thread::yield();
            }
            // A tap, its latency counted.
            const auto timed_get = [&](const std::string& path) {
                const auto start = Clock::now();
                auto answer = connection.get(path);
                mine.latencies.push_back(
                    std::chrono::duration<double>(Clock::now() - start).count());
                return answer;
            };
            long sent = 0;
            for (const std::vector<std::string>* tag : owned[static_cast<std::size_t>(c)]) {
                for (const std::string& path : *tag) {
                    // Checked before a fresh read only, so a request under way, and the replay
                    // that may follow it, can finish after the deadline.
                    if (Clock::now() > deadline) {
                        return;
                    }
                    const auto [status, body] = timed_get(path);
                    // The connection does not reopen, so the thread stops here and its remaining
                    // reads are not counted.
                    if (status == 0) {
                        ++mine.errors;
                        return;
                    }
                    status == 200 ? ++mine.accepted : ++mine.refused_fresh;
                    // The count runs across all the tags of this connection: 25 fresh reads bring
                    // two replays, after the 10th and the 20th. The replay goes out before the
                    // tag's next read, so it repeats the latest counter sent.
                    if (++sent % 10 == 0) {
                        const auto [again, again_body] = timed_get(path);
                        if (again == 200) {
                            ++mine.replays_accepted;
                        } else if (again == 403 &&
                                   again_body.find("\"reason\":\"replay\"") != std::string::npos) {
                            ++mine.replays_refused;
                        } else {
                            ++mine.errors;
                        }
                    }
                }
            }
        });
    }
    const auto started = Clock::now();
    deadline = end_at();
    // Must come after the deadline is set, or a thread could compare against the clock's epoch and
    // stop at once.
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The real duration up to the last join, which is shorter than asked for when the reads run
    // out early.
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    Counts all;
    for (Counts& one : counts) {
        all.accepted += one.accepted;
        all.refused_fresh += one.refused_fresh;
        all.replays_refused += one.replays_refused;
        all.replays_accepted += one.replays_accepted;
        all.errors += one.errors;
        all.latencies.insert(all.latencies.end(), one.latencies.begin(), one.latencies.end());
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    // Needs the sorted latencies and rounds the index down: with 200 samples, p99 is at 0.99 * 199
    // = 197.01, so index 197.
    const auto quantile = [&](double q) {
        return all.latencies.empty() ? 0.0
                                     : all.latencies[static_cast<std::size_t>(
                                           q * static_cast<double>(all.latencies.size() - 1))];
    };
    const double taps = static_cast<double>(all.latencies.size());
    std::printf(
        "%.0f taps/s  p50 %.3f ms  p99 %.3f ms  accepted %ld  fresh refused %ld  "
        "replays refused %ld  replays accepted %ld  errors %ld\n",
        taps / took, quantile(0.5) * 1e3, quantile(0.99) * 1e3, all.accepted, all.refused_fresh,
        all.replays_refused, all.replays_accepted, all.errors);
    // The number of refused replays is printed but does not affect the exit status.
    const bool sound = all.refused_fresh == 0 && all.replays_accepted == 0 && all.errors == 0;
    return sound ? 0 : 1;
}
