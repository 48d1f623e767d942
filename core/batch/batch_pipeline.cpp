/*
 * Runs a check over an input on several threads and gives the results back in input order. Chunks
 * go round in a circle: read_input fills one and queues it in to_check_, check_chunks moves it to
 * checked_, next() hands it out by sequence, and give_back() returns it to free_chunks_ for the
 * reader. The queues and counters are shared under mutex_. Call start() once, then next() and
 * give_back() in turn until next() gives null, then finish() before reading the failures.
 */
#include "core/batch/batch_pipeline.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "core/common/interrupt.hpp"

namespace {

constexpr std::size_t lines_per_chunk = 4096;
constexpr std::size_t chunk_bytes = std::size_t{256} * 1024;
// Room for 16 full chunks of 256 KiB.
constexpr std::size_t bytes_in_flight = std::size_t{4} * 1024 * 1024;
constexpr std::size_t chunks_per_job = 4;
// At most this many chunks exist, whatever the jobs (more jobs than chunks
// could not all be busy). The JSON of a line is at most a small multiple of
// its length, so the output in flight is bounded with the input.
constexpr std::size_t chunks_at_most = 32;
constexpr int idle_ms = 50;  // the lines of a quiet input are checked after this

}  // namespace

void Chunk::clear() {
    lines.clear();
    results.clear();
    output.clear();
    // clear() on a string usually keeps its capacity; the swap with an empty one releases it. The
    // output limit below, 2 MiB, lies above the 4096 * 384 bytes (1.5 MiB) reserved for 4096
    // lines, so an ordinary buffer is kept.
    if (lines.text.capacity() > 2 * chunk_bytes) {
        std::string().swap(lines.text);
    }
    if (output.capacity() > 8 * chunk_bytes) {
        std::string().swap(output);
    }
}

Batch_pipeline::Batch_pipeline(Line_reader& reader, std::size_t jobs,
                               std::function<void(Chunk&)> check)
    : reader_(reader),
      jobs_(jobs),
      check_(std::move(check)),
      max_chunks_(std::min(jobs * chunks_per_job, chunks_at_most)) {}

Batch_pipeline::~Batch_pipeline() {
    finish();
}

void Batch_pipeline::notify_everyone() {
    space_ready_.notify_all();
    work_ready_.notify_all();
    results_ready_.notify_all();
}

void Batch_pipeline::fail(std::string why) {
    const std::lock_guard lock(mutex_);
    if (!failure_) {
        failure_ = std::move(why);
    }
    // Set under the lock, so that no thread can test its wait condition, miss the change and then
    // sleep through the notification.
    stop_ = true;
    notify_everyone();
}

void Batch_pipeline::start() {
    try {
        reading_.emplace([this] { read_input(); });
        while (workers_.size() < jobs_) {
            {
                const std::lock_guard lock(mutex_);
                ++workers_running_;  // before it runs, which may be at once
            }
            try {
                workers_.emplace_back([this] { check_chunks(); });
            } catch (const std::system_error&) {
                const std::lock_guard lock(mutex_);
                // Takes back the count of a worker that never ran; otherwise workers_running_
                // could not reach 0, which next() may be waiting for.
                --workers_running_;
                throw;
            }
        }
    } catch (const std::system_error& error) {
        // One worker is enough to go on with, only slower.
        if (!reading_ || workers_.empty()) {
            fail(std::string("cannot start a thread: ") + error.what());
        }
    }
    // Without a reader thread nobody else would set input_done_.
    if (!reading_) {
        const std::lock_guard lock(mutex_);
        input_done_ = true;
        notify_everyone();
    }
}

void Batch_pipeline::finish() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        notify_everyone();
    }
    // Joined with the lock released, since the threads take it on their way out. The joinable()
    // tests let the destructor call finish() a second time.
    if (reading_ && reading_->joinable()) {
        reading_->join();
    }
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

std::unique_ptr<Chunk> Batch_pipeline::empty_chunk() {
    std::unique_lock lock(mutex_);
    space_ready_.wait(lock,
                      [&] { return stop_ || !free_chunks_.empty() || chunks_made_ < max_chunks_; });
    if (stop_) {
        return nullptr;
    }
    if (free_chunks_.empty()) {
        ++chunks_made_;
        return std::make_unique<Chunk>();
    }
    std::unique_ptr<Chunk> chunk = std::move(free_chunks_.back());
    free_chunks_.pop_back();
    return chunk;
}

