/*
 * Turns lines of reads into one JSON line each, in order on the calling thread (check_lines) or by
 * chunks on a Batch_pipeline (check_lines_in_parallel). Both go through check_line, which notes
 * where an answer starts and ends in the output, so it can be found again without parsing. Workers
 * touch only their own chunk in check_chunk; the calling thread alone moves finished chunks into
 * Checked_lines, which therefore needs no lock. Blank lines get no answer but still count in the
 * numbering.
 */
#include "core/batch/batch_lines.hpp"

#include <algorithm>
#include <memory>

#include "core/common/line_reader.hpp"

#include "core/read/read_verifier.hpp"

// Each line's JSON is written whole by the worker, as if it were no replay:
// {"line":N,"valid":...,"reason":..., then the members of verify --json.
// Only the writer knows about replays, and rewrites the few that are.
void write_line_start(Json_writer& json, std::size_t line, Reason reason) {
    json.begin_object();
    json.key("line").number(static_cast<std::int64_t>(line));
    write_verdict(json, reason, true);
}

void write_input_error(Json_writer& json, std::size_t line, std::string_view error,
                       Line_result& result) {
    write_line_start(json, line, Reason::input);
    result.members = json.size();
    json.key("error").string(error);
    json.end_object().end_line();
}

Line_result check_line(const Read_verifier& verifier, const Input_spelling& spelling,
                       std::size_t number, std::string_view line, Json_writer& json,
                       Checked_read& checked) {
    Line_result result;
    // Offsets count from the start of all that json has written, not of this line: with 900 bytes
    // already there and a 300-byte answer, start is 900 and end 1200.
    result.start = json.size();
    verifier.check(line, checked);
    result.reason = checked.reason;
    if (const crypto::Uid* uid = checked.uid()) {
        result.uid = *uid;
    }
    result.counter = checked.counter();
    if (checked.reason == Reason::input) {
        write_input_error(json, number, spelled(checked.error, spelling), result);
    } else {
        write_line_start(json, number, result.reason);
        result.members = json.size();
        write_result_members(json, checked);
        json.end_object().end_line();
    }
    result.end = json.size();
    return result;
}

bool trim_line(std::string_view& line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line.empty() || ((line.front() == ' ' || line.front() == '\t') &&
                            line.find_first_not_of(" \t") == std::string_view::npos);
}

bool check_lines(const Read_verifier& verifier, std::string_view lines, std::string& out,
                 const Input_spelling& spelling, std::size_t max_size) {
    Json_writer json(out);
    Checked_read checked;
    bool all_valid = true;
    for (std::size_t number = 1; !lines.empty(); ++number) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        if (trim_line(line)) {
            continue;
        }
        // check_line stands left of && so that it still runs, and writes its answer, after an
        // earlier read was invalid.
        all_valid =
            check_line(verifier, spelling, number, line, json, checked).reason == Reason::none &&
            all_valid;
        if (json.size() > max_size) {
            json.truncate(0);
            json.flush();
            out.shrink_to_fit();
            throw Usage_error("lines: the answers to line " + std::to_string(number) +
                              " and before exceed " + std::to_string(max_size) +
                              " bytes; check fewer lines a call, or allow more");
        }
    }
    return all_valid;
}

void check_chunk(const Line_check& check, Chunk& chunk) {
    // A read's JSON is some 300 bytes: room for them all at once, not grown
    // a few times over (the output a reused chunk already has stays).
    chunk.output.reserve(chunk.lines.lines * 384);
    Json_writer json(chunk.output);
    Checked_read checked;
    std::string_view text = chunk.lines.text;
    auto overlong = chunk.lines.overlong.begin();
    for (std::size_t index = 0; !text.empty(); ++index) {
        // Needs a '\n' after each line, the last one too: with npos, end + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t number = chunk.first_line + index;
        Line_result result;
        result.start = json.size();
        // The indexes in overlong must ascend, since one iterator moves along with index. Tested
        // before trim_line and check_line, so the text kept for such a line is not looked at.
        if (overlong != chunk.lines.overlong.end() && *overlong == index) {
            ++overlong;
            result.reason = Reason::input;
            write_input_error(json, number,
                              spelled("longer than " SDM_INPUT(max_line) ", " +
                                          std::to_string(check.max_line) + " bytes",
                                      check.spelling),
                              result);
            result.end = json.size();
            chunk.results.push_back(result);
            continue;
        }
        if (trim_line(line)) {
            // A blank line keeps its place in results, with an empty range, so that results[i]
            // stays the line first_line + i.
            result.blank = true;
            result.end = result.start;
            chunk.results.push_back(result);
            continue;
        }
        chunk.results.push_back(
            check_line(check.verifier, check.spelling, number, line, json, checked));
    }
}

