#include "sdm-vector/commands/batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <thread>

#include "core/batch/batch_lines.hpp"
#include "core/batch/batch_pipeline.hpp"
#include "core/common/inputs.hpp"
#include "core/common/interrupt.hpp"
#include "core/common/line_reader.hpp"
#include "core/common/usage_error.hpp"
#include "core/read/read_check.hpp"
#include "core/read/read_verifier.hpp"
#include "core/replay/replay_state.hpp"
#include "core/replay/replay_store.hpp"
#include "sdm-vector/commands/output.hpp"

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

// What a batch shows on standard error as it goes: the progress on a
// terminal, a second after it started and every tenth of a second on.
class Progress {
public:
    explicit Progress(bool quiet) : shown_(!quiet && isatty(STDERR_FILENO) == 1) {}

    void show(std::size_t reads) {
        if (!shown_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - started_ > std::chrono::seconds(1) &&
            now - last_shown_ > std::chrono::milliseconds(100)) {
            last_shown_ = now;
            static_cast<void>(std::fprintf(stderr, "\rsdm-vector: %zu reads, %.0f reads/s ", reads,
                                           static_cast<double>(reads) / seconds()));
        }
    }
    void clear() const {
        if (shown_) {
            static_cast<void>(std::fputs("\r\033[K", stderr));
        }
    }
    [[nodiscard]] double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

private:
    bool shown_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_shown_ = started_;
};

void print_summary(const Batch_tally& tally, const Progress& progress, bool strict) {
    const Batch_counts& counts = tally.counts();
    const double seconds = progress.seconds();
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

// Every chunk through the tally in order, until the input ends or a fault
// stops the pipeline.
void write_chunks(Batch_pipeline& pipeline, Batch_tally& tally, Progress& progress) {
    const auto write_lines = [](std::string_view text) { return write_out(text); };
    try {
        while (std::unique_ptr<Chunk> chunk = pipeline.next()) {
            if (tally.write(*chunk, write_lines)) {
                progress.show(tally.counts().reads);
            } else {
                pipeline.fail(std::string("cannot write standard output: ") + std::strerror(errno));
                break;
            }
            pipeline.give_back(std::move(chunk));
        }
    } catch (const std::bad_alloc&) {
        pipeline.fail("out of memory after line " + std::to_string(tally.last_line()));
    } catch (const Usage_error& error) {  // the state could not be read
        pipeline.fail(error.what());
    } catch (const Store_unavailable& error) {
        pipeline.fail(error.what());
    }
}

// The state takes this batch's counters only when it was checked to its
// end; otherwise it stays as it was.
void commit_state(Replay_state& state, Batch_pipeline& pipeline, Batch_tally& tally) {
    if (pipeline.failure() || pipeline.input_failure() || interrupt_signal() != 0) {
        return;
    }
    try {
        tally.store_advances();
        state.commit();
    } catch (const Usage_error& error) {
        pipeline.fail(error.what());
    } catch (const std::bad_alloc&) {
        pipeline.fail("out of memory writing the replay state");
    }
}

// What stopped the batch, the summary, and the exit status.
int finish(const Batch_options& options, const Batch_pipeline& pipeline, const Batch_tally& tally,
           const Progress& progress) {
    progress.clear();
    const int signal = interrupt_signal();
    const std::optional<std::string>& fault =
        pipeline.failure() ? pipeline.failure() : pipeline.input_failure();
    if (fault) {
        say(spelled(*fault, options.spelling));
    } else if (signal != 0) {
        static_cast<void>(std::fprintf(stderr,
                                       "sdm-vector: stopped by %s: the lines up to %zu are "
                                       "checked and written\n",
                                       signal_name(signal), tally.last_line()));
    }
    if (!options.quiet) {
        print_summary(tally, progress, options.keys.strict);
    }
    if (fault) {
        return 2;
    }
    if (signal != 0) {
        return interrupted_status(signal);
    }
    return tally.counts().valid == tally.counts().reads ? 0 : 1;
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
        set_store_notices(&say);  // the server's notices, as lines of the command's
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
    Batch_tally tally(options, state ? &*state : nullptr, shared.get());
    Progress progress(options.quiet);
    write_chunks(pipeline, tally, progress);
    pipeline.finish();
    if (state) {
        commit_state(*state, pipeline, tally);
    }
    return finish(options, pipeline, tally, progress);
}
