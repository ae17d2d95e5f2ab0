// Every system call that the library makes fails once, in turn, at every
// point where it is made: the library's calls are first traced with no fault,
// then run again with one of them failing, cut short or returning nothing.
// The failures are injected through the fault plan (the kernel cannot be made
// to fail a given call on demand); real overruns and real empty datagrams are
// in the kernel tests.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "genl/genl.h"
#include "toolkit/faults.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

class ChannelFaults : public SyscallFaults {
protected:
    void SetUp() override { SKIP_UNLESS_ABLE(generic_netlink_unavailable()); }

    // Opens a channel to `family_` with the fault injected; the channel, if
    // one is opened, is closed again after the trace is taken.
    observed open_with(fault f, before_call_hook before_call = {})
    {
        observed seen = run_armed(
            f,
            [&]() -> long {
                family_id_ = -7;
                std::strcpy(group_name_, "untouched");
                group_id_ = 0xDEADBEEF;
                return genl_open_channel(family_.c_str(), &family_id_, group_name_, &group_id_);
            },
            std::move(before_call));
        if (seen.result >= 0) {
            genl_close_channel(static_cast<int>(seen.result));
        }
        return seen;
    }

    std::string family_ = "nlctrl";
    int32_t family_id_ = -7;
    char group_name_[GENL_NAMSIZ] = {};
    uint32_t group_id_ = 0;
};

const calls open_calls = {"socket", "bind", "setsockopt", "getpid", "sendto", "recv", "setsockopt"};
constexpr unsigned SEND_CALL = 5;
constexpr unsigned RECEIVE_CALL = 6;
const std::string resolution_step = "Retrieving family and multicast ID from driver";

