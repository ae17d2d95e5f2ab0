// Every system call that the library makes fails once, in turn, at every
// point where it is made: the library's calls are first traced with no fault,
// then run again once for each traced call with that one failing. The
// failures are injected (the kernel cannot be made to fail a given call on
// demand); real overruns and real empty datagrams are in the kernel tests.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fd_count.h"
#include "genl/genl.h"
#include "genl_kernel.h"
#include "syscall_hooks.h"
#include "util/value_file.h"

namespace {

using calls = std::vector<std::string>;

// What one run showed. The call's own return value is `result`, and `error` is errno as the call
// left it. `fds_left` is 0 when nothing leaked and -1 when the call closed a descriptor that was
// open beforehand.
struct observed {
    long result = 0;
    int error = 0;
    std::string out;
    calls trace;
    int fds_left = 0; // descriptors open after the call less those before
};

// Runs `call` with call number `fail_at` (0: none) failing with `error`, and
// standard output captured. errno starts as EDOM, so that a failure line
// naming EDOM tells that no system call failed.
observed run_armed(size_t fail_at, int error, const std::function<long()> &call,
                   const std::function<void(const std::string &)> &before_call = {})
{
    observed seen;
    const int fds = open_fd_count();
    // Text still buffered from earlier would otherwise land in the captured output and spoil the
    // comparison of `out`.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fault_plan &plan = active_faults();
    plan.fail_at = fail_at;
    plan.error = error;
    plan.before_call = before_call;
    errno = EDOM;
    // Armed last and disarmed straight after the call, so that the setup and the bookkeeping
    // around it stay out of the trace.
    plan.armed = true;
    seen.result = call();
    plan.armed = false;
    // Read before anything else runs, since the flush and the capture below may change errno.
    seen.error = errno;
    seen.trace = plan.trace;
    clear_syscall_hooks();
    std::fflush(stdout);
    seen.out = testing::internal::GetCapturedStdout();
    // Counted after the capture has ended, as the first count was taken before it began:
    // descriptors the capture itself uses do not enter the difference.
    seen.fds_left = open_fd_count() - fds;
    return seen;
}

// The line expected on standard output for a failed step. With EMFILE (24 on Linux) and "Creating
// generic netlink socket" it reads "Creating generic netlink socket failed with error 24 (Too many
// open files)" and a line break.
std::string failure_line(const std::string &step, int error)
{
    return step + " failed with error " + std::to_string(error) + " (" + std::strerror(error) +
           ")\n";
}

// The first `n` calls, which is the trace expected when call `n` fails and nothing follows. `n`
// must not exceed the size of `all`.
calls head(const calls &all, size_t n)
{
    return calls(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

// Takes the list by value, so the caller's list of expected calls stays as it is.
calls with(calls list, const std::string &call)
{
    list.push_back(call);
    return list;
}

class SyscallFaults : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so no hook outlives its test.
    void TearDown() override { clear_syscall_hooks(); }
    int injected_ = 0;
};

TEST_F(SyscallFaults, ValueFiles)
{
    char pattern[] = "/tmp/beeperkit-faults-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = pattern;
    // Puts the known content back. An ASSERT inside a lambda leaves only the lambda: the test
    // itself goes on after a failure here.
    auto reset_file = [&] { ASSERT_EQ(write_file_value(path.c_str(), "42\n", 3), 3); };
    reset_file();

    char buf[8];
    auto read_call = [&]() -> long {
        // The fill shows whether the call wrote to the buffer: "uuu" afterwards means that it did
        // not.
        std::memset(buf, 'u', sizeof buf);
        return read_file_value(path.c_str(), buf, sizeof buf);
    };
    const calls read_calls = {"open", "read", "close"};
    // The run without a fault fixes which call has which number. If the library's calls change,
    // the test stops here instead of pairing the rows below with the wrong calls.
    ASSERT_EQ(run_armed(0, 0, read_call).trace, read_calls);
    // Row k - 1 belongs to call k. A failed open or read gives the negated errno, but a failed
    // close comes after the data was read and is ignored: the 3 bytes "42\n" are still reported,
    // the newline turned to 0.
    const struct {
        int error;
        long result;
        const char *buffer; // its first 3 bytes afterwards
    } read_cases[] = {{EACCES, -EACCES, "uuu"}, {EIO, -EIO, "uuu"}, {EIO, 3, "42\0"}};
    for (size_t k = 1; k <= read_calls.size(); ++k) {
        SCOPED_TRACE("read_file_value, " + read_calls[k - 1] + " fails");
        const auto &c = read_cases[k - 1];
        const observed seen = run_armed(k, c.error, read_call);
        ++injected_;
        EXPECT_EQ(seen.result, c.result);
        // Once open, the descriptor is closed on every path.
        EXPECT_EQ(seen.trace, k == 1 ? head(read_calls, 1) : read_calls);
        EXPECT_EQ(std::memcmp(buf, c.buffer, 3), 0);
        EXPECT_EQ(seen.fds_left, 0);
        EXPECT_EQ(seen.out, "");
    }

    auto write_call = [&]() -> long { return write_file_value(path.c_str(), "7", 1); };
    const calls write_calls = {"open", "write", "close"};
    ASSERT_EQ(run_armed(0, 0, write_call).trace, write_calls);
    // Writing "7" replaces one byte and does not truncate: "42\n" becomes "72\n", read back as
    // "72" and a 0. When open or write fails, the file keeps "42\n". A failed close does not undo
    // the write, so the result stays 1.
    const struct {
        int error;
        long result;
        const char *content; // as read back, its newline turned to 0
    } write_cases[] = {{EACCES, -EACCES, "42"}, {ENOSPC, -ENOSPC, "42"}, {EIO, 1, "72"}};
    for (size_t k = 1; k <= write_calls.size(); ++k) {
        SCOPED_TRACE("write_file_value, " + write_calls[k - 1] + " fails");
        // Each round starts from "42\n", so the content read back shows what this round alone
        // wrote.
        reset_file();
        const auto &c = write_cases[k - 1];
        const observed seen = run_armed(k, c.error, write_call);
        ++injected_;
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.trace, k == 1 ? head(write_calls, 1) : write_calls);
        EXPECT_EQ(seen.fds_left, 0);
        char content[4] = {};
        EXPECT_EQ(read_file_value(path.c_str(), content, 3), 3);
        EXPECT_EQ(std::memcmp(content, c.content, 3), 0);
    }
    unlink(path.c_str());
    std::printf("%d faults injected\n", injected_);
}

TEST_F(SyscallFaults, OpeningAndClosingAChannel)
{
    REQUIRE_GENERIC_NETLINK();
    // -7 is a value the library does not set in these runs, so it can be told from the -1 that a
    // failed lookup stores.
    int32_t family_id = -7;
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    std::string family = "nlctrl";
    // Resets the outputs before every open. `family` is captured by reference, so assigning
    // another name further down changes what the same lambda opens.
    auto open_call = [&]() -> long {
        family_id = -7;
        std::strcpy(group_name, "untouched");
        return genl_open_channel(family.c_str(), &family_id, group_name, &group_id);
    };
    // The first three calls set up the socket and join the controller's group, the next three ask
    // for the family and read the reply, and the last joins the family's own group.
    const calls open_calls = {"socket", "bind", "setsockopt", "getpid",
                              "sendto", "recv", "setsockopt"};
    const observed ok = run_armed(0, 0, open_call);
    ASSERT_EQ(ok.trace, open_calls);
    ASSERT_GE(ok.result, 0);
    genl_close_channel(static_cast<int>(ok.result));

    // `family_id` tells how far the open came: still -7 before the lookup, -1 when the lookup
    // failed, and GENL_ID_CTRL when it succeeded and only the final join was refused.
    const struct {
        int error;
        const char *step;
        int32_t family_id;
    } cases[] = {
        {EMFILE, "Creating generic netlink socket", -7},
        {EADDRINUSE, "Binding to generic netlink socket", -7},
        {ENOMEM, "Connecting to CTRL multicast group", -7},
        {0, nullptr, 0}, // getpid cannot fail
        {ECONNREFUSED, "Retrieving family and multicast ID from driver", -1},
        {ENOBUFS, "Retrieving family and multicast ID from driver", -1},
        {EPERM, "Connecting to multicast group of driver", GENL_ID_CTRL},
    };
    for (size_t k = 1; k <= open_calls.size(); ++k) {
        const auto &c = cases[k - 1];
        // The getpid row is there only to keep row k - 1 in step with call k.
        if (c.step == nullptr) {
            continue;
        }
        SCOPED_TRACE("genl_open_channel, " + open_calls[k - 1] + " (call " + std::to_string(k) +
                     ") fails");
        const observed seen = run_armed(k, c.error, open_call);
        ++injected_;
        EXPECT_EQ(seen.result, -1);
        EXPECT_EQ(seen.out, failure_line(c.step, c.error));
        EXPECT_EQ(family_id, c.family_id);
        // Everything up to the failure, then the socket is closed (when one was made).
        EXPECT_EQ(seen.trace, k == 1 ? head(open_calls, 1) : with(head(open_calls, k), "close"));
        EXPECT_EQ(seen.fds_left, 0);
        // A failed lookup overwrites the family id but leaves the group name alone.
        if (c.family_id == -1) {
            EXPECT_STREQ(group_name, "untouched");
        }
    }

    // The close on the way out of a failed open: its own failure changes nothing.
    family = "no-such-family-here";
    // An unknown family gets as far as the reply, call 6, and never joins a group. The close is
    // therefore call 7, the size of this list, and that is the one made to fail next.
    const calls refused_calls = with(head(open_calls, 6), "close");
    ASSERT_EQ(run_armed(0, 0, open_call).trace, refused_calls);
    const observed close_fails = run_armed(refused_calls.size(), EIO, open_call);
    ++injected_;
    EXPECT_EQ(close_fails.result, -1);
    // The refusal came inside the reply, with no system call failing, so the line names the EDOM
    // that errno started with and not the EIO of the close.
    EXPECT_EQ(close_fails.out,
              failure_line("Retrieving family and multicast ID from driver", EDOM));
    EXPECT_EQ(close_fails.fds_left, 0);

    family = "nlctrl";
    const int channel = static_cast<int>(run_armed(0, 0, open_call).result);
    ASSERT_GE(channel, 0);
    const observed closing =
        run_armed(1, EIO, [&]() -> long { return genl_close_channel(channel); });
    ++injected_;
    EXPECT_EQ(closing.result, -1);
    EXPECT_EQ(closing.error, EIO);
    EXPECT_EQ(closing.trace, calls{"close"});
    // The channel was open before the first count, hence -1. Closing it again after the error
    // could hit a descriptor that has since been given the same number.
    EXPECT_EQ(closing.fds_left, -1) << "the descriptor is released all the same";
    std::printf("%d faults injected\n", injected_);
}

TEST_F(SyscallFaults, ResolvingAFamily)
{
    REQUIRE_GENERIC_NETLINK();
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    int sock = -1;
    // `sock` is captured by reference, so each call uses the socket that the loop below has just
    // made.
    auto resolve_call = [&]() -> long {
        std::strcpy(group_name, "untouched");
        group_id = 77;
        return genl_resolve_family(sock, "nlctrl", group_name, &group_id);
    };
    const calls resolve_calls = {"getpid", "sendto", "recv"};
    // Call 1 is getpid and has no row, as it cannot fail.
    const struct {
        size_t fail_at;
        int error;
    } cases[] = {{0, 0}, {2, ECONNREFUSED}, {3, EINTR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail_at == 0 ? "no fault" : resolve_calls[c.fail_at - 1] + " fails");
        // A fresh socket for each case: when the receive fails, the request has already gone out,
        // and its unread reply must not reach another case. It is opened before the run counts
        // descriptors and closed after, so `fds_left` stays 0.
        sock = real::socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
        const observed seen = run_armed(c.fail_at, c.error, resolve_call);
        real::close(sock);
        if (c.fail_at == 0) {
            EXPECT_EQ(seen.result, GENL_ID_CTRL);
            EXPECT_EQ(seen.trace, resolve_calls);
            continue;
        }
        ++injected_;
        EXPECT_EQ(seen.result, -1);
        EXPECT_EQ(seen.error, c.error);
        EXPECT_EQ(seen.trace, head(resolve_calls, c.fail_at))
            << "nothing is received after a failed send";
        EXPECT_STREQ(group_name, "untouched");
        EXPECT_EQ(group_id, 77u);
        EXPECT_EQ(seen.fds_left, 0);
    }
    std::printf("%d faults injected\n", injected_);
}

// A channel to the controller and a sender playing a driver.
class ReceiveFaults : public SyscallFaults {
protected:
    static constexpr int32_t FAMILY = 0x1234;
    // Skips where messages cannot be sent.
    void SetUp() override
    {
        REQUIRE_GENERIC_NETLINK();
        const std::string why_not = sender_.cannot_send();
        if (!why_not.empty()) {
            GTEST_SKIP() << why_not;
        }
        channel_ = open_controller_channel();
        ASSERT_GE(channel_, 0);
        port_ = port_id_of(channel_);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when no channel was opened.
        if (channel_ >= 0) {
            genl_close_channel(channel_);
        }
        SyscallFaults::TearDown();
    }
    // Sends one message to the channel's port. Its family and the numbers given here have to agree
    // with what receive() asks for.
    void queue(uint32_t value)
    {
        ASSERT_EQ(sender_.send_to(port_, message(FAMILY, 1, attr(1, le32(value)))), 0);
    }
    // With a timeout of 0 this serves as a probe: 1 when a message was queued, which it takes, and
    // 0 when there was none.
    long receive(int32_t timeout_us)
    {
        return genl_receive(channel_, FAMILY, 1, timeout_us, 1, &dest_);
    }
    datagram_sender sender_;
    int channel_ = -1;
    uint32_t port_ = 0;
    uint32_t dest_ = 0;
};

TEST_F(ReceiveFaults, MessageAlreadyQueued)
{
    queue(5);
    const observed taken = run_armed(0, 0, [&] { return receive(1000000); });
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.trace, calls{"recv"}) << "a queued message is taken with one call";
    EXPECT_EQ(dest_, 5u);

