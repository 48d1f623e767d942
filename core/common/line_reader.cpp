/*
 * Cuts files, standard input or a text in memory into whole lines and appends them to the caller's
 * batch. next drives the loop: take_lines moves finished lines out of buffer_, open_next opens a
 * source when none is open, and new bytes are read in behind end_. At a source's end, end_of_file
 * hands over a last line without a newline. fd_ tells the source: -1 for none open, memory_fd for
 * text in memory. Once finished_ is set nothing more is read, and failure_ says why if an error
 * was the cause.
 */
#include "core/common/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t read_size = std::size_t{64} * 1024;

bool looks_like_key(const std::string& name) {
    const std::size_t digits = name.size();
    return (digits == 32 || digits == 48 || digits == 64) &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// position counts from 0 and is shown from 1. A name is hidden only when it is hex digits
// throughout, so one with a dot or slash in it is shown.
std::string file_label(const std::string& name, std::size_t position) {
    if (name == "-") {
        return "standard input";
    }
    if (looks_like_key(name)) {
        return "file " + std::to_string(position + 1) +
               " (its name looks like a key and is not shown)";
    }
    return name;
}

std::optional<std::string> check_files(const std::vector<std::string>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i] == "-") {
            continue;
        }
        const int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return file_label(files[i], i) + ": " + std::strerror(errno);
        }
        // Opening a directory read-only succeeds, so its type has to be asked for separately.
        struct stat status {};
        const bool directory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
        close(fd);
        if (directory) {
            return file_label(files[i], i) + ": " + std::strerror(EISDIR);
        }
    }
    return std::nullopt;
}

// take_lines leaves at most max_line bytes in the buffer, so each read has room for more than
// read_size: with max_line 100 the buffer is 65637 bytes and at least 65537 are free.
Line_reader::Line_reader(std::vector<std::string> files, std::size_t max_line)
    : files_(std::move(files)), max_line_(max_line), buffer_(max_line + 1 + read_size) {
    if (files_.empty()) {
        files_.emplace_back("-");
    }
}

Line_reader::Line_reader(std::string_view text, std::string name, std::size_t max_line)
    : files_{std::move(name)},
      max_line_(max_line),
      memory_(text),
      buffer_(max_line + 1 + read_size) {}

Line_reader::~Line_reader() {
    close_current();
}

std::string Line_reader::where() const {
    // open_next has already moved next_file_ past the open file, hence the - 1; before the first
    // open, file 0 is named.
    const std::size_t index = next_file_ == 0 ? 0 : next_file_ - 1;
    return file_label(files_[index], index) + ": line " + std::to_string(lines_in_file_ + 1);
}

void Line_reader::fail(const std::string& why) {
    failure_ = where() + ": " + why;
    finished_ = true;
    close_current();
}

void Line_reader::close_current() {
    // Standard input stays open, and -1 and memory_fd are no descriptors to close.
    if (fd_ > STDIN_FILENO) {
        close(fd_);
    }
    fd_ = -1;
}

bool Line_reader::open_next() {
    if (next_file_ >= files_.size()) {
        finished_ = true;
        return false;
    }
    const std::string& name = files_[next_file_++];
    lines_in_file_ = 0;
    begin_ = end_ = 0;
    skipping_ = false;
    if (memory_) {
        fd_ = memory_fd;
        return true;
    }
    fd_ = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // One file that cannot be opened ends the whole input: the files after it are not read.
        failure_ = file_label(name, next_file_ - 1) + ": " + std::strerror(errno);
        finished_ = true;
        return false;
    }
    return true;
}