TEST_F(ChannelFaults, EveryStepOfOpeningReportsItsOwnLine)
{
    const observed ok = open_with({});
    ASSERT_EQ(ok.trace, open_calls);
    ASSERT_GE(ok.result, 0) << ok.out;

    const struct {
        unsigned at;
        fault_kind kind;
        int error;
        const char *step;
        int error_shown; // the errno that the line names
        int32_t family_id;
    } cases[] = {
        {1, FAULT_ERROR, EMFILE, "Creating generic netlink socket", EMFILE, -7},
        {2, FAULT_ERROR, EADDRINUSE, "Binding to generic netlink socket", EADDRINUSE, -7},
        {3, FAULT_ERROR, ENOMEM, "Connecting to CTRL multicast group", ENOMEM, -7},
        {SEND_CALL, FAULT_ERROR, ECONNREFUSED, resolution_step.c_str(), ECONNREFUSED, -1},
        {RECEIVE_CALL, FAULT_ERROR, ENOBUFS, resolution_step.c_str(), ENOBUFS, -1},
        // A receive of nothing is a refused reply: the line names the errno there was.
        {RECEIVE_CALL, FAULT_EMPTY, 0, resolution_step.c_str(), EDOM, -1},
        {7, FAULT_ERROR, EPERM, "Connecting to multicast group of driver", EPERM, GENL_ID_CTRL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(open_calls[c.at - 1] + " (call " + std::to_string(c.at) + ") fails, kind " +
                     std::to_string(c.kind));
        const observed seen = open_with({c.at, c.error, c.kind});
        EXPECT_EQ(seen.result, -1);
        EXPECT_EQ(seen.out, failure_line(c.step, c.error_shown));
        EXPECT_EQ(family_id_, c.family_id);
        // Everything up to the failure, then the socket is closed (when one was made).
        EXPECT_EQ(seen.trace,
                  c.at == 1 ? head(open_calls, 1) : with(head(open_calls, c.at), "close"));
        EXPECT_EQ(seen.fds_left, 0);
        if (c.family_id == -1) {
            EXPECT_STREQ(group_name_, "untouched");
            EXPECT_EQ(group_id_, 0xDEADBEEFu);
        }
    }

    // The close on the way out of a failed open: its own failure changes nothing.
    family_ = "no-such-family-here";
    const calls refused_calls = with(head(open_calls, RECEIVE_CALL), "close");
    ASSERT_EQ(open_with({}).trace, refused_calls);
    const observed close_fails = open_with({static_cast<unsigned>(refused_calls.size()), EIO});
    EXPECT_EQ(close_fails.result, -1);
    EXPECT_EQ(close_fails.out, failure_line(resolution_step, EDOM));
    EXPECT_EQ(close_fails.fds_left, 0);
}

// The daemon channel names the step whose call failed, with that call's
// errno, prints nothing and leaves no descriptor.
TEST_F(ChannelFaults, DaemonChannelNamesEveryFailedStep)
{
    genl_channel channel;
    genl_open_error why;
    const auto open_daemon_channel = [&]() -> long {
        std::memset(&why, 0xA5, sizeof why);
        return genl_channel_open(&channel, "nlctrl", nullptr, &why);
    };
    const calls daemon_calls = {"socket", "bind",   "setsockopt", "socket",
                                "bind",   "sendto", "recv",       "setsockopt"};
    const observed ok = run_armed({}, open_daemon_channel);
    ASSERT_EQ(ok.trace, daemon_calls);
    ASSERT_EQ(ok.result, 0);
    EXPECT_EQ(genl_channel_close(&channel), 0);

    const struct {
        unsigned at;
        int error;
        genl_open_step step;
    } cases[] = {
        {1, EMFILE, GENL_STEP_SOCKET},     {2, EADDRINUSE, GENL_STEP_BIND},
        {3, ENOMEM, GENL_STEP_CTRL_GROUP}, {4, ENFILE, GENL_STEP_SOCKET},
        {5, EADDRINUSE, GENL_STEP_BIND},   {6, ECONNREFUSED, GENL_STEP_SEND},
        {7, ENOMEM, GENL_STEP_RECEIVE},    {8, EPERM, GENL_STEP_JOIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(daemon_calls[c.at - 1] + " (call " + std::to_string(c.at) + ") fails");
        const observed seen = run_armed({c.at, c.error}, open_daemon_channel);
        EXPECT_EQ(seen.result, -1);
        EXPECT_EQ(seen.error, c.error);
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.error, c.error);
        EXPECT_EQ(why.reason, GENL_REPLY_OK);
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.fds_left, 0);
        EXPECT_EQ(channel.sock, -1);
        EXPECT_EQ(channel.request_sock, -1);
    }
    // An interrupted send is made again; a receive of nothing is passed over.
    for (const fault f : {fault{6, EINTR}, fault{7, 0, FAULT_EMPTY}}) {
        SCOPED_TRACE(f.at);
        ASSERT_EQ(run_armed(f, open_daemon_channel).result, 0);
        EXPECT_EQ(genl_channel_close(&channel), 0);
    }

    // Reception: a failed receive is named, with its errno; ENOBUFS is an overrun.
    ASSERT_EQ(genl_channel_open(&channel, "nlctrl", nullptr, nullptr), 0);
    alignas(4) uint8_t buf[256];
    genl_event event;
    const auto receive = [&]() -> long {
        return genl_channel_receive(&channel, 0, buf, sizeof buf, nullptr, 0, &event);
    };
    for (const auto &[error, kind] :
         {std::pair{EIO, GENL_EVENT_FAILED}, std::pair{ENOBUFS, GENL_EVENT_OVERRUN}}) {
        SCOPED_TRACE(error);
        const observed seen = run_armed({1, error}, receive);
        EXPECT_EQ(seen.result, kind);
        EXPECT_EQ(seen.error, error);
        EXPECT_EQ(event.kind, kind);
    }
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

TEST_F(ChannelFaults, ClosingReleasesTheDescriptorEvenWhenCloseFails)
{
    const int channel = open_controller_channel();
    ASSERT_GE(channel, 0);
    const observed closing =
        run_armed({1, EIO}, [&]() -> long { return genl_close_channel(channel); });
    EXPECT_EQ(closing.result, -1);
    EXPECT_EQ(closing.error, EIO);
    EXPECT_EQ(closing.trace, calls{"close"});
    EXPECT_EQ(closing.fds_left, -1) << "the descriptor is released all the same";
}

// The daemon channel's close: both sockets closed whatever fails, and the
// first failure's errno reported. The request socket is replaced by a
// descriptor that is not open, for a real EBADF; the other failures come
// from the fault plan.
TEST_F(ChannelFaults, DaemonChannelCloseReportsTheFirstFailure)
{
    const struct {
        const char *name;
        fault f;
        bool request_sock_gone;
        int error; // 0: closed without a failure
    } cases[] = {
        {"both close", {}, false, 0},
        {"the subscribed socket's close fails", {1, EIO}, false, EIO},
        {"the request socket's close fails", {2, EINTR}, false, EINTR},
        {"both fail: the first's errno", {1, EIO}, true, EIO},
        {"the second fails for real", {}, true, EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        genl_channel channel = GENL_CHANNEL_INIT;
        ASSERT_EQ(genl_channel_open(&channel, "nlctrl", nullptr, nullptr), 0);
        const int request_sock = channel.request_sock;
        if (c.request_sock_gone) {
            // A descriptor that nothing holds, not even the capture of the output.
            close(request_sock);
            channel.request_sock = 1000;
        }
        const int fds = open_fd_count();
        const observed closing =
            run_armed(c.f, [&]() -> long { return genl_channel_close(&channel); });
        EXPECT_EQ(closing.trace, (calls{"close", "close"}));
        EXPECT_EQ(closing.result, c.error == 0 ? 0 : -1);
        if (c.error != 0) {
            EXPECT_EQ(closing.error, c.error);
        }
        EXPECT_EQ(open_fd_count(), fds - (c.request_sock_gone ? 1 : 2)) << "every socket released";
        EXPECT_EQ(channel.sock, -1);
        EXPECT_EQ(channel.request_sock, -1);
    }
}

TEST_F(ChannelFaults, SendsThatTakePartOrNothing)
{
    const struct {
        const char *name;
        fault f;
        calls sends; // the sendto calls with their lengths
    } cases[] = {
        // A fake: the kernel takes a netlink message whole; the fault plan
        // keeps the bytes of the short sends and hands over the whole
        // request with the last. "nlctrl": nla_len 11, so a 32-byte request.
        {"two short sends",
         {SEND_CALL, 0, FAULT_SHORT, 2},
         {"sendto 3 32", "sendto 3 16", "sendto 3 8"}},
        {"EAGAIN three times", {SEND_CALL, EAGAIN, FAULT_ERROR, 3}, calls(4, "sendto 3 32")},
        {"nothing sent, EAGAIN", {SEND_CALL, EAGAIN, FAULT_EMPTY, 2}, calls(3, "sendto 3 32")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const observed seen = open_with(c.f);
        EXPECT_GE(seen.result, 0) << seen.out;
        EXPECT_EQ(family_id_, GENL_ID_CTRL);
        EXPECT_STREQ(group_name_, "notify");
        calls sends;
        for (const std::string &line : seen.trace_lines) {
            if (line.rfind("sendto ", 0) == 0) {
                // The descriptor's number is whatever socket() gave; only its place matters.
                sends.push_back("sendto 3" + line.substr(line.find(' ', 7)));
            }
        }
        EXPECT_EQ(sends, c.sends);
    }
}

TEST_F(ChannelFaults, ResolvingAFamily)
{
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    int sock = -1;
    auto resolve_call = [&]() -> long {
        std::strcpy(group_name, "untouched");
        group_id = 77;
        return genl_resolve_family(sock, "nlctrl", group_name, &group_id);
    };
    const calls resolve_calls = {"getpid", "sendto", "recv"};
    const struct {
        const char *name;
        fault f;
        long result;
        calls made;
    } cases[] = {
        {"no fault", {}, GENL_ID_CTRL, resolve_calls},
        {"send fails", {2, ECONNREFUSED}, -1, head(resolve_calls, 2)},
        // Unlike the channel's, this send hands a signal back: no second sendto.
        {"send interrupted, EINTR", {2, EINTR}, -1, head(resolve_calls, 2)},
        {"receive fails", {3, EINTR}, -1, resolve_calls},
        // Nothing sent and an errno other than EAGAIN: a failure, nothing received.
        {"send of nothing, EPERM", {2, EPERM, FAULT_EMPTY}, -1, head(resolve_calls, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sock = bound_netlink_socket();
        const observed seen = run_armed(c.f, resolve_call);
        close(sock);
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.trace, c.made);
        EXPECT_EQ(seen.fds_left, 0);
        if (c.result == -1) {
            EXPECT_EQ(seen.error, c.f.error);
            EXPECT_STREQ(group_name, "untouched");
            EXPECT_EQ(group_id, 77u);
        }
    }
}

// Replies forged in place of the kernel's: just before the library's receive,
// the kernel's own reply is taken away and a sender queues another, at once
// or a moment later.
class ForgedReplies : public ChannelFaults {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ABLE(generic_netlink_unavailable());
        SKIP_UNLESS_ABLE(sender_.cannot_send());
    }
    void TearDown() override
    {
        if (late_.joinable()) {
            late_.join();
        }
        ChannelFaults::TearDown();
    }

    // A hook that puts `reply` in place of the kernel's, `delay_ms` after the receive began.
    before_call_hook replace_reply(const bytes &reply, int delay_ms)
    {
        return [this, reply, delay_ms](const std::string &name, const std::string &line) {
            if (name != "recv") {
                return;
            }
            const int sock = std::stoi(line.substr(5));
            uint8_t kernel_reply[4096];
            EXPECT_GT(recv(sock, kernel_reply, sizeof kernel_reply, MSG_DONTWAIT), 0);
            const uint32_t port = port_id_of(sock);
            late_ = std::thread([this, port, reply, delay_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                EXPECT_EQ(sender_.send_to(port, reply), 0);
            });
            if (delay_ms == 0) {
                late_.join();
            }
        };
    }

    datagram_sender sender_;
    std::thread late_;
};

TEST_F(ForgedReplies, FamilyIdZeroAndALateReplyOpenAChannel)
{
    const struct {
        const char *name;
        uint16_t family_id;
        int delay_ms;
    } cases[] = {{"family id 0", 0, 0}, {"a reply that comes late", 0x2345, 200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes reply = family_reply_bytes("drv", c.family_id, group_entry(16, "forged"));
        const observed seen = open_with({}, replace_reply(reply, c.delay_ms));
        if (late_.joinable()) {
            late_.join();
        }
        EXPECT_GE(seen.result, 0) << seen.out;
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(family_id_, c.family_id);
        EXPECT_STREQ(group_name_, "forged");
        EXPECT_EQ(group_id_, 16u);
    }
}

// A controller reply as large as `size`, padded with an attribute the reader passes over.
bytes reply_of_size(size_t size, uint32_t group_id = GENL_ID_CTRL)
{
    const bytes base = family_reply_bytes("nlctrl", GENL_ID_CTRL, group_entry(group_id, "notify"));
    return concat({base, attr(CTRL_ATTR_MAX + 1, bytes(size - base.size() - 4, 0x77))});
}

// The daemon channel's open and rejoin, each given a forged controller reply
// in place of the kernel's (matched to the request by its sequence number
// and port, as the kernel's): what the kernel never sends is refused with
// the documented reason, and a rejoin that fails leaves the channel as it was.
TEST_F(ForgedReplies, TheDaemonChannelRefusesWhatItCannotRead)
{
    const auto forge = [this](const bytes &reply) -> before_call_hook {
        return [this, reply](const std::string &name, const std::string &line) {
            if (name != "recv") {
                return;
            }
            const int sock = std::stoi(line.substr(5));
            alignas(4) uint8_t kernel_reply[GENL_REPLY_MAX];
            ASSERT_GT(recv(sock, kernel_reply, sizeof kernel_reply, MSG_DONTWAIT), 0);
            bytes forged = reply;
            std::memcpy(forged.data() + 8, kernel_reply + 8, 4); // its sequence number
            std::memcpy(forged.data() + 12, le32(port_id_of(sock)).data(), 4);
            EXPECT_EQ(sender_.send_to(port_id_of(sock), forged), 0);
        };
    };
    const bytes good = family_reply_bytes("nlctrl", GENL_ID_CTRL, group_entry(16, "notify"));
    const struct {
        const char *name;
        bytes reply;
        genl_open_step step;
        genl_reply_reason reason;
        int error; // errno; 0: opened
    } cases[] = {
        {"the kernel's own, forged again", good, GENL_STEP_NONE, GENL_REPLY_OK, 0},
        {"a malformed attribute",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(CTRL_ATTR_FAMILY_ID, le16(16), 2)),
         GENL_STEP_REPLY, GENL_REPLY_MALFORMED_ATTRIBUTE, EPROTO},
        {"no family id",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 attr(CTRL_ATTR_MCAST_GROUPS, group_entry(16, "notify"))),
         GENL_STEP_REPLY, GENL_REPLY_NO_FAMILY_ID, EPROTO},
        {"another command",
         message(GENL_ID_CTRL, CTRL_CMD_DELFAMILY, attr(CTRL_ATTR_FAMILY_ID, le16(16))),
         GENL_STEP_REPLY, GENL_REPLY_OTHER_COMMAND, EPROTO},
        {"exactly GENL_REPLY_MAX bytes", reply_of_size(GENL_REPLY_MAX), GENL_STEP_NONE,
         GENL_REPLY_OK, 0},
        {"above GENL_REPLY_MAX", reply_of_size(GENL_REPLY_MAX + 4), GENL_STEP_REPLY, GENL_REPLY_CUT,
         EPROTO},
        // A group id beyond any the kernel has: its join is refused.
        {"a group the kernel does not have",
         family_reply_bytes("nlctrl", GENL_ID_CTRL, group_entry(60000, "notify")), GENL_STEP_JOIN,
         GENL_REPLY_OK, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        genl_channel channel = GENL_CHANNEL_INIT;
        genl_open_error why{GENL_STEP_SEND, 77, GENL_REPLY_ERROR};
        const observed opened = run_armed(
            {}, [&]() -> long { return genl_channel_open(&channel, "nlctrl", "notify", &why); },
            forge(c.reply));
        EXPECT_EQ(opened.result, c.error == 0 ? 0 : -1);
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.reason, c.reason);
        if (c.error != 0) {
            EXPECT_EQ(opened.error, c.error);
            EXPECT_EQ(opened.fds_left, 0);
            EXPECT_EQ(channel.sock, -1);
        }
        genl_channel_close(&channel);

        // The same reply at a rejoin of a real channel.
        ASSERT_EQ(genl_channel_open(&channel, "nlctrl", "notify", nullptr), 0);
        const genl_channel before = channel;
        why = genl_open_error{GENL_STEP_SEND, 77, GENL_REPLY_ERROR};
        const observed rejoined = run_armed(
            {}, [&]() -> long { return genl_channel_rejoin(&channel, &why); }, forge(c.reply));
        EXPECT_EQ(rejoined.result, c.error == 0 ? 0 : -1);
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.reason, c.reason);
        if (c.error != 0) {
            EXPECT_EQ(rejoined.error, c.error);
            EXPECT_EQ(why.error, c.step == GENL_STEP_JOIN ? c.error : 0);
        }
        // As it was, but for the sequence number that the request took.
        EXPECT_EQ(channel.sock, before.sock);
        EXPECT_EQ(channel.request_sock, before.request_sock);
        EXPECT_EQ(channel.family_id, before.family_id);
        EXPECT_EQ(channel.group_id, before.group_id);
        EXPECT_STREQ(channel.family_name, before.family_name);
        EXPECT_STREQ(channel.group_name, before.group_name);
        EXPECT_EQ(memberships(channel.sock), std::vector<uint32_t>{GENL_ID_CTRL});
        EXPECT_EQ(genl_channel_close(&channel), 0);
    }
}

// A channel to the controller and a sender playing a driver.
class ReceiveFaults : public SyscallFaults {
protected:
    static constexpr int32_t FAMILY = 0x1234;
    void SetUp() override
    {
        SKIP_UNLESS_ABLE(generic_netlink_unavailable());
        SKIP_UNLESS_ABLE(sender_.cannot_send());
        ASSERT_TRUE(channel_.open());
        port_ = channel_.port();
        channel_sock_ = channel_.sock();
    }
    void queue(uint32_t value)
    {
        ASSERT_EQ(sender_.send_to(port_, message(FAMILY, 1, attr(1, le32(value)))), 0);
    }
    long receive(int32_t timeout_us)
    {
        return genl_receive(channel_sock_, FAMILY, 1, timeout_us, 1, &dest_);
    }
    datagram_sender sender_;
    controller_channel channel_;
    int channel_sock_ = -1;
    uint32_t port_ = 0;
    uint32_t dest_ = 0;
};

TEST_F(ReceiveFaults, MessageAlreadyQueued)
{
    queue(5);
    const observed taken = run_armed({}, [&] { return receive(1000000); });
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.trace, calls{"recv"}) << "a queued message is taken with one call";
    EXPECT_EQ(dest_, 5u);

    const struct {
        const char *name;
        fault f;
        long result;
        int error;
    } cases[] = {
        {"the receive fails", {1, ENOBUFS}, 0, ENOBUFS},
        // The wait would fail on a descriptor that went away, taking nothing.
        {"the descriptor went away", {1, EBADF}, -1, EBADF},
        // A fake: the kernel refuses to send an empty netlink datagram
        // (ENODATA), so a receive of 0 bytes is injected.
        {"0 bytes received", {1, 0, FAULT_EMPTY}, 0, EDOM},
    };
    EXPECT_EQ(sender_.send_to(port_, bytes{}), ENODATA);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        queue(6);
        dest_ = 0xAAAA;
        const observed seen = run_armed(c.f, [&] { return receive(1000000); });
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.error, c.error);
        EXPECT_EQ(seen.trace, calls{"recv"});
        EXPECT_EQ(dest_, 0xAAAAu);
        // The injected failure took nothing: the message is still there.
        EXPECT_EQ(receive(0), 1);
        EXPECT_EQ(dest_, 6u);
    }
}

