#include "core/batch/batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>

#include "core/batch/batch_lines.hpp"
#include "core/batch/batch_pipeline.hpp"
#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/line_reader.hpp"
#include "core/common/usage_error.hpp"
#include "core/read/read_check.hpp"
#include "core/read/read_report.hpp"
#include "core/read/read_result.hpp"
#include "core/read/read_verifier.hpp"
#include "core/replay/replay_check.hpp"
#include "core/replay/replay_state.hpp"
#include "core/replay/replay_store.hpp"

namespace {

// Everything the workers share, read-only once set up.
struct Batch_setup {
    explicit Batch_setup(const Batch_options& options)
        : verifier(options.keys), spelling(options.spelling) {}
    Read_verifier verifier;
    Input_spelling spelling;
    std::size_t max_line = default_max_line;
    std::size_t jobs = 1;
    [[nodiscard]] Line_check line_check() const { return {verifier, spelling, max_line}; }
};

// The options checked and the keys set up, before any input is read; every
// fault is a usage error.
std::unique_ptr<Batch_setup> set_up(const Batch_options& options) {
    auto setup = std::make_unique<Batch_setup>(options);
    const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
    setup->jobs =
        options.jobs ? decode_decimal(SDM_INPUT(jobs), *options.jobs, jobs_range) : hardware;
    if (options.max_line) {
        setup->max_line = decode_decimal(SDM_INPUT(max_line), *options.max_line, max_line_range);
    }
    // Every file is checked before any output; they are read one at a time.
    if (const auto problem = check_files(options.files)) {
        throw Usage_error(*problem);
    }
    return setup;
}

struct Counts {
    std::size_t reads = 0;
    std::size_t valid = 0;
    std::array<std::size_t, reason_count> by_reason{};

    [[nodiscard]] std::size_t of(Reason reason) const {
        return by_reason[static_cast<std::size_t>(reason)];
    }
};

// Writes the checked chunks in input order: the replay check, then each line
// through the JSON writer, a chunk at a time, and the progress on a terminal.
class Batch_writer {
public:
    // state: an SQLite file, whose advances are written at the end in one
    // transaction; shared: a store that others update at the same time
    // (PostgreSQL), advanced read by read as serve does.
    Batch_writer(const Batch_options& options, Replay_state* state, Replay_store* shared)
        : replay_check_(!options.no_replay_check),
          progress_(!options.quiet && isatty(STDERR_FILENO) == 1),
          state_(state),
          shared_(shared),
          files_(options.files.empty() ? std::vector<std::string>{"-"} : options.files) {}

    // The valid reads that advanced a counter in this batch, for the state:
    // each UID with its last counter and where it stands.
    void store_advances() {
        for (const auto& [key, advance] : advances_) {
            Stored_counter stored;
            for (std::size_t i = 0; i < stored.uid.size(); ++i) {
                stored.uid[i] = static_cast<std::uint8_t>(key >> (8 * i));
            }
            stored.counter = advance.counter;
            stored.file = file_label(files_[advance.file], advance.file);
            stored.line = advance.line;
            state_->store(stored);
        }
    }

    // False, with the counts of what was written, when standard output fails.
    bool write(Chunk& chunk) {
        out_.clear();
        const Counts before = counts_;
        std::size_t run = 0;  // the lines written as the workers wrote them, from here
        const auto& starts = chunk.lines.file_starts;
        auto next_start = starts.begin();
        for (std::size_t i = 0; i < chunk.results.size(); ++i) {
            const std::size_t line = chunk.first_line + i;
            for (; next_start != starts.end() && next_start->first == i; ++next_start) {
                file_ = next_start->second;
                file_first_line_ = line;
            }
            Line_result& result = chunk.results[i];
            if (result.blank) {
                continue;
            }
            std::optional<Previous> previous;
            try {
                previous = count(result, line);
            } catch (const Store_unavailable&) {
                // The lines before this one go out; the batch stops here.
                out_.append(chunk.output, run, result.start - run);
                static_cast<void>(std::fwrite(out_.data(), 1, out_.size(), stdout));
                static_cast<void>(std::fflush(stdout));
                last_line_ = line - 1;
                throw;
            }
            if (previous) {
                out_.append(chunk.output, run, result.start - run);
                write_replay(chunk.output, result, line, *previous);
                run = result.end;
            }
        }
        // Most chunks hold no replay: their lines go out as the workers wrote them.
        std::string_view text = chunk.output;
        if (run != 0) {
            out_.append(chunk.output, run);
            text = out_;
        }
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0) {
            counts_ = before;
            return false;
        }
        last_line_ = chunk.first_line + chunk.results.size() - 1;
        show_progress();
        return true;
    }

