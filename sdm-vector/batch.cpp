#include "sdm-vector/batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "sdm-vector/inputs.hpp"
#include "sdm-vector/interrupt.hpp"
#include "sdm-vector/json_writer.hpp"
#include "sdm-vector/line_reader.hpp"
#include "sdm-vector/read_check.hpp"
#include "sdm-vector/usage_error.hpp"

namespace {

// A chunk is what one job checks at a time; what is in flight between the
// reader, the jobs and the writer is bounded by bytes of input, whatever the
// lines hold and however many jobs there are. The JSON of a line is at most
// a small multiple of its length, so output in flight is bounded too.
constexpr std::size_t lines_per_chunk = 4096;
constexpr std::size_t chunk_bytes = std::size_t{256} * 1024;
constexpr std::size_t bytes_in_flight = std::size_t{4} * 1024 * 1024;
constexpr std::size_t chunks_in_flight_per_job = 4;
// Chunks are kept and used again, so their buffers are allocated once: at
// most this many exist, whatever --jobs is (more jobs than chunks could not
// all be busy).
constexpr std::size_t chunks_at_most = 32;
constexpr int idle_ms = 50;  // results of a quiet input are written after this

enum class Reason { none, picc_tag, mac, input, replay, unauthenticated };

const char* reason_name(Reason reason) {
    switch (reason) {
        case Reason::picc_tag: return "picc_tag";
        case Reason::mac: return "mac";
        case Reason::input: return "input";
        case Reason::replay: return "replay";
        case Reason::unauthenticated: return "unauthenticated";
        case Reason::none: break;
    }
    return nullptr;
}

// One line's outcome; the JSON after valid and reason is written by the
// worker, the rest by the writer, which alone knows about replays.
struct Line_result {
    bool blank = false;
    Reason reason = Reason::none;
    std::optional<crypto::Uid> uid;
    std::optional<std::uint32_t> counter;
    std::size_t members_end = 0;  // where its members end in the chunk's buffer
};

struct Chunk {
    std::size_t sequence = 0;
    std::size_t first_line = 0;  // 1-based number of its first line
    Line_batch lines;
    std::vector<Line_result> results;
    // Each line's JSON members after valid and reason (,"mode":... without
    // the closing brace), one after the other.
    std::string members;

    // Ready for the next lines; buffers that a long line made large are
    // given back rather than kept.
    void clear() {
        lines.clear();
        results.clear();
        members.clear();
        if (lines.text.capacity() > 2 * chunk_bytes) {
            std::string().swap(lines.text);
        }
        if (members.capacity() > 8 * chunk_bytes) {
            std::string().swap(members);
        }
    }
};

// Everything the workers share, read-only once set up.
struct Batch_setup {
    Verify_options verify;
    std::optional<Mode> mode;
    std::optional<Url_template> tmpl;
    Given_keys keys;
    std::unique_ptr<Prepared_keys> prepared;
    std::size_t max_line = default_max_line;
};

void write_input_error(std::string& members, const std::string& error) {
    members += ',';
    Json_writer json(members);
    for (const char* name : {"mode", "picc_tag", "uid", "counter", "tamper", "tamper_authenticated",
                             "file_data", "file_data_authenticated", "mac_input"}) {
        json.key(name).null();
    }
    json.key("error").string(error);
}

// Checks one line; the JSON members after valid and reason go to the end of
// members, a chunk's shared buffer. A line that cannot be checked is an
// input result; anything else (out of memory) stops the batch.
Line_result check_line(const Batch_setup& setup, std::string_view line, std::string& members) {
    Line_result result;
    const std::size_t start = members.size();
    try {
        const Raw_read raw = setup.tmpl ? from_template(line, *setup.tmpl) : from_query(line);
        const Decoded_read d = decode_read(raw, setup.verify, setup.mode);
        const Outcome outcome = check_read(d.mode, setup.keys, d.read, setup.prepared.get(), false);
        const crypto::Read_check& check = outcome.check;
        if (check.error) {
            throw_read_problem(raw, check);
        }
        const bool tag_failed = check.failure == crypto::Read_failure::picc_tag;
        if (!check.valid()) {
            result.reason = tag_failed ? Reason::picc_tag : Reason::mac;
        } else if (setup.verify.strict && !covered_by_mac(d, check)) {
            result.reason = Reason::unauthenticated;
        }
        if (!tag_failed) {
            result.uid = check.values.uid;
            if (check.values.counter) {
                result.counter = crypto::Counter_value(*check.values.counter);
            }
        }
        members += ',';
        Json_writer json(members);
        write_read_members(json, d, check);
    } catch (const Usage_error& error) {
        result = Line_result{};
        result.reason = Reason::input;
        members.resize(start);
        write_input_error(members, error.what());
    }
    result.members_end = members.size();
    return result;
}

void check_chunk(const Batch_setup& setup, Chunk& chunk) {
    std::string_view text = chunk.lines.text;
    auto overlong = chunk.lines.overlong.begin();
    for (std::size_t index = 0; !text.empty(); ++index) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (overlong != chunk.lines.overlong.end() && *overlong == index) {
            ++overlong;
            Line_result result;
            result.reason = Reason::input;
            write_input_error(chunk.members, "longer than --max-line, " +
                                                 std::to_string(setup.max_line) + " bytes");
            result.members_end = chunk.members.size();
            chunk.results.push_back(result);
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            Line_result blank;
            blank.blank = true;
            blank.members_end = chunk.members.size();
            chunk.results.push_back(blank);
            continue;
        }
        chunk.results.push_back(check_line(setup, line, chunk.members));
    }
}