TEST_F(ReceiveFaults, MessageArrivingDuringTheWait)
{
    // The message is sent just as the wait begins.
    auto arrive_at_wait = [&](const std::string &call, const std::string &) {
        if (call == "select") {
            queue(9);
        }
    };
    const calls wait_calls = {"recv", "select", "recv"};
    const observed ok = run_armed(
        {}, [&] { return receive(2000000); }, arrive_at_wait);
    ASSERT_EQ(ok.trace, wait_calls);
    EXPECT_EQ(ok.result, 1);
    EXPECT_EQ(dest_, 9u);

    const struct {
        int error;
        long result;
        bool queued_after; // the message arrived and is still to be taken
    } cases[] = {{ENOBUFS, 0, false}, {EINTR, -1, true}, {ENOBUFS, 0, true}};
    for (unsigned k = 1; k <= wait_calls.size(); ++k) {
        SCOPED_TRACE(wait_calls[k - 1] + " (call " + std::to_string(k) + ") fails with " +
                     std::strerror(cases[k - 1].error));
        dest_ = 0xAAAA;
        const observed seen = run_armed(
            {k, cases[k - 1].error}, [&] { return receive(2000000); }, arrive_at_wait);
        EXPECT_EQ(seen.result, cases[k - 1].result);
        EXPECT_EQ(seen.error, cases[k - 1].error);
        EXPECT_EQ(seen.trace, head(wait_calls, k)) << "one wait at most, never repeated";
        EXPECT_EQ(dest_, 0xAAAAu);
        EXPECT_EQ(receive(0), cases[k - 1].queued_after ? 1 : 0);
    }
}

