#pragma once

// The threads of a batch: one reads the log in chunks of lines, workers check
// the chunks, and the caller takes them back checked, in input order. What is
// in flight is bounded by bytes of input, whatever the lines hold and however
// many jobs there are; chunks are kept and used again, so their buffers are
// allocated once. The first failure (a read error, no memory, a thread that
// cannot start) stops it all, and so does a signal: the chunks read by then
// are checked and handed back.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/line_reader.hpp"
#include "core/common/reason.hpp"
#include "crypto/card_data.hpp"

// One line's outcome, and where its JSON stands in the chunk's output: the
// worker writes it whole, as if it were no replay; the writer, which alone
// knows about replays, rewrites those.
struct Line_result {
    bool blank = false;
    Reason reason = Reason::none;
    std::optional<crypto::Uid> uid;
    std::optional<std::uint32_t> counter;
    std::size_t start = 0;    // where its line starts
    std::size_t members = 0;  // where the members after valid and reason start
    std::size_t end = 0;      // after its newline
};

struct Chunk {
    std::size_t sequence = 0;
    std::size_t first_line = 0;  // 1-based number of its first line
    Line_batch lines;
    std::vector<Line_result> results;
    // The lines' JSON, one after the other.
    std::string output;

    // Ready for the next lines; buffers that a long line made large are given
    // back rather than kept.
    void clear();
};

class Batch_pipeline {
public:
    // check runs on the workers, on one chunk at a time.
    Batch_pipeline(Line_reader& reader, std::size_t jobs, std::function<void(Chunk&)> check);
    Batch_pipeline(const Batch_pipeline&) = delete;
    Batch_pipeline& operator=(const Batch_pipeline&) = delete;
    Batch_pipeline(Batch_pipeline&&) = delete;
    Batch_pipeline& operator=(Batch_pipeline&&) = delete;
    ~Batch_pipeline();

    // The reader, and as many workers as can be started (a tight memory
    // limit may refuse some); none at all is a failure.
    void start();
    // The next chunk in input order, checked, or null when there is none.
    std::unique_ptr<Chunk> next();
    // A chunk written, for the reader to fill again.
    void give_back(std::unique_ptr<Chunk> chunk);
    // Stops everything; the first failure is the one kept.
    void fail(std::string why);
    // Stops the threads and waits for them; then the failures are final.
    void finish();
    // What stopped everything; and what ended the input early (a read error,
    // no memory while reading), after which the lines before were checked.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
    [[nodiscard]] const std::optional<std::string>& input_failure() const { return input_failure_; }

private:
    void read_input();
    void check_chunks();
    std::unique_ptr<Chunk> empty_chunk();
    void notify_everyone();

    Line_reader& reader_;
    std::size_t jobs_;
    std::function<void(Chunk&)> check_;
    std::size_t max_chunks_;

    // One lock; each party waits on a condition of its own, so a change wakes
    // only who can act on it (the reader for space, a worker for a chunk, the
    // writer for results).
    std::mutex mutex_;
    std::condition_variable space_ready_;
    std::condition_variable work_ready_;
    std::condition_variable results_ready_;
    std::deque<std::unique_ptr<Chunk>> to_check_;
    std::map<std::size_t, std::unique_ptr<Chunk>> checked_;
    std::vector<std::unique_ptr<Chunk>> free_chunks_;
    std::size_t chunks_made_ = 0;
    std::size_t in_flight_ = 0;        // chunks handed to the workers, not yet back
    std::size_t in_flight_bytes_ = 0;  // their input
    std::size_t chunk_count_ = 0;
    std::size_t next_ = 0;  // the sequence next() hands out
    bool input_done_ = false;
    std::size_t workers_running_ = 0;
    std::atomic<bool> stop_{false};
    std::optional<std::string> failure_;
    std::optional<std::string> input_failure_;

    std::optional<std::thread> reading_;
    std::vector<std::thread> workers_;
};
