// The value files under injected system call failures: each call of a read
// and of a write fails in turn, and the file and the caller's buffer are left
// as the failure allows, with no descriptor left open. The failures are
// injected through the fault plan (a file cannot be made to fail a given call
// on demand).
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/faults.h"
#include "toolkit/files.h"
#include "util/value_file.h"

namespace {

TEST_F(SyscallFaults, ValueFiles)
{
    const scratch_dir scratch;
    const std::string path = scratch.file("value");
    ASSERT_FALSE(path.empty());
    auto reset_file = [&] { ASSERT_EQ(write_file_value(path.c_str(), "42\n", 3), 3); };
    reset_file();

    char buf[8];
    auto read_call = [&]() -> long {
        std::memset(buf, 'u', sizeof buf);
        return read_file_value(path.c_str(), buf, sizeof buf);
    };
    const calls read_calls = {"open", "read", "close"};
    ASSERT_EQ(run_armed({}, read_call).trace, read_calls);
    const struct {
        int error;
        long result;
        const char *buffer; // its first 3 bytes afterwards
    } read_cases[] = {{EACCES, -EACCES, "uuu"}, {EIO, -EIO, "uuu"}, {EIO, 3, "42\0"}};
    for (unsigned k = 1; k <= read_calls.size(); ++k) {
        SCOPED_TRACE("read_file_value, " + read_calls[k - 1] + " fails");
        const auto &c = read_cases[k - 1];
        const observed seen = run_armed({k, c.error}, read_call);
        EXPECT_EQ(seen.result, c.result);
        // Once open, the descriptor is closed on every path.
        EXPECT_EQ(seen.trace, k == 1 ? head(read_calls, 1) : read_calls);
        EXPECT_EQ(std::memcmp(buf, c.buffer, 3), 0);
        EXPECT_EQ(seen.fds_left, 0);
        EXPECT_EQ(seen.out, "");
    }

    auto write_call = [&]() -> long { return write_file_value(path.c_str(), "7", 1); };
    const calls write_calls = {"open", "write", "close"};
    ASSERT_EQ(run_armed({}, write_call).trace, write_calls);
    const struct {
        int error;
        long result;
        const char *content; // as read back, its newline turned to 0
    } write_cases[] = {{EACCES, -EACCES, "42"}, {ENOSPC, -ENOSPC, "42"}, {EIO, 1, "72"}};
    for (unsigned k = 1; k <= write_calls.size(); ++k) {
        SCOPED_TRACE("write_file_value, " + write_calls[k - 1] + " fails");
        reset_file();
        const auto &c = write_cases[k - 1];
        const observed seen = run_armed({k, c.error}, write_call);
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.trace, k == 1 ? head(write_calls, 1) : write_calls);
        EXPECT_EQ(seen.fds_left, 0);
        char content[4] = {};
        EXPECT_EQ(read_file_value(path.c_str(), content, 3), 3);
        EXPECT_EQ(std::memcmp(content, c.content, 3), 0);
    }
}

} // namespace
