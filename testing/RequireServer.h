#pragma once
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace Testing {

// CI sets CI=true: there every server a test needs must start.
inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace Testing

// Ends a test whose private server (Xvfb, PulseAudio) could not start: a
// failure in CI, a skip elsewhere. Streams the reason: ZORVIK_SERVER_UNAVAILABLE("no X: " << why).
#define ZORVIK_SERVER_UNAVAILABLE(reason)               \
    do {                                                \
        if (::Testing::inCI()) GTEST_FAIL() << reason;  \
        else GTEST_SKIP() << reason;                    \
    } while (0)
