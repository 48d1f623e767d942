#include "core/batch_lines.hpp"

#include <algorithm>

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
