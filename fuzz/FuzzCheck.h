#pragma once

#include <cstdio>
#include <cstdlib>

namespace oru::fuzz {

// A property every input must keep; a violation stops the fuzzer with its name, so the
// finding says what broke rather than only where.
inline void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

}  // namespace oru::fuzz