    [[nodiscard]] const Counts& counts() const { return counts_; }
    [[nodiscard]] std::size_t last_line() const { return last_line_; }
    [[nodiscard]] double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    void clear_progress() const {
        if (progress_) {
            static_cast<void>(std::fputs("\r\033[K", stderr));
        }
    }

private:
    // The read a replay repeats: a line of this batch, or a read of an
    // earlier batch that the state names by file and line.
    struct Previous {
        std::size_t line = 0;
        std::optional<std::string> stored_file;
        std::optional<std::uint32_t> shared_counter;  // what the shared store holds
        bool stored_by_serve = false;                 // a tap, not a log's line
    };

    // Counts the read, and says whether it replays an earlier one.
    std::optional<Previous> count(Line_result& result, std::size_t line) {
        std::optional<Previous> previous;
        if (replay_check_ && result.reason == Reason::none) {
            previous = replay_of(result, line);
            if (previous) {
                result.reason = Reason::replay;
            }
        }
        ++counts_.reads;
        if (result.reason == Reason::none) {
            ++counts_.valid;
        } else {
            ++counts_.by_reason[static_cast<std::size_t>(result.reason)];
        }
        return previous;
    }

    std::optional<Previous> replay_of(const Line_result& result, std::size_t line) {
        if (!result.uid || !result.counter) {
            return std::nullopt;
        }
        std::uint64_t key = 0;
        if (state_ != nullptr) {
            for (std::size_t i = 0; i < result.uid->size(); ++i) {
                key |= std::uint64_t{(*result.uid)[i]} << (8 * i);
            }
            // Until a UID advances in this batch, its counter is the stored one.
            if (advances_.find(key) == advances_.end()) {
                const std::optional<Stored_counter> stored = state_->find(*result.uid);
                if (stored && *result.counter <= stored->counter) {
                    return Previous{static_cast<std::size_t>(stored->line), stored->file,
                                    std::nullopt, stored->from_serve()};
                }
            }
        }
        if (const auto previous_line = replays_.check(true, result.uid, result.counter, line)) {
            return Previous{*previous_line, std::nullopt, std::nullopt};
        }
        if (shared_ != nullptr) {
            const Replay_advance advance = shared_->advance(*result.uid, *result.counter);
            if (!advance.accepted) {
                return Previous{0, std::nullopt, advance.stored.value_or(0)};
            }
        }
        if (state_ != nullptr) {
            advances_[key] = Advance{*result.counter, file_, line - file_first_line_ + 1};
        }
        return std::nullopt;
    }

    // The line again, as a replay of the previous one: what the worker wrote
    // after its reason, and previous_line.
    void write_replay(const std::string& output, const Line_result& result, std::size_t line,
                      const Previous& previous) {
        Json_writer json(out_);
        write_line_start(json, line, Reason::replay);
        const std::size_t members_end = result.end - 2;  // before the closing "}\n"
        json.members(std::string_view(output).substr(result.members, members_end - result.members));
        if (previous.shared_counter) {
            json.key("previous").begin_object();
            json.key("counter").number(*previous.shared_counter);
            json.end_object();
        } else if (previous.stored_by_serve) {
            json.key("previous").begin_object();
            json.key("source").string("serve");
            json.key("file").null();
            json.key("line").null();
            json.end_object();
        } else if (previous.stored_file) {
            json.key("previous").begin_object();
            json.key("file").string(*previous.stored_file);
            json.key("line").number(static_cast<std::int64_t>(previous.line));
            json.end_object();
        } else {
            json.key("previous_line").number(static_cast<std::int64_t>(previous.line));
        }
        json.end_object().end_line();
    }

    void show_progress() {
        if (!progress_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - started_ > std::chrono::seconds(1) &&
            now - last_progress_ > std::chrono::milliseconds(100)) {
            last_progress_ = now;
            static_cast<void>(std::fprintf(stderr, "\rsdm-vector: %zu reads, %.0f reads/s ",
                                           counts_.reads,
                                           static_cast<double>(counts_.reads) / seconds()));
        }
    }

    // A UID's counter that went up in this batch: the last one, and where.
    struct Advance {
        std::uint32_t counter = 0;
        std::size_t file = 0;  // its place in files_
        std::size_t line = 0;  // in that file
    };

    bool replay_check_;
    bool progress_;
    Replay_state* state_;
    Replay_store* shared_;
    std::vector<std::string> files_;
    std::size_t file_ = 0;             // the file of the lines being written
    std::size_t file_first_line_ = 1;  // the batch's number of its first line
    std::unordered_map<std::uint64_t, Advance> advances_;
    Replay_check replays_;
    Counts counts_;
    std::string out_;  // a chunk's lines; the buffer is kept from chunk to chunk
    std::size_t last_line_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_progress_ = started_;
};

