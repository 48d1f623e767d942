#pragma once

// How the commands write: their answers to standard output, whole or in
// blocks, and their notices to standard error as "sdm-vector: " lines.

#include <cstddef>
#include <string>
#include <string_view>

// The text written and flushed; false when standard output failed.
bool write_out(std::string_view text);

// The text written and flushed; Usage_error naming standard output when it
// failed.
void write_all_out(std::string_view text);

// The text and a newline on standard error, after "sdm-vector: ".
void say(std::string_view text);

// The text on standard error, flushed; a failure is not told (what goes
// there is a courtesy, and changes nothing a command does).
void write_err(std::string_view text);

// Standard output a block at a time: lines gather in text() and go out once
// a block is full, or at flush(). A failed write is a Usage_error.
class Block_output {
public:
    std::string& text() { return text_; }
    void maybe_flush() {
        if (text_.size() >= block_size) {
            flush();
        }
    }
    void flush();

private:
    static constexpr std::size_t block_size = std::size_t{64} * 1024;
    std::string text_;
};