TEST_F(ReceiveFaults, TheLargestMessageArrivingDuringTheWaitIsTakenWhole)
{
    uint8_t big[256];
    std::memset(big, 0, sizeof big);
    const bytes largest = message(FAMILY, 1, attr(1, bytes(252, 0x5A)));
    ASSERT_EQ(largest.size(), 276u);
    const observed seen = run_armed(
        {}, [&]() -> long { return genl_receive(channel_sock_, FAMILY, 1, 2000000, 1, big); },
        [&](const std::string &call, const std::string &) {
            if (call == "select") {
                ASSERT_EQ(sender_.send_to(port_, largest), 0);
            }
        });
    EXPECT_EQ(seen.result, 1);
    EXPECT_EQ(seen.trace, (calls{"recv", "select", "recv"}));
    EXPECT_EQ(bytes(big, big + 252), bytes(252, 0x5A));
}

TEST_F(ReceiveFaults, TheWaitIsForTheTimeOutGiven)
{
    // What select is handed: nothing is queued, so each call waits once.
    const struct {
        int32_t timeout_us;
        std::string wait; // "select NFDS SECONDS MICROSECONDS", less the descriptor count
    } cases[] = {
        {0, " 0 0"},
        {1000, " 0 1000"},
        {999999, " 0 999999"},
        {2500000, " 0 2500000"}, // the kernel takes a second or more in tv_usec
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout_us);
        const observed seen = run_armed({2, 0, FAULT_EMPTY}, [&] { return receive(c.timeout_us); });
        // The wait is traced, then ends as a time-out would, at once.
        EXPECT_EQ(seen.result, 0);
        ASSERT_EQ(seen.trace, (calls{"recv", "select"}));
        const std::string &select = seen.trace_lines[1];
        EXPECT_EQ(select, "select " + std::to_string(channel_sock_ + 1) + c.wait);
    }
}

} // namespace
