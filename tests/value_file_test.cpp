#include "util/value_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "toolkit/files.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

constexpr unsigned char FILL = 0xAA;

class ValueFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        fds_before_ = open_fd_count();
    }

    void TearDown() override
    {
        EXPECT_EQ(open_fd_count(), fds_before_) << "a call left a descriptor open";
        const std::error_code error = dir_.remove();
        EXPECT_FALSE(error) << error.message();
    }

    std::string make_file(const std::string &content)
    {
        const std::string path = dir_.file("value", content);
        EXPECT_FALSE(path.empty());
        return path;
    }

    std::string file_content(const std::string &path)
    {
        char bytes[256];
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        const ssize_t n = read(fd, bytes, sizeof bytes);
        close(fd);
        return std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    }

    scratch_dir dir_;
    int fds_before_ = 0;
};

TEST_F(ValueFile, ReadCases)
{
    struct read_case {
        const char *name;
        std::string content;
        size_t size;
        ssize_t result;
        std::string expected; // the buffer's first `result` bytes after the call
    };
    const read_case cases[] = {
        {"value and newline", "42\n", 16, 3, std::string("42\0", 3)},
        {"value without newline", "42", 16, 2, "42"},
        {"empty file", "", 16, 0, ""},
        {"only a newline", "\n", 16, 1, std::string("\0", 1)},
        {"carriage return kept", "42\r\n", 16, 4, std::string("42\r\0", 4)},
        {"only the last of two newlines", "42\n\n", 16, 4, std::string("42\n\0", 4)},
        {"longer than the buffer", std::string(9, '7') + "\n" + std::string(90, '8'), 10, 10,
         std::string(9, '7') + std::string("\0", 1)},
        {"cut before its newline", std::string(99, '5') + "\n", 10, 10, std::string(10, '5')},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_file(c.content);
        unsigned char buf[18];
        std::memset(buf, FILL, sizeof buf);
        // One guard byte on each side: nothing outside the buffer is touched.
        // errno from before the call means nothing: an empty file reads as 0.
        errno = EXDEV;
        EXPECT_EQ(read_file_value(path.c_str(), buf + 1, c.size), c.result);
        ASSERT_GE(c.result, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 1), static_cast<size_t>(c.result)),
                  c.expected);
        EXPECT_EQ(buf[0], FILL);
        for (size_t i = 1 + static_cast<size_t>(c.result); i < sizeof buf; ++i) {
            EXPECT_EQ(buf[i], FILL) << "byte " << i - 1 << " after the value was written";
        }
    }
}

TEST_F(ValueFile, ReadFailures)
{
    unsigned char buf[8];
    std::memset(buf, FILL, sizeof buf);
    EXPECT_EQ(read_file_value((dir_.path() + "/missing").c_str(), buf, sizeof buf), -ENOENT);
    // A directory opens for reading; the read itself fails.
    EXPECT_EQ(read_file_value(dir_.path().c_str(), buf, sizeof buf), -EISDIR);
    for (const unsigned char byte : buf) {
        EXPECT_EQ(byte, FILL);
    }
}

TEST_F(ValueFile, WriteReplacesLeadingBytesOnly)
{
    const std::string path = make_file("0123456789");
    EXPECT_EQ(write_file_value(path.c_str(), "abc", 3), 3);
    EXPECT_EQ(file_content(path), "abc3456789");
    EXPECT_EQ(write_file_value(path.c_str(), "", 0), 0);
    EXPECT_EQ(file_content(path), "abc3456789");
}

TEST_F(ValueFile, WriteFailures)
{
    const std::string missing = dir_.path() + "/missing";
    EXPECT_EQ(write_file_value(missing.c_str(), "1", 1), -ENOENT);
    struct stat st;
    EXPECT_EQ(stat(missing.c_str(), &st), -1) << "writing created the file";
    EXPECT_EQ(write_file_value(dir_.path().c_str(), "1", 1), -EISDIR);
    // The real device that refuses every write.
    EXPECT_EQ(write_file_value("/dev/full", "1", 1), -ENOSPC);
}

