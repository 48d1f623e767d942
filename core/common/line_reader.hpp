#pragma once

// Whole lines from a list of files, read one file at a time and kept within
// a fixed number of bytes whatever the lines hold: a line longer than the
// maximum is skipped to its newline and only counted, so the lines after it
// are read as usual, and a file with no newline at all is read in constant
// memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The lines handed over at a time.
struct Line_batch {
    std::string text;                   // the lines, each ended by '\n'
    std::vector<std::size_t> overlong;  // which lines were too long: empty in text
    // Where a file's first line stands among the lines, and the file's place
    // in the list: lines before the first of them are of the file before.
    std::vector<std::pair<std::size_t, std::size_t>> file_starts;
    std::size_t lines = 0;

    void clear() {
        text.clear();
        overlong.clear();
        file_starts.clear();
        lines = 0;
    }
};

// How a file is named in messages: standard input for "-", and a name that
// looks like a key (hex of a key's length) by its place on the command line,
// so that a key given where a file belongs is never shown.
std::string file_label(const std::string& name, std::size_t position);

// Checks that each file can be opened for reading and is no directory, before
// any of them is read; the error names the file with the system's reason.
std::optional<std::string> check_files(const std::vector<std::string>& files);

class Line_reader {
public:
    // "-" is standard input; an empty list is standard input alone.
    Line_reader(std::vector<std::string> files, std::size_t max_line);
    // Lines held in memory (the caller's, which outlive the reader), named
    // name in messages.
    Line_reader(std::string_view text, std::string name, std::size_t max_line);
    Line_reader(const Line_reader&) = delete;
    Line_reader& operator=(const Line_reader&) = delete;
    Line_reader(Line_reader&&) = delete;
    Line_reader& operator=(Line_reader&&) = delete;
    ~Line_reader();

    // Appends lines to batch until it holds max_bytes or max_lines, the
    // input ends or fails, should_stop() says so, or no byte arrived for
    // idle_ms with lines in hand. False when it added nothing and there is no
    // more to read.
    bool next(Line_batch& batch, std::size_t max_bytes, std::size_t max_lines, int idle_ms,
              const std::function<bool()>& should_stop);

    // Why reading ended early: the file and line with the system's reason.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
    // The file and line being read now, for a failure found elsewhere.
    [[nodiscard]] std::string where() const;

private:
    bool take_lines(Line_batch& batch, std::size_t max_bytes, std::size_t max_lines);
    void end_of_file(Line_batch& batch);
    bool open_next();
    void close_current();
    void fail(const std::string& why);

    std::vector<std::string> files_;
    std::size_t max_line_;
    std::size_t next_file_ = 0;           // index of the file to open next
    static constexpr int memory_fd = -2;  // fd_ of the lines in memory, when open
    int fd_ = -1;
    std::optional<std::string_view> memory_;  // the lines in memory, and how far they are read
    std::size_t memory_at_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    // A line is about to be handed over: the first of its file is noted.
    void note_line(Line_batch& batch) const {
        if (lines_in_file_ == 0) {
            batch.file_starts.emplace_back(batch.lines, next_file_ - 1);
        }
    }

    bool skipping_ = false;          // inside a line longer than max_line_
    std::size_t lines_in_file_ = 0;  // lines of the current file handed over
    bool finished_ = false;
    std::optional<std::string> failure_;
};
