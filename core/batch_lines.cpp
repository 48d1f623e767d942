#include "core/batch_lines.hpp"

#include <algorithm>
#include <memory>

#include "core/line_reader.hpp"

#include "core/read_verifier.hpp"

// Each line's JSON is written whole by the worker, as if it were no replay:
// {"line":N,"valid":...,"reason":..., then the members of verify --json.
// Only the writer knows about replays, and rewrites the few that are.
void write_line_start(Json_writer& json, std::size_t line, Reason reason) {
    json.begin_object();
    json.key("line").number(static_cast<std::int64_t>(line));
    write_verdict(json, reason);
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
    Json_writer json(chunk.output);
    Checked_read checked;
    std::string_view text = chunk.lines.text;
    auto overlong = chunk.lines.overlong.begin();
    for (std::size_t index = 0; !text.empty(); ++index) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t number = chunk.first_line + index;
        Line_result result;
        result.start = json.size();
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

// A chunk's reads taken into out, their offsets moved to where its JSON now
// stands; false when that passes max_size.
bool take_chunk(const Chunk& chunk, std::size_t max_size, Checked_lines& out) {
    const std::size_t base = out.json.size();
    if (chunk.output.size() > max_size - std::min(max_size, base)) {
        return false;
    }
    out.json += chunk.output;
    for (std::size_t i = 0; i < chunk.results.size(); ++i) {
        Line_result result = chunk.results[i];
        if (result.blank) {
            continue;
        }
        out.all_valid = out.all_valid && result.reason == Reason::none;
        result.start += base;
        result.members += base;
        result.end += base;
        out.results.push_back(result);
        out.line_numbers.push_back(chunk.first_line + i);
    }
    return true;
}

}  // namespace

void check_lines_in_parallel(const Read_verifier& verifier, std::string_view lines,
                             std::size_t jobs, const Input_spelling& spelling, std::size_t max_size,
                             Checked_lines& out) {
    const std::size_t max_line = default_max_line;
    Line_reader reader(lines, "lines", max_line);
    const Line_check check{verifier, spelling, max_line};
    Batch_pipeline pipeline(reader, std::max<std::size_t>(jobs, 1),
                            [&check](Chunk& chunk) { check_chunk(check, chunk); });
    // Room for every read's JSON at once (a few hundred bytes each): grown
    // a chunk at a time, the answers would be copied over and over. Pages
    // reserved and not written cost nothing.
    const auto newlines = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    constexpr std::size_t most_reserved = std::size_t{1} << 30;
    try {
        out.json.reserve(std::min({max_size, most_reserved, lines.size() + (newlines + 1) * 512}));
        out.results.reserve(newlines + 1);
        out.line_numbers.reserve(newlines + 1);
    } catch (const std::bad_alloc&) {  // a tight address space: grown as it goes
    }
    pipeline.start();
    std::optional<std::size_t> too_large_at;
    while (std::unique_ptr<Chunk> chunk = pipeline.next()) {
        if (!take_chunk(*chunk, max_size, out)) {
            too_large_at = chunk->first_line + chunk->results.size() - 1;
            pipeline.fail("too large");
            break;
        }
        pipeline.give_back(std::move(chunk));
    }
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