namespace {

// A chunk's reads taken into out, its output with them (the worker writes
// the next chunk's in a buffer of its own); false when that passes max_size.
bool take_chunk(Chunk& chunk, std::size_t max_size, Checked_lines& out) {
    // The minimum keeps the subtraction from wrapping. With max_size 1000 and json_size 900, 100
    // more bytes fit and 101 do not; on false, out is unchanged.
    if (chunk.output.size() > max_size - std::min(max_size, out.json_size)) {
        return false;
    }
    out.json_size += chunk.output.size();
    const auto part = static_cast<std::uint32_t>(out.parts.size());
    out.parts.push_back(std::move(chunk.output));
    // A moved-from string has no specified content, so the chunk gets a fresh empty one before it
    // is used again.
    chunk.output = std::string();
    for (std::size_t i = 0; i < chunk.results.size(); ++i) {
        const Line_result& result = chunk.results[i];
        if (result.blank) {
            continue;
        }
        out.all_valid = out.all_valid && result.reason == Reason::none;
        out.results.push_back(result);
        out.line_numbers.push_back(chunk.first_line + i);
        out.part_of.push_back(part);
    }
    return true;
}

}  // namespace

void check_lines_in_parallel(const Read_verifier& verifier, std::string_view lines,
                             std::size_t jobs, const Input_spelling& spelling, std::size_t max_size,
                             Checked_lines& out) {
    // Comes first, so that a bad count throws before any thread exists.
    const std::uint32_t workers = checked_number(SDM_INPUT(jobs), jobs, jobs_range);
    const std::size_t max_line = default_max_line;
    Line_reader reader(lines, "lines", max_line);
    const Line_check check{verifier, spelling, max_line};
    // Declared after reader and check, which its threads use by reference: locals are destroyed in
    // reverse order, so the threads are joined while both still exist, even when something below
    // throws.
    Batch_pipeline pipeline(reader, workers, [&check](Chunk& chunk) { check_chunk(check, chunk); });
    // Room for every read's result at once: grown a chunk at a time, they
    // would be copied over and over.
    const auto newlines = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    try {
        out.results.reserve(newlines + 1);
        out.line_numbers.reserve(newlines + 1);
        out.part_of.reserve(newlines + 1);
    } catch (const std::bad_alloc&) {  // a tight address space: grown as it goes
    }
    // "a\nb" gives 1 + 1 = 2 lines, "a\n" gives 1 and an empty buffer 0.
    out.lines = newlines + (!lines.empty() && lines.back() != '\n' ? 1 : 0);
    pipeline.start();
    std::optional<std::size_t> too_large_at;
    while (std::unique_ptr<Chunk> chunk = pipeline.next()) {
        if (!take_chunk(*chunk, max_size, out)) {
            // The last line of the refused chunk: first_line 4097 with 4096 results gives 8192.
            // The limit may have been passed earlier within the chunk.
            too_large_at = chunk->first_line + chunk->results.size() - 1;
            // Makes the reader and the workers stop early. The caller does not see this text, as
            // too_large_at is tested before the pipeline's failure.
            pipeline.fail("too large");
            break;
        }
        pipeline.give_back(std::move(chunk));
    }
    // failure() reads without the lock, so the threads must have ended first.
    pipeline.finish();
    if (too_large_at) {
        out = Checked_lines{};
        throw Usage_error("lines: the answers to line " + std::to_string(*too_large_at) +
                          " and before exceed " + std::to_string(max_size) +
                          " bytes; check fewer lines a call, or allow more");
    }
    if (const auto& failure = pipeline.failure() ? pipeline.failure() : reader.failure()) {
        throw Usage_error(*failure);
    }
}