TEST_F(ValueFile, UnreadableFileReportsEacces)
{
    SKIP_UNLESS_ABLE(forked_children_unavailable());
    const std::string path = make_file("1\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Only the file's own mode may refuse: the directory lets anyone through.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // Root reads any file, so the check runs as an ordinary user in a child.
    EXPECT_EQ(run_unprivileged([&] {
                  char buf[4];
                  const bool ok = read_file_value(path.c_str(), buf, sizeof buf) == -EACCES &&
                                  write_file_value(path.c_str(), "2", 1) == -EACCES;
                  return ok ? 0 : 1;
              }),
              0)
        << "expected -EACCES from both calls";
}

// Reading opens read-only and writing write-only: a file that grants only
// the one permission serves an ordinary user (root would pass any check).
TEST_F(ValueFile, FilesThatGrantOnlyReadingOrOnlyWriting)
{
    SKIP_UNLESS_ABLE(forked_children_unavailable());
    const std::string writable = dir_.path() + "/writable";
    ASSERT_EQ(rename(make_file("00").c_str(), writable.c_str()), 0);
    const std::string readable = make_file("42\n");
    ASSERT_EQ(chmod(readable.c_str(), 0444), 0);
    ASSERT_EQ(chmod(writable.c_str(), 0222), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    EXPECT_EQ(run_unprivileged([&] {
                  char buf[4];
                  if (read_file_value(readable.c_str(), buf, sizeof buf) != 3) {
                      return 1;
                  }
                  return write_file_value(writable.c_str(), "7", 1) == 1 ? 0 : 3;
              }),
              0);
    ASSERT_EQ(chmod(writable.c_str(), 0644), 0);
    EXPECT_EQ(file_content(writable), "70");
}

// The opens wait: a FIFO is read once its writer comes, and written once its
// reader comes. (Opened without waiting, the read would find no writer and
// nothing to read, the write no reader.) The far end is a child's, opened
// late; it never waits itself, so that an open that failed to wait fails the
// test instead of hanging it.
TEST_F(ValueFile, FifoWhosePeerComesLate)
{
    SKIP_UNLESS_ABLE(forked_children_unavailable());
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto later = [] { usleep(100000); };

    const pid_t writer = start_child([&] {
        later();
        const int fd = open(fifo.c_str(), O_RDWR);
        const bool written = write(fd, "42\n", 3) == 3;
        usleep(200000); // the data stays readable while the reader opens and reads
        close(fd);
        return written ? 0 : 1;
    });
    char buf[8];
    std::memset(buf, FILL, sizeof buf);
    EXPECT_EQ(read_file_value(fifo.c_str(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("42\0", 3));
    EXPECT_EQ(wait_child(writer), 0);

    const pid_t reader = start_child([&] {
        later();
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        pollfd ready{fd, POLLIN, 0};
        char got[8] = {};
        const bool read_it = poll(&ready, 1, 5000) == 1 && read(fd, got, sizeof got) == 2 &&
                             std::string(got) == "7\n";
        close(fd);
        return read_it ? 0 : 1;
    });
    EXPECT_EQ(write_file_value(fifo.c_str(), "7\n", 2), 2);
    EXPECT_EQ(wait_child(reader), 0) << "the reader did not get what was written";
}

} // namespace

namespace {

// The tests above that need a forked child skip where none can run. Under
// qemu-user a child died at once only when the target's programs loaded the
// cross tool chain's loader beside another version's libc (libc6:armhf
// installed on the host); the emulator's command keeps them one package's,
// so children must run wherever these tests do.
TEST(ForkedChild, RunsHereUnderAnEmulatorToo)
{
    EXPECT_EQ(forked_children_unavailable(), "");
}

} // namespace
