// Failures that the kernel cannot be made to produce on demand, injected at
// the system calls of opening a channel and resolving a family.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fd_count.h"
#include "genl/genl.h"
#include "genl_kernel.h"
#include "syscall_hooks.h"

namespace {

std::string failure_line(const std::string &step, int error)
{
    return step + " failed with error " + std::to_string(error) + " (" + std::strerror(error) +
           ")\n";
}

// Fails the `nth` call (counting from 1) that reaches a hook with `error`.
template <typename Result, typename... Args>
std::function<Result(Args...)> fail_nth(int nth, int error, Result (*pass_on)(Args...))
{
    auto calls = std::make_shared<int>(0);
    return [=](Args... args) -> Result {
        if (++*calls == nth) {
            errno = error;
            return -1;
        }
        return pass_on(args...);
    };
}

class GenlFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_GENERIC_NETLINK();
        fds_before_ = open_fd_count();
    }
    void TearDown() override
    {
        clear_syscall_hooks();
        if (fds_before_ >= 0) {
            EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
        }
    }

    struct open_result {
        int sock;
        int32_t family_id;
        std::string out;
        std::string group_name;
        uint32_t group_id;
    };

    // Opens a channel to "nlctrl" with standard output captured; hooks are
    // cleared before anything of the test looks at the result.
    open_result open_nlctrl()
    {
        open_result r{-1, -7, "", "untouched", 0xDEADBEEF};
        char group_name[GENL_NAMSIZ] = "untouched";
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        r.sock = genl_open_channel("nlctrl", &r.family_id, group_name, &r.group_id);
        std::fflush(stdout);
        clear_syscall_hooks();
        r.out = testing::internal::GetCapturedStdout();
        r.group_name = group_name;
        if (r.sock >= 0) {
            genl_close_channel(r.sock);
        }
        return r;
    }

    int fds_before_ = -1;
};

TEST_F(GenlFaults, EveryStepOfOpeningReportsItsOwnLine)
{
    const struct {
        const char *step;
        int error;
        std::function<void()> arm;
        int32_t family_id;
    } cases[] = {
        {"Creating generic netlink socket", EMFILE,
         [] { active_hooks().socket = fail_nth(1, EMFILE, real::socket); }, -7},
        {"Binding to generic netlink socket", EADDRINUSE,
         [] { active_hooks().bind = fail_nth(1, EADDRINUSE, real::bind); }, -7},
        {"Connecting to CTRL multicast group", ENOMEM,
         [] { active_hooks().setsockopt = fail_nth(1, ENOMEM, real::setsockopt); }, -7},
        {"Retrieving family and multicast ID from driver", ECONNREFUSED,
         [] { active_hooks().sendto = fail_nth(1, ECONNREFUSED, real::sendto); }, -1},
        {"Retrieving family and multicast ID from driver", ENOBUFS,
         [] { active_hooks().recv = fail_nth(1, ENOBUFS, real::recv); }, -1},
        {"Connecting to multicast group of driver", EPERM,
         [] { active_hooks().setsockopt = fail_nth(2, EPERM, real::setsockopt); }, GENL_ID_CTRL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step + std::string(" ") + std::strerror(c.error));
        const int fds = open_fd_count();
        c.arm();
        const open_result r = open_nlctrl();
        EXPECT_EQ(r.sock, -1);
        EXPECT_EQ(r.out, failure_line(c.step, c.error));
        EXPECT_EQ(r.family_id, c.family_id);
        EXPECT_EQ(open_fd_count(), fds) << "the socket was not closed";
    }
}

TEST_F(GenlFaults, ReceiveOfNothingFailsResolutionWithThePreviousErrno)
{
    active_hooks().recv = [](int, void *, size_t, int) -> ssize_t { return 0; };
    errno = EDOM;
    const open_result r = open_nlctrl();
    EXPECT_EQ(r.sock, -1);
    EXPECT_EQ(r.family_id, -1);
    EXPECT_EQ(r.out, failure_line("Retrieving family and multicast ID from driver", EDOM));
    EXPECT_EQ(r.group_name, "untouched");
    EXPECT_EQ(r.group_id, 0xDEADBEEFu);
}

// A fake: the kernel always takes a netlink message whole, so a partial send
// is simulated by taking a few bytes at a time and then handing the kernel
// the whole request at once.
TEST_F(GenlFaults, FakePartialSendsContinueFromTheFirstUnsentByte)
{
    struct call {
        ptrdiff_t offset;
        size_t len;
    };
    std::vector<call> calls;
    std::vector<uint8_t> assembled;
    const uint8_t *first = nullptr;
    active_hooks().sendto = [&](int sock, const void *buf, size_t len, int flags,
                                const sockaddr *to, socklen_t to_len) -> ssize_t {
        const auto *bytes_in = static_cast<const uint8_t *>(buf);
        if (first == nullptr) {
            first = bytes_in;
        }
        calls.push_back({bytes_in - first, len});
        const size_t take = calls.size() == 1 ? 5 : calls.size() == 2 ? 3 : len;
        assembled.insert(assembled.end(), bytes_in, bytes_in + take);
        if (take == len) {
            const ssize_t sent =
                real::sendto(sock, assembled.data(), assembled.size(), flags, to, to_len);
            return sent == static_cast<ssize_t>(assembled.size()) ? static_cast<ssize_t>(len) : -1;
        }
        return static_cast<ssize_t>(take);
    };
    const open_result r = open_nlctrl();
    ASSERT_GE(r.sock, 0) << r.out;
    EXPECT_EQ(r.family_id, GENL_ID_CTRL);
    EXPECT_EQ(r.group_name, "notify");
    // "nlctrl": nla_len 11, so a 32-byte request.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].offset, 0);
    EXPECT_EQ(calls[0].len, 32u);
    EXPECT_EQ(calls[1].offset, 5);
    EXPECT_EQ(calls[1].len, 27u);
    EXPECT_EQ(calls[2].offset, 8);
    EXPECT_EQ(calls[2].len, 24u);
}

TEST_F(GenlFaults, SendFailingWithEagainIsRepeated)
{
    int calls = 0;
    active_hooks().sendto = [&](int sock, const void *buf, size_t len, int flags,
                                const sockaddr *to, socklen_t to_len) -> ssize_t {
        if (++calls <= 3) {
            errno = EAGAIN;
            return -1;
        }
        return real::sendto(sock, buf, len, flags, to, to_len);
    };
    const open_result r = open_nlctrl();
    EXPECT_GE(r.sock, 0) << r.out;
    EXPECT_EQ(r.family_id, GENL_ID_CTRL);
    EXPECT_EQ(calls, 4);
}

TEST_F(GenlFaults, SendFailingOtherwiseEndsResolutionWithoutReceiving)
{
    int receives = 0;
    active_hooks().sendto = [](int, const void *, size_t, int, const sockaddr *,
                               socklen_t) -> ssize_t {
        errno = EPERM;
        return -1;
    };
    active_hooks().recv = [&](int sock, void *buf, size_t len, int flags) {
        ++receives;
        return real::recv(sock, buf, len, flags);
    };
    const int sock = real::socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    char group_name[GENL_NAMSIZ] = "untouched";
    uint32_t group_id = 5;
    errno = 0;
    EXPECT_EQ(genl_resolve_family(sock, "nlctrl", group_name, &group_id), -1);
    EXPECT_EQ(errno, EPERM);
    clear_syscall_hooks();
    close(sock);
    EXPECT_EQ(receives, 0);
    EXPECT_STREQ(group_name, "untouched");
    EXPECT_EQ(group_id, 5u);
}

} // namespace