// Returns true when the batch is full, false when the buffer needs more bytes. With max_line_ 4
// and the lines ab, abcdef and cd, the second begins at 3 with length 6: ab is copied, an empty
// line goes in with index 1 in overlong, and run restarts at 3 + 6 + 1 = 10, where cd begins.
bool Line_reader::take_lines(Line_batch& batch, std::size_t max_bytes, std::size_t max_lines) {
    const auto add_overlong = [this, &batch] {
        note_line(batch);
        batch.overlong.push_back(batch.lines);
        batch.text += '\n';
        ++batch.lines;
    };
    // Lines that go over as they stand are copied a run at a time: one append
    // for many lines, not one each.
    std::size_t run = begin_;
    const auto end_run = [this, &batch, &run] {
        batch.text.append(buffer_.data() + run, begin_ - run);
        run = begin_;
    };
    while (begin_ < end_) {
        const char* start = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (newline == nullptr) {
            break;
        }
        const auto length = static_cast<std::size_t>(newline - start);
        // While skipping_ is set, length covers only the tail of a line whose start was dropped,
        // so even a short one counts as too long.
        if (skipping_ || length > max_line_) {
            end_run();
            add_overlong();
            skipping_ = false;
            run = begin_ + length + 1;
        } else {
            // Must come before the counters move: it tests lines_in_file_ for 0 and stores
            // batch.lines as the line's index.
            note_line(batch);
            ++batch.lines;
        }
        begin_ += length + 1;
        ++lines_in_file_;
        // The bytes of the run are not in text yet, so they are added to its size.
        if (batch.text.size() + (begin_ - run) >= max_bytes || batch.lines >= max_lines) {
            end_run();
            return true;
        }
    }
    end_run();
    // What is left is the start of a line: dropped once it is too long,
    // otherwise moved to the front for the next read.
    if (end_ - begin_ > max_line_) {
        // The flag outlasts this call, so a line spread over many reads is counted once, at its
        // newline or the file's end.
        skipping_ = true;
        begin_ = end_;
    }
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return false;
}

// Relies on take_lines having run since the last read, so that at most one unfinished line is
// left. The newline added keeps the next file's first line from joining it.
void Line_reader::end_of_file(Line_batch& batch) {
    if (skipping_) {  // a last line, too long, without its newline
        note_line(batch);
        batch.overlong.push_back(batch.lines);
        batch.text += '\n';
        ++batch.lines;
        ++lines_in_file_;
    } else if (end_ > begin_) {  // a last line without its newline
        note_line(batch);
        batch.text.append(buffer_.data() + begin_, end_ - begin_);
        batch.text += '\n';
        ++batch.lines;
        ++lines_in_file_;
    }
    begin_ = end_ = 0;
    skipping_ = false;
    close_current();
}

bool Line_reader::next(Line_batch& batch, std::size_t max_bytes, std::size_t max_lines, int idle_ms,
                       const std::function<bool()>& should_stop) {
    const std::size_t had = batch.lines;
    for (;;) {
        if (take_lines(batch, max_bytes, max_lines)) {
            return true;
        }
        // Asked after take_lines, so full lines already in the buffer go out first. A stop is
        // final, since finished_ stays set.
        if (finished_ || should_stop()) {
            finished_ = true;
            return batch.lines > had;
        }
        if (fd_ == -1 && !open_next()) {
            return batch.lines > had;
        }
        if (fd_ == memory_fd) {
            const std::size_t n = std::min(buffer_.size() - end_, memory_->size() - memory_at_);
            // The buffer has room here, so 0 means the text in memory is used up.
            if (n == 0) {
                end_of_file(batch);
                continue;
            }
            std::memcpy(buffer_.data() + end_, memory_->data() + memory_at_, n);
            memory_at_ += n;
            end_ += n;
            continue;
        }
        // Wait a little for more, so that a slow writer (tail -f) gets its
        // results, and a stop is seen, without waiting for a full batch.
        pollfd ready{fd_, POLLIN, 0};
        const int polled = poll(&ready, 1, idle_ms);
        if (polled == 0) {
            if (batch.lines > had) {
                return true;
            }
            continue;
        }
        if (polled < 0 && errno != EINTR) {
            fail(std::strerror(errno));
            return batch.lines > had;
        }
        if (polled < 0) {
            continue;
        }
        const ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            end_of_file(batch);
        } else if (errno != EINTR && errno != EAGAIN) {
            fail(std::strerror(errno));
            return batch.lines > had;
        }
    }
}
