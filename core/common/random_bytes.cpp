/*
 * Calls getrandom until the span is full, since one call may give fewer bytes than asked or be
 * interrupted by a signal; an empty span makes no call.
 */
#include "core/common/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

void random_bytes(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("cannot read random bytes from the kernel");
        }
        done += static_cast<std::size_t>(got);
    }
}