    // The receive fails: 0 with its errno, or a failed wait for a descriptor that went away.
    const struct {
        // ENOBUFS gives 0 and EBADF gives -1, so a caller has to look at errno to tell the first
        // from a plain timeout.
        int error;
        long result;
    } cases[] = {{ENOBUFS, 0}, {EBADF, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        // One message per round, taken by the probe at the end, so the next round starts with an
        // empty queue.
        queue(6);
        dest_ = 0xAAAA;
        const observed seen = run_armed(1, c.error, [&] { return receive(1000000); });
        ++injected_;
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.error, c.error);
        EXPECT_EQ(seen.trace, calls{"recv"});
        EXPECT_EQ(dest_, 0xAAAAu);
        // The injected failure took nothing: the message is still there.
        EXPECT_EQ(receive(0), 1);
        EXPECT_EQ(dest_, 6u);
    }
    std::printf("%d faults injected\n", injected_);
}

TEST_F(ReceiveFaults, MessageArrivingDuringTheWait)
{
    // The message is sent just as the wait begins.
    auto arrive_at_wait = [&](const std::string &call) {
        // The first recv has by then found nothing, so the message can only be taken after the
        // wait. The send itself does not show in the trace.
        if (call == "select") {
            queue(9);
        }
    };
    const calls wait_calls = {"recv", "select", "recv"};
    const observed ok = run_armed(
        0, 0, [&] { return receive(2000000); }, arrive_at_wait);
    ASSERT_EQ(ok.trace, wait_calls);
    EXPECT_EQ(ok.result, 1);
    EXPECT_EQ(dest_, 9u);

    // When call 1 fails, select is never reached and nothing is sent, so nothing is queued
    // afterwards. When call 2 or 3 fails, the message was sent as the wait began and remains.
    const struct {
        int error;
        long result;
        bool queued_after; // the message arrived and is still to be taken
    } cases[] = {{ENOBUFS, 0, false}, {EINTR, -1, true}, {ENOBUFS, 0, true}};
    for (size_t k = 1; k <= wait_calls.size(); ++k) {
        SCOPED_TRACE(wait_calls[k - 1] + " (call " + std::to_string(k) + ") fails with " +
                     std::strerror(cases[k - 1].error));
        dest_ = 0xAAAA;
        const observed seen = run_armed(
            k, cases[k - 1].error, [&] { return receive(2000000); }, arrive_at_wait);
        ++injected_;
        EXPECT_EQ(seen.result, cases[k - 1].result);
        EXPECT_EQ(seen.error, cases[k - 1].error);
        EXPECT_EQ(seen.trace, head(wait_calls, k)) << "one wait at most, never repeated";
        EXPECT_EQ(dest_, 0xAAAAu);
        // Also empties the queue: a message left over would be taken by the next round's first
        // recv, and the wait would never happen.
        EXPECT_EQ(receive(0), cases[k - 1].queued_after ? 1 : 0);
    }
    std::printf("%d faults injected\n", injected_);
}

// A fake: the kernel refuses to send an empty netlink datagram (ENODATA), so
// a receive that returns 0 bytes is injected.
TEST_F(ReceiveFaults, FakeReceiveOfZeroBytesIsARefusedMessage)
{
    EXPECT_EQ(sender_.send_to(port_, bytes{}), ENODATA);
    // A real message waits behind the hook, to show later that the faked receive took nothing.
    queue(3);
    int receives = 0;
    active_hooks().recv = [&](int, void *, size_t, int) -> ssize_t {
        ++receives;
        return 0;
    };
    dest_ = 0xAAAA;
    errno = EDOM;
    EXPECT_EQ(receive(0), 0);
    EXPECT_EQ(errno, EDOM) << "no error of its own";
    // The empty datagram ends the call; it is not received again.
    EXPECT_EQ(receives, 1);
    // With the hook still set, the receive below would get 0 bytes again instead of the queued
    // message.
    clear_syscall_hooks();
    EXPECT_EQ(dest_, 0xAAAAu);
    EXPECT_EQ(receive(0), 1);
    EXPECT_EQ(dest_, 3u);
}

} // namespace
