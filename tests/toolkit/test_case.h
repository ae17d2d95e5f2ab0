// What a test case does through GoogleTest: step aside, with the reason, where
// this machine cannot run it, and capture what a call prints.
#ifndef BEEPERKIT_TESTS_TOOLKIT_TEST_CASE_H
#define BEEPERKIT_TESTS_TOOLKIT_TEST_CASE_H

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

// Skips the test when `why_not` (a std::string: why this machine cannot run
// the case, empty when it can) is not empty. The toolkit's reasons:
// forked_children_unavailable(), generic_netlink_unavailable(),
// datagram_sender::cannot_send(), in_private_netns().
#define SKIP_UNLESS_ABLE(why_not)                                                                  \
    do {                                                                                           \
        const std::string why_not_here = (why_not);                                                \
        if (!why_not_here.empty()) {                                                               \
            GTEST_SKIP() << why_not_here;                                                          \
        }                                                                                          \
    } while (0)

// Runs `call` with standard output captured; returns what it printed.
// errno reaches `call` as the caller left it.
inline std::string captured_stdout(const std::function<void()> &call)
{
    const int error = errno;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    errno = error;
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

#endif
