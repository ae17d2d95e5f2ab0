// A caller that closed its standard input: the first descriptor that the
// library opens is then 0. Value files and channels there behave as at any
// other number, and every call leaves 0 closed again unless it hands it over.
// The commands' guard then moves such a descriptor off the stream's number.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "tool/standard_streams.h"
#include "toolkit/files.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"
#include "util/value_file.h"

namespace {

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

class StandardInputClosed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        saved_input_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved_input_, 0);
        fds_before_ = open_fd_count();
    }

    // After anything that the test itself keeps open (a capture of standard
    // output takes descriptors too): the library's first descriptor is then 0.
    void close_standard_input()
    {
        ASSERT_EQ(close(STDIN_FILENO), 0);
        input_closed_ = true;
    }

    void TearDown() override
    {
        EXPECT_EQ(open_fd_count(), fds_before_ - (input_closed_ ? 1 : 0))
            << "a call left a descriptor open";
        EXPECT_EQ(dup2(saved_input_, STDIN_FILENO), STDIN_FILENO);
        close(saved_input_);
        dir_.remove();
    }

    std::string make_file(const std::string &content)
    {
        const std::string path = dir_.file("value", content);
        EXPECT_FALSE(path.empty());
        return path;
    }

    scratch_dir dir_;
    int saved_input_ = -1;
    bool input_closed_ = false;
    int fds_before_ = 0;
};

TEST_F(StandardInputClosed, ValueFilesAtDescriptorZero)
{
    const std::string path = make_file("42\n");
    close_standard_input();
    char buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(read_file_value(path.c_str(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("42\0", 3));
    EXPECT_FALSE(is_open(STDIN_FILENO)) << "the read left its descriptor 0 open";

    EXPECT_EQ(write_file_value(path.c_str(), "7", 1), 1);
    EXPECT_FALSE(is_open(STDIN_FILENO)) << "the write left its descriptor 0 open";
    EXPECT_EQ(read_file_value(path.c_str(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("72\0", 3));

    // Failures after the open at 0: a directory opens for reading, the read fails.
    EXPECT_EQ(read_file_value(dir_.path().c_str(), buf, sizeof buf), -EISDIR);
    EXPECT_FALSE(is_open(STDIN_FILENO));
    EXPECT_EQ(write_file_value("/dev/full", "1", 1), -ENOSPC);
    EXPECT_FALSE(is_open(STDIN_FILENO));
}

// The controller's own family, through a channel whose socket is descriptor 0.
TEST_F(StandardInputClosed, ChannelAtDescriptorZero)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    int32_t family_id = -7;
    char group_name[GENL_NAMSIZ] = {};
    uint32_t group_id = 0;
    close_standard_input();
    const int channel = genl_open_channel("nlctrl", &family_id, group_name, &group_id);
    ASSERT_EQ(channel, STDIN_FILENO);
    EXPECT_EQ(family_id, GENL_ID_CTRL);
    EXPECT_STREQ(group_name, "notify");
    EXPECT_EQ(group_id, static_cast<uint32_t>(GENL_ID_CTRL));

    // It waits and receives there: nothing queued, a time-out at once.
    uint8_t dest[8];
    errno = EXDEV;
    EXPECT_EQ(genl_receive(channel, family_id, 1, 0, 1, dest), 0);
    EXPECT_EQ(errno, EXDEV);
    datagram_sender driver;
    if (driver.cannot_send().empty()) {
        std::memset(dest, 0xAA, sizeof dest);
        ASSERT_EQ(driver.send_to(port_id_of(channel), message(static_cast<uint16_t>(family_id), 1,
                                                              attr(1, le32(0x01020304)))),
                  0);
        EXPECT_EQ(genl_receive(channel, family_id, 1, 1000000, 1, dest), 1);
        EXPECT_EQ(get_le32(dest), 0x01020304u);
    }
    EXPECT_EQ(genl_close_channel(channel), 0);
    EXPECT_FALSE(is_open(STDIN_FILENO));
}

// A failed open whose socket was descriptor 0 closes it like any other.
TEST_F(StandardInputClosed, FailedChannelOpenAtDescriptorZero)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    int32_t family_id = -7;
    char group_name[GENL_NAMSIZ];
    std::memset(group_name, 'x', sizeof group_name);
    uint32_t group_id = 99;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    close_standard_input();
    errno = 0; // no call fails: the line names the errno the caller had
    const int channel = genl_open_channel("beeperkit-no-such", &family_id, group_name, &group_id);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(channel, -1);
    EXPECT_EQ(printed, failure_line("Retrieving family and multicast ID from driver", 0));
    EXPECT_EQ(family_id, -1);
    EXPECT_FALSE(is_open(STDIN_FILENO)) << "the failed open left its socket at 0 open";
    EXPECT_EQ(group_id, 99u);
}

// The guard of the commands: a first descriptor at 0 is moved above 2 with
// its close-on-exec flag; 0 is then left closed, or opened on /dev/null
// write-only, so that reading it fails as it did while closed.
TEST_F(StandardInputClosed, TheGuardMovesAFirstDescriptorOffTheStream)
{
    for (const bool cloexec : {false, true}) {
        for (const closed_streams closed : {closed_streams::stay_closed, closed_streams::filled}) {
            SCOPED_TRACE(std::string(cloexec ? "close-on-exec, " : "") +
                         (closed == closed_streams::filled ? "filled" : "left closed"));
            close_standard_input();
            // A local socket: qemu-user refuses generic netlink ones.
            const int first = socket(AF_UNIX, SOCK_DGRAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
            ASSERT_EQ(first, STDIN_FILENO);
            errno = EXDEV;
            streams_failure failure = streams_failure::move;
            const int kept = keep_off_standard_streams(first, closed, &failure);
            EXPECT_EQ(errno, EXDEV);
            EXPECT_EQ(failure, streams_failure::none);
            ASSERT_GT(kept, STDERR_FILENO);
            EXPECT_EQ(fcntl(kept, F_GETFD), cloexec ? FD_CLOEXEC : 0);
            int type = 0;
            socklen_t len = sizeof type;
            EXPECT_EQ(getsockopt(kept, SOL_SOCKET, SO_TYPE, &type, &len), 0);
            EXPECT_EQ(type, SOCK_DGRAM) << "not the socket";
            if (closed == closed_streams::filled) {
                ASSERT_TRUE(is_open(STDIN_FILENO));
                EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE, O_WRONLY);
                char byte;
                EXPECT_EQ(read(STDIN_FILENO, &byte, 1), -1);
                EXPECT_EQ(errno, EBADF);
                EXPECT_EQ(close(STDIN_FILENO), 0);
            } else {
                EXPECT_FALSE(is_open(STDIN_FILENO));
            }
            close(kept);
            // Restored for the next round, closed again there.
            ASSERT_EQ(dup2(saved_input_, STDIN_FILENO), STDIN_FILENO);
            input_closed_ = false;
        }
    }
    // Above 2 the descriptor is the caller's as it was.
    const int above = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GT(above, STDERR_FILENO);
    EXPECT_EQ(keep_off_standard_streams(above, closed_streams::filled), above);
    EXPECT_EQ(keep_off_standard_streams(-1, closed_streams::filled), -1);
    close(above);
}

} // namespace
