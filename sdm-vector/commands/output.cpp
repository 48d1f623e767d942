#include "sdm-vector/commands/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/common/usage_error.hpp"

bool write_out(std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

void say(std::string_view text) {
    std::string line = "sdm-vector: ";
    line.append(text);
    line += '\n';
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

void write_err(std::string_view text) {
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
    static_cast<void>(std::fflush(stderr));
}

void write_all_out(std::string_view text) {
    if (!write_out(text)) {
        throw Usage_error(std::string("cannot write standard output: ") + std::strerror(errno));
    }
}

void Block_output::flush() {
    write_all_out(text_);
    text_.clear();
}
