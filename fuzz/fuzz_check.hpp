#pragma once

#include <cstdio>
#include <cstdlib>

// A property that failed is a crash to the fuzzer, with the reason on stderr.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", property);
        std::abort();
    }
}