void Batch_pipeline::read_input() {
    try {
        std::size_t line = 1;
        const auto should_stop = [this] { return stop_.load() || interrupt_signal() != 0; };
        for (std::size_t sequence = 0;; ++sequence) {
            std::unique_ptr<Chunk> chunk = empty_chunk();
            if (!chunk ||
                !reader_.next(chunk->lines, chunk_bytes, lines_per_chunk, idle_ms, should_stop)) {
                break;
            }
            chunk->sequence = sequence;
            chunk->first_line = line;
            line += chunk->lines.lines;
            const std::size_t bytes = chunk->lines.text.size();
            std::unique_lock lock(mutex_);
            // A chunk bigger than the whole limit is let through once nothing else is in flight.
            // Without that case a 5 MiB line, which max_line_range permits, would wait forever
            // against the 4 MiB limit.
            space_ready_.wait(lock, [&] {
                return stop_ || in_flight_ == 0 || in_flight_bytes_ + bytes <= bytes_in_flight;
            });
            if (stop_) {
                break;
            }
            ++in_flight_;
            in_flight_bytes_ += bytes;
            // Counts only chunks that were queued, so next() does not wait for one dropped at a
            // break above.
            ++chunk_count_;
            to_check_.push_back(std::move(chunk));
            work_ready_.notify_one();
        }
        if (reader_.failure()) {
            const std::lock_guard lock(mutex_);
            input_failure_ = reader_.failure();
        }
    } catch (const std::bad_alloc&) {
        const std::lock_guard lock(mutex_);
        input_failure_ = reader_.where() + ": out of memory";
    } catch (const std::exception& error) {
        const std::lock_guard lock(mutex_);
        input_failure_ = reader_.where() + ": " + error.what();
    }
    // What was read before a failure or a signal is still checked and written.
    const std::lock_guard lock(mutex_);
    input_done_ = true;
    work_ready_.notify_all();
    results_ready_.notify_all();
}

void Batch_pipeline::check_chunks() {
    std::size_t first_line = 0;
    try {
        for (;;) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return !to_check_.empty() || input_done_ || stop_; });
                // The end of the input lets the queue drain first; stop_ leaves the queued chunks
                // unchecked.
                if (to_check_.empty() || stop_) {
                    break;
                }
                chunk = std::move(to_check_.front());
                to_check_.pop_front();
            }
            first_line = chunk->first_line;
            check_(*chunk);
            const std::lock_guard lock(mutex_);
            // Read before the move, as the order in which the arguments of emplace are evaluated
            // is not fixed.
            const std::size_t sequence = chunk->sequence;
            checked_.emplace(sequence, std::move(chunk));
            results_ready_.notify_one();
        }
    } catch (const std::bad_alloc&) {
        fail("out of memory checking the lines from " + std::to_string(first_line));
    } catch (const std::exception& error) {
        fail("checking the lines from " + std::to_string(first_line) + ": " + error.what());
    }
    const std::lock_guard lock(mutex_);
    --workers_running_;
    results_ready_.notify_all();
}

std::unique_ptr<Chunk> Batch_pipeline::next() {
    std::unique_lock lock(mutex_);
    // If chunk 2 is checked before chunk 1, it stays in checked_ until 1 has been handed out. With
    // no worker left a missing chunk can no longer arrive, so the wait ends and null is returned.
    results_ready_.wait(lock, [&] {
        return checked_.count(next_) != 0 || (input_done_ && next_ >= chunk_count_) ||
               workers_running_ == 0;
    });
    const auto found = checked_.find(next_);
    if (found == checked_.end()) {
        return nullptr;
    }
    std::unique_ptr<Chunk> chunk = std::move(found->second);
    checked_.erase(found);
    ++next_;
    --in_flight_;
    // Must equal what read_input added, so the check may not change the size of lines.text.
    in_flight_bytes_ -= chunk->lines.text.size();
    space_ready_.notify_one();
    return chunk;
}

// A caller that keeps its chunks stalls the reader once max_chunks_ of them exist.
void Batch_pipeline::give_back(std::unique_ptr<Chunk> chunk) {
    chunk->clear();
    const std::lock_guard lock(mutex_);
    free_chunks_.push_back(std::move(chunk));
    space_ready_.notify_one();
}