struct Counts {
    std::size_t reads = 0;
    std::size_t valid = 0;
    std::array<std::size_t, 6> by_reason{};
};

void append_number(std::string& out, std::size_t value) {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

// FNV-1a over the UID's bytes.
struct Uid_hash {
    std::size_t operator()(const crypto::Uid& uid) const {
        return std::accumulate(
            uid.begin(), uid.end(), std::size_t{1469598103934665603ULL},
            [](std::size_t h, std::uint8_t b) { return (h ^ b) * 1099511628211ULL; });
    }
};

}  // namespace

int run_batch(const Batch_options& options) {
    Batch_setup setup;
    setup.verify = options.keys;
    setup.mode = decode_mode(options.keys.mode);
    if (options.keys.url_template) {
        setup.tmpl = parse_template_option(*options.keys.url_template, setup.mode);
    }
    if (!options.keys.meta_key && (!setup.tmpl || setup.tmpl->has(Field::picc))) {
        throw Usage_error(
            "--meta-key: missing; it decrypts the reads' card data (for reads without card "
            "data, give a --template without {picc})");
    }
    // Keys are decoded for the mode when it is given; otherwise each line's
    // card data tells it, and a key that does not fit an LRP line is that
    // line's error.
    const Mode key_mode = setup.mode.value_or(Mode::aes);
    setup.keys = decode_given_keys(options.keys, true, key_mode, key_mode);
    setup.prepared = std::make_unique<Prepared_keys>(setup.keys, setup.mode);

    const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t jobs =
        options.jobs ? decode_decimal("--jobs", *options.jobs, 1, 1024) : hardware;
    if (options.max_line) {
        setup.max_line = decode_decimal("--max-line", *options.max_line, 1, 64 * 1024 * 1024);
    }
    if (options.keys.tt_offset) {
        static_cast<void>(
            decode_decimal("--tt-offset", *options.keys.tt_offset, 0, crypto::counter_max));
    }
    // Every file is checked before any output, and read one at a time.
    if (const auto problem = check_files(options.files)) {
        throw Usage_error(*problem);
    }
    Line_reader reader(options.files, setup.max_line);
    const Interrupt_guard interrupt_guard;

    // Chunks go from the reader to the workers and, checked, to the writer
    // here, which takes them in input order.
    // One lock; each party waits on a condition of its own, so a change
    // wakes only who can act on it (the reader for space, a worker for a
    // chunk, the writer for results).
    std::mutex mutex;
    std::condition_variable space_ready;
    std::condition_variable work_ready;
    std::condition_variable results_ready;
    const auto notify_everyone = [&] {
        space_ready.notify_all();
        work_ready.notify_all();
        results_ready.notify_all();
    };
    std::deque<std::unique_ptr<Chunk>> to_check;
    std::map<std::size_t, std::unique_ptr<Chunk>> checked;
    std::size_t in_flight = 0;        // chunks
    std::size_t in_flight_bytes = 0;  // their input
    bool input_done = false;
    std::size_t chunk_count = 0;
    std::size_t workers_running = jobs;
    std::atomic<bool> stop{false};
    std::optional<std::string> fatal;  // what stopped the batch, first come
    const auto fail = [&](std::string why) {
        const std::lock_guard lock(mutex);
        if (!fatal) {
            fatal = std::move(why);
        }
        stop = true;
        notify_everyone();
    };
    const std::size_t max_chunks = std::min(jobs * chunks_in_flight_per_job, chunks_at_most);
    std::vector<std::unique_ptr<Chunk>> free_chunks;
    std::size_t chunks_made = 0;

    const auto read_input = [&] {
        try {
            std::size_t line = 1;
            const auto should_stop = [&] { return stop.load() || interrupt_signal() != 0; };
            for (std::size_t sequence = 0;; ++sequence) {
                std::unique_ptr<Chunk> chunk;
                {
                    std::unique_lock lock(mutex);
                    space_ready.wait(lock, [&] {
                        return stop.load() || !free_chunks.empty() || chunks_made < max_chunks;
                    });
                    if (stop) {
                        break;
                    }
                    if (free_chunks.empty()) {
                        ++chunks_made;
                        chunk = std::make_unique<Chunk>();
                    } else {
                        chunk = std::move(free_chunks.back());
                        free_chunks.pop_back();
                    }
                }
                if (!reader.next(chunk->lines, chunk_bytes, lines_per_chunk, idle_ms,
                                 should_stop)) {
                    break;
                }
                chunk->sequence = sequence;
                chunk->first_line = line;
                line += chunk->lines.lines;
                const std::size_t bytes = chunk->lines.text.size();
                std::unique_lock lock(mutex);
                space_ready.wait(lock, [&] {
                    return stop.load() || in_flight == 0 ||
                           in_flight_bytes + bytes <= bytes_in_flight;
                });
                if (stop) {
                    break;
                }
                ++in_flight;
                in_flight_bytes += bytes;
                ++chunk_count;
                to_check.push_back(std::move(chunk));
                work_ready.notify_one();
            }
        } catch (const std::bad_alloc&) {
            fail(reader.where() + ": out of memory");
        } catch (const std::exception& error) {
            fail(reader.where() + ": " + error.what());
        }
        const std::lock_guard lock(mutex);
        input_done = true;
        work_ready.notify_all();
        results_ready.notify_all();
    };
    const auto check_chunks = [&] {
        std::size_t first_line = 0;
        try {
            for (;;) {
                std::unique_ptr<Chunk> chunk;
                {
                    std::unique_lock lock(mutex);
                    work_ready.wait(lock, [&] { return !to_check.empty() || input_done || stop; });
                    if (to_check.empty() || stop) {
                        break;
                    }
                    chunk = std::move(to_check.front());
                    to_check.pop_front();
                }
                first_line = chunk->first_line;
                check_chunk(setup, *chunk);
                const std::lock_guard lock(mutex);
                const std::size_t sequence = chunk->sequence;
                checked.emplace(sequence, std::move(chunk));
                results_ready.notify_one();
            }
        } catch (const std::bad_alloc&) {
            fail("out of memory checking the lines from " + std::to_string(first_line));
        } catch (const std::exception& error) {
            fail("checking the lines from " + std::to_string(first_line) + ": " + error.what());
        }
        const std::lock_guard lock(mutex);
        --workers_running;
        results_ready.notify_all();
    };

    // The threads: the reader, and as many workers as could be started (a
    // tight memory limit may refuse some).
    std::vector<std::thread> workers;
    std::optional<std::thread> reading;
    try {
        reading.emplace(read_input);
        while (workers.size() < jobs) {
            workers.emplace_back(check_chunks);
        }
    } catch (const std::system_error& error) {
        if (!reading || workers.empty()) {
            fail(std::string("cannot start a thread: ") + error.what());
        }
    }
    {
        const std::lock_guard lock(mutex);
        workers_running -= jobs - workers.size();
        if (!reading) {
            input_done = true;
        }
        notify_everyone();
    }

    // The writer: replay check and output in input order, each chunk's lines
    // written whole, and nothing after the first write error.
    const bool progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    const auto started = std::chrono::steady_clock::now();
    auto last_progress = started;
    Counts counts;
    std::unordered_map<crypto::Uid, std::pair<std::uint32_t, std::size_t>, Uid_hash> last_valid;
    std::size_t last_line = 0;
    try {
        std::string out;  // a chunk's lines, the buffer kept from chunk to chunk
        for (std::size_t next = 0;; ++next) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock lock(mutex);
                results_ready.wait(lock, [&] {
                    return checked.count(next) != 0 || (input_done && next >= chunk_count) ||
                           workers_running == 0;
                });
                const auto found = checked.find(next);
                if (found == checked.end()) {
                    break;
                }
                chunk = std::move(found->second);
                checked.erase(found);
                --in_flight;
                in_flight_bytes -= chunk->lines.text.size();
                space_ready.notify_one();
            }
            out.clear();
            const Counts before = counts;  // what was written, should the write fail
            std::size_t members_start = 0;
            for (std::size_t i = 0; i < chunk->results.size(); ++i) {
                Line_result& result = chunk->results[i];
                if (result.blank) {
                    continue;
                }
                const std::size_t line = chunk->first_line + i;
                std::optional<std::size_t> previous_line;
                if (result.reason == Reason::none && !options.no_replay_check && result.uid &&
                    result.counter) {
                    const auto [slot, first] =
                        last_valid.try_emplace(*result.uid, *result.counter, line);
                    if (!first) {
                        if (*result.counter <= slot->second.first) {
                            result.reason = Reason::replay;
                            previous_line = slot->second.second;
                        } else {
                            slot->second = {*result.counter, line};
                        }
                    }
                }
                ++counts.reads;
                if (result.reason == Reason::none) {
                    ++counts.valid;
                } else {
                    ++counts.by_reason[static_cast<std::size_t>(result.reason)];
                }
                out += "{\"line\":";
                append_number(out, line);
                out += result.reason == Reason::none ? ",\"valid\":true,\"reason\":null"
                                                     : ",\"valid\":false,\"reason\":\"";
                if (result.reason != Reason::none) {
                    out += reason_name(result.reason);
                    out += '"';
                }
                out.append(chunk->members, members_start, result.members_end - members_start);
                members_start = result.members_end;
                if (previous_line) {
                    out += ",\"previous_line\":";
                    append_number(out, *previous_line);
                }
                out += "}\n";
            }
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
                std::fflush(stdout) != 0) {
                fail(std::string("cannot write standard output: ") + std::strerror(errno));
                counts = before;
                break;
            }
            last_line = chunk->first_line + chunk->results.size() - 1;
            chunk->clear();
            {
                const std::lock_guard lock(mutex);
                free_chunks.push_back(std::move(chunk));
                space_ready.notify_one();
            }
            if (progress) {
                const auto now = std::chrono::steady_clock::now();
                if (now - started > std::chrono::seconds(1) &&
                    now - last_progress > std::chrono::milliseconds(100)) {
                    last_progress = now;
                    const double seconds = std::chrono::duration<double>(now - started).count();
                    static_cast<void>(std::fprintf(stderr, "\rsdm-vector: %zu reads, %.0f reads/s ",
                                                   counts.reads,
                                                   static_cast<double>(counts.reads) / seconds));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        fail("out of memory after line " + std::to_string(last_line));
    }
    stop = true;
    {
        const std::lock_guard lock(mutex);
        notify_everyone();
    }
    if (reading) {
        reading->join();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (progress) {
        static_cast<void>(std::fputs("\r\033[K", stderr));
    }
    const int signal = interrupt_signal();
    if (fatal) {
        static_cast<void>(std::fprintf(stderr, "sdm-vector: %s\n", fatal->c_str()));
    } else if (reader.failure()) {
        static_cast<void>(std::fprintf(stderr, "sdm-vector: %s\n", reader.failure()->c_str()));
    } else if (signal != 0) {
        static_cast<void>(std::fprintf(stderr,
                                       "sdm-vector: stopped by %s: the lines up to %zu are "
                                       "checked and written\n",
                                       signal_name(signal), last_line));
    }
    if (!options.quiet) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string unauthenticated;
        if (options.keys.strict) {
            unauthenticated =
                ", unauthenticated " +
                std::to_string(counts.by_reason[static_cast<std::size_t>(Reason::unauthenticated)]);
        }
        static_cast<void>(std::fprintf(
            stderr,
            "sdm-vector: %zu reads, %zu valid, %zu not valid (mac %zu, picc_tag %zu, replay %zu, "
            "input %zu%s), %.3f s, %.0f reads/s\n",
            counts.reads, counts.valid, counts.reads - counts.valid,
            counts.by_reason[static_cast<std::size_t>(Reason::mac)],
            counts.by_reason[static_cast<std::size_t>(Reason::picc_tag)],
            counts.by_reason[static_cast<std::size_t>(Reason::replay)],
            counts.by_reason[static_cast<std::size_t>(Reason::input)], unauthenticated.c_str(),
            seconds, seconds > 0 ? static_cast<double>(counts.reads) / seconds : 0.0));
    }
    if (fatal || reader.failure()) {
        return 2;
    }
    if (signal != 0) {
        return interrupted_status(signal);
    }
    return counts.valid == counts.reads ? 0 : 1;
}
