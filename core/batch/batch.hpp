#pragma once

// A batch of tag reads, one a line, checked in parallel (batch_pipeline),
// and here the replays found as the checked lines come in order: a read whose
// counter is not above the last valid one of the same UID, earlier in the
// log or, with a state, in an earlier batch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/batch/batch_lines.hpp"
#include "core/batch/batch_pipeline.hpp"
#include "core/common/reason.hpp"
#include "core/common/usage_error.hpp"
#include "core/read/read_options.hpp"
#include "core/replay/replay_check.hpp"

class Replay_state;
class Replay_store;

struct Batch_options {
    Read_options keys;  // mode, keys, diversification and template, as for verify
    std::optional<std::string> jobs;
    std::optional<std::string> max_line;  // bytes; a longer line is an input error
    bool no_replay_check = false;
    bool quiet = false;
    std::optional<std::string> state;  // an SQLite file of the replay state between batches
    std::vector<std::string> files;    // standard input when empty
    Input_spelling spelling;           // how the lines' errors name inputs
};

struct Batch_counts {
    std::size_t reads = 0;
    std::size_t valid = 0;
    std::array<std::size_t, reason_count> by_reason{};

    [[nodiscard]] std::size_t of(Reason reason) const {
        return by_reason[static_cast<std::size_t>(reason)];
    }
};

// The checked chunks taken in input order: each read counted and checked for
// a replay, and the chunk's lines given on with the replays marked.
class Batch_tally {
public:
    // Takes a chunk's lines; false when they could not be written.
    using Line_sink = std::function<bool(std::string_view)>;

    // state: an SQLite file, whose advances are written at the end in one
    // transaction; shared: a store that others update at the same time
    // (PostgreSQL), advanced read by read as serve does.
    Batch_tally(const Batch_options& options, Replay_state* state, Replay_store* shared);

    // The chunk's lines to out. When out fails the chunk's reads are not
    // counted, and it is false. When the shared store fails, the lines before
    // the read that met it go to out, and Store_unavailable is thrown.
    bool write(Chunk& chunk, const Line_sink& out);
    // The valid reads that advanced a counter in this batch, into the state:
    // each UID with its last counter and where it stands.
    void store_advances();

    [[nodiscard]] const Batch_counts& counts() const { return counts_; }
    // The batch's number of the last line written.
    [[nodiscard]] std::size_t last_line() const { return last_line_; }

private:
    // The read a replay repeats: a line of this batch, or a read of an
    // earlier batch that the state names by file and line.
    struct Previous {
        std::size_t line = 0;
        std::optional<std::string> stored_file;
        std::optional<std::uint32_t> shared_counter;  // what the shared store holds
        bool stored_by_serve = false;                 // a tap, not a log's line
    };
    // A UID's counter that went up in this batch: the last one, and where.
    struct Advance {
        std::uint32_t counter = 0;
        std::size_t file = 0;  // its place in files_
        std::size_t line = 0;  // in that file
    };

    // Counts the read, and says whether it replays an earlier one.
    std::optional<Previous> count(Line_result& result, std::size_t line);
    std::optional<Previous> replay_of(const Line_result& result, std::size_t line);
    // The line again, as a replay of the previous one: what the worker wrote
    // after its reason, and previous_line.
    void write_replay(const std::string& output, const Line_result& result, std::size_t line,
                      const Previous& previous);

    bool replay_check_;
    Replay_state* state_;
    Replay_store* shared_;
    std::vector<std::string> files_;
    std::size_t file_ = 0;             // the file of the lines being written
    std::size_t file_first_line_ = 1;  // the batch's number of its first line
    std::unordered_map<std::uint64_t, Advance> advances_;
    Replay_check replays_;
    Batch_counts counts_;
    std::string out_;  // a chunk's lines; the buffer is kept from chunk to chunk
    std::size_t last_line_ = 0;
};
