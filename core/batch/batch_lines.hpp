#pragma once

// One line of a log checked into its JSON line, as batch writes it and the
// C library's sdm_verify_lines returns it: {"line":N, then the members of
// verify --json, or of a read that cannot be checked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/batch_pipeline.hpp"
#include "core/common/inputs.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/usage_error.hpp"
#include "core/read/read_result.hpp"

class Read_verifier;

// Bytes a line may hold; a longer one is an input error.
inline constexpr std::uint32_t default_max_line = 64 * 1024;
// The longest line a batch may be told to take.
inline constexpr Number_range max_line_range{1, 64 * 1024 * 1024};
// The workers of a batch, whichever interface asks: beyond some hundred
// they only take turns, and each holds chunks of its own.
inline constexpr Number_range jobs_range{1, 1024};

// {"line":N,"valid":...,"reason":...: how every line starts.
void write_line_start(Json_writer& json, std::size_t line, Reason reason);
// A line that cannot be checked: {"line":N,"valid":false,"reason":"input","error":...}.
void write_input_error(Json_writer& json, std::size_t line, std::string_view error,
                       Line_result& result);

// Checks one line and writes its JSON after what json wrote. A line that
// cannot be checked is an input result; anything else (out of memory) is
// thrown. checked is the caller's, reused line after line.
Line_result check_line(const Read_verifier& verifier, const Input_spelling& spelling,
                       std::size_t number, std::string_view line, Json_writer& json,
                       Checked_read& checked);

// What the workers of a batch share, read-only.
struct Line_check {
    const Read_verifier& verifier;
    const Input_spelling& spelling;
    std::size_t max_line;
};

// Checks a chunk's lines into its results and output: a worker's part.
void check_chunk(const Line_check& check, Chunk& chunk);

// The line without a CR that ends it; true when it is blank.
bool trim_line(std::string_view& line);

// The JSON lines of a buffer of reads, one a line, as batch writes them but
// without the replay check, appended to out; true when every read is valid.
// Throws Usage_error naming lines when out would grow past max_size bytes.
bool check_lines(const Read_verifier& verifier, std::string_view lines, std::string& out,
                 const Input_spelling& spelling, std::size_t max_size = SIZE_MAX);

// The reads of a buffer, one a line, checked on the batch pipeline with jobs
// threads and no replay check: each read that is not a blank line, its line
// number, and its JSON object, which stays in the part (a chunk's output)
// its worker wrote: results' offsets are into parts[part_of[row]].
struct Checked_lines {
    std::vector<std::string> parts;
    std::vector<Line_result> results;
    std::vector<std::size_t> line_numbers;
    std::vector<std::uint32_t> part_of;
    std::size_t json_size = 0;
    std::size_t lines = 0;  // blank ones too
    bool all_valid = true;

    [[nodiscard]] std::string_view json(std::size_t row) const {
        const Line_result& result = results[row];
        return std::string_view(parts[part_of[row]])
            .substr(result.start, result.end - result.start);
    }
};
// Throws Usage_error naming jobs when they are outside jobs_range, naming
// lines when the JSON would grow past max_size bytes, or when the pipeline
// fails (no memory, no thread).
void check_lines_in_parallel(const Read_verifier& verifier, std::string_view lines,
                             std::size_t jobs, const Input_spelling& spelling, std::size_t max_size,
                             Checked_lines& out);