void print_summary(const Batch_writer& writer, bool strict) {
    const Counts& counts = writer.counts();
    const double seconds = writer.seconds();
    const std::string unauthenticated =
        strict ? ", unauthenticated " + std::to_string(counts.of(Reason::unauthenticated)) : "";
    static_cast<void>(std::fprintf(
        stderr,
        "sdm-vector: %zu reads, %zu valid, %zu not valid (mac %zu, picc_tag %zu, replay %zu, "
        "input %zu%s), %.3f s, %.0f reads/s\n",
        counts.reads, counts.valid, counts.reads - counts.valid, counts.of(Reason::mac),
        counts.of(Reason::picc_tag), counts.of(Reason::replay), counts.of(Reason::input),
        unauthenticated.c_str(), seconds,
        seconds > 0 ? static_cast<double>(counts.reads) / seconds : 0.0));
}

}  // namespace

namespace {

// Every chunk through the writer in order, until the input ends or a fault
// stops the pipeline.
void write_chunks(Batch_pipeline& pipeline, Batch_writer& writer) {
    try {
        while (std::unique_ptr<Chunk> chunk = pipeline.next()) {
            if (!writer.write(*chunk)) {
                pipeline.fail(std::string("cannot write standard output: ") + std::strerror(errno));
                break;
            }
            pipeline.give_back(std::move(chunk));
        }
    } catch (const std::bad_alloc&) {
        pipeline.fail("out of memory after line " + std::to_string(writer.last_line()));
    } catch (const Usage_error& error) {  // the state could not be read
        pipeline.fail(error.what());
    } catch (const Store_unavailable& error) {
        pipeline.fail(error.what());
    }
}

// The state takes this batch's counters only when it was checked to its
// end; otherwise it stays as it was.
void commit_state(Replay_state& state, Batch_pipeline& pipeline, Batch_writer& writer) {
    if (pipeline.failure() || pipeline.input_failure() || interrupt_signal() != 0) {
        return;
    }
    try {
        writer.store_advances();
        state.commit();
    } catch (const Usage_error& error) {
        pipeline.fail(error.what());
    } catch (const std::bad_alloc&) {
        pipeline.fail("out of memory writing the replay state");
    }
}

// What stopped the batch, the summary, and the exit status.
int finish(const Batch_options& options, const Batch_pipeline& pipeline,
           const Batch_writer& writer) {
    writer.clear_progress();
    const int signal = interrupt_signal();
    const std::optional<std::string>& fault =
        pipeline.failure() ? pipeline.failure() : pipeline.input_failure();
    if (fault) {
        const std::string text = spelled(*fault, options.spelling);
        static_cast<void>(std::fprintf(stderr, "sdm-vector: %s\n", text.c_str()));
    } else if (signal != 0) {
        static_cast<void>(std::fprintf(stderr,
                                       "sdm-vector: stopped by %s: the lines up to %zu are "
                                       "checked and written\n",
                                       signal_name(signal), writer.last_line()));
    }
    if (!options.quiet) {
        print_summary(writer, options.keys.strict);
    }
    if (fault) {
        return 2;
    }
    if (signal != 0) {
        return interrupted_status(signal);
    }
    return writer.counts().valid == writer.counts().reads ? 0 : 1;
}

}  // namespace

int run_batch(const Batch_options& options) {
    const std::unique_ptr<Batch_setup> owned_setup = set_up(options);
    const Batch_setup& setup = *owned_setup;
    if (options.state && options.no_replay_check) {
        throw Usage_error(
            SDM_INPUT(state) ": it keeps the replay check's counters, which " SDM_INPUT(
                no_replay_check) " turns off");
    }
    // Before any input is read: a batch on the same state waits here.
    std::optional<Replay_state> state;
    std::unique_ptr<Replay_store> shared;
    if (options.state && is_database_url(*options.state)) {
        shared = open_replay_store(options.state, 1);
    } else if (options.state) {
        state.emplace(*options.state, Replay_state::Access::write);
    }
    Line_reader reader(options.files, setup.max_line);
    const Interrupt_guard interrupt_guard;
    Batch_pipeline pipeline(reader, setup.jobs, [check = setup.line_check()](Chunk& chunk) {
        check_chunk(check, chunk);
    });
    pipeline.start();
    Batch_writer writer(options, state ? &*state : nullptr, shared.get());
    write_chunks(pipeline, writer);
    pipeline.finish();
    if (state) {
        commit_state(*state, pipeline, writer);
    }
    return finish(options, pipeline, writer);
}
