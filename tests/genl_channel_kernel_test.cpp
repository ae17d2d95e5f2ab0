// The daemon channel (genl/channel.h) against the running kernel's controller:
// opening every family by its groups, the reasons of a failed open, what a
// receive says of each datagram (forged ones sent over real sockets), asking
// the controller as a driver is asked, and rejoining.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::vector<uint32_t> sorted(std::vector<uint32_t> v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

using ChannelKernel = kernel_netlink_test;

TEST_F(ChannelKernel, EveryGroupOfEveryFamilyOpensByName)
{
    const bool privileged = geteuid() == 0;
    int opened = 0;
    for (const kernel_family &family : kernel_families()) {
        // Names that the controller takes (a longer one cannot be asked for).
        if (family.groups.empty() || family.name.size() >= GENL_NAMSIZ) {
            continue;
        }
        for (size_t g = 0; g <= family.groups.size(); ++g) {
            // The last round names no group: the first is taken.
            const std::string &group_name = family.groups[g < family.groups.size() ? g : 0].first;
            const uint32_t group_id = family.groups[g < family.groups.size() ? g : 0].second;
            SCOPED_TRACE(family.name + " " + group_name);
            genl_channel channel;
            std::memset(&channel, 0xA5, sizeof channel);
            genl_open_error why{GENL_STEP_JOIN, 77, GENL_REPLY_CUT};
            errno = EDOM;
            int result = -2;
            const std::string out = captured_stdout([&] {
                result = genl_channel_open(&channel, family.name.c_str(),
                                           g < family.groups.size() ? group_name.c_str() : nullptr,
                                           &why);
            });
            EXPECT_EQ(out, "");
            if (result != 0 && !privileged && why.step == GENL_STEP_JOIN) {
                // A group that admits only CAP_NET_ADMIN.
                EXPECT_EQ(why.error, EPERM);
                EXPECT_EQ(errno, EPERM);
                EXPECT_EQ(channel.sock, -1);
                continue;
            }
            ASSERT_EQ(result, 0) << genl_open_step_text(why.step) << ": " << why.error;
            ++opened;
            EXPECT_EQ(why.step, GENL_STEP_NONE);
            EXPECT_EQ(why.error, 0);
            EXPECT_EQ(channel.family_id, family.id);
            EXPECT_EQ(channel.group_id, group_id);
            EXPECT_STREQ(channel.group_name, group_name.c_str());
            EXPECT_STREQ(channel.family_name, family.name.c_str());
            EXPECT_EQ(channel.request_port, port_id_of(channel.request_sock));
            EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, group_id}));
            EXPECT_EQ(memberships(channel.request_sock), std::vector<uint32_t>{});
            EXPECT_NE(fcntl(channel.sock, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_NE(fcntl(channel.request_sock, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(genl_channel_close(&channel), 0);
            EXPECT_EQ(channel.sock, -1);
            EXPECT_EQ(channel.request_sock, -1);
            EXPECT_EQ(genl_channel_close(&channel), 0) << "closing a closed channel";
        }
    }
    EXPECT_GT(opened, 0);
}

TEST_F(ChannelKernel, FailedOpensSayWhyAndLeaveNothingOpen)
{
    std::string groupless;
    for (const kernel_family &family : kernel_families()) {
        if (family.groups.empty() && family.name.size() < GENL_NAMSIZ) {
            groupless = family.name;
        }
    }
    const std::string no_such_family =
        std::string("no such family (the controller answered error 2, ") + std::strerror(ENOENT) +
        ")";
    const struct {
        const char *name;
        std::string family;
        const char *group;
        genl_open_step step;
        int error; // errno and why.error
        genl_reply_reason reason;
        std::string words; // genl_open_error_text's
    } cases[] = {
        {"unknown family", "no-such-family", nullptr, GENL_STEP_REPLY, ENOENT, GENL_REPLY_ERROR,
         no_such_family},
        {"unknown group", "nlctrl", "no-such-group", GENL_STEP_GROUP, ENOENT, GENL_REPLY_OK,
         "the family has no multicast group named no-such-group"},
        {"empty family name", "", nullptr, GENL_STEP_ARGUMENT, EINVAL, GENL_REPLY_OK,
         "a family name has 1 to 15 characters, this one has 0"},
        {"family name of 16 characters", std::string(16, 'f'), nullptr, GENL_STEP_ARGUMENT, EINVAL,
         GENL_REPLY_OK, "a family name has 1 to 15 characters, this one has 16"},
        {"group name of 16 characters", "nlctrl", "sixteen-chars-xy", GENL_STEP_ARGUMENT, EINVAL,
         GENL_REPLY_OK, "a group name has 1 to 15 characters, this one has 16"},
        {"empty group name", "nlctrl", "", GENL_STEP_ARGUMENT, EINVAL, GENL_REPLY_OK,
         "a group name has 1 to 15 characters, this one has 0"},
        // 15 characters are taken and asked for: the controller knows no such family.
        {"family name of 15 characters", std::string(15, 'f'), nullptr, GENL_STEP_REPLY, ENOENT,
         GENL_REPLY_ERROR, no_such_family},
        {"a family without groups", groupless, nullptr, GENL_STEP_GROUP, ENOENT, GENL_REPLY_OK,
         "the family has no multicast group"},
    };
    for (const auto &c : cases) {
        if (c.family == "" && c.step == GENL_STEP_GROUP) {
            continue; // this kernel has no family without groups
        }
        SCOPED_TRACE(c.name);
        genl_channel channel;
        std::memset(&channel, 0xA5, sizeof channel);
        genl_open_error why{GENL_STEP_NONE, 77, GENL_REPLY_CUT};
        errno = 0;
        int result = 0;
        const std::string out = captured_stdout(
            [&] { result = genl_channel_open(&channel, c.family.c_str(), c.group, &why); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(out, "");
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.reason, c.reason);
        EXPECT_EQ(why.error, c.error);
        char text[200];
        std::memset(text, 'x', sizeof text);
        errno = EDOM;
        EXPECT_EQ(genl_open_error_text(&why, c.family.c_str(), c.group, text, sizeof text),
                  static_cast<int>(c.words.size()));
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(std::string(text), c.words);
        EXPECT_EQ(channel.sock, -1);
        EXPECT_EQ(channel.request_sock, -1);
        EXPECT_EQ(genl_channel_close(&channel), 0);
    }
    genl_channel channel;
    EXPECT_EQ(genl_channel_open(&channel, "no-such-family", nullptr, nullptr), -1)
        << "without a place for the reason";
    EXPECT_EQ(errno, ENOENT);
}

// A real family other than the controller that this process can open: its
// channel sees the controller's notices as notices.
std::string openable_driver_family()
{
    for (const kernel_family &family : kernel_families()) {
        if (family.groups.empty() || family.id == GENL_ID_CTRL ||
            family.name.size() >= GENL_NAMSIZ) {
            continue;
        }
        genl_channel channel;
        if (genl_channel_open(&channel, family.name.c_str(), nullptr, nullptr) == 0) {
            genl_channel_close(&channel);
            return family.name;
        }
    }
    return "";
}

// A channel to a real family, and a sender that plays its driver and a
// forged controller, unicasting to the channel's sockets.
class ChannelDatagrams : public ChannelKernel {
protected:
    void SetUp() override
    {
        ChannelKernel::SetUp();
        if (IsSkipped()) {
            return;
        }
        SKIP_UNLESS_ABLE(sender_.cannot_send());
        const std::string family = openable_driver_family();
        SKIP_UNLESS_ABLE(family.empty() ? "no family other than the controller opens here" : "");
        ASSERT_EQ(genl_channel_open(&channel_, family.c_str(), nullptr, nullptr), 0);
        std::memset(buf_, 0xEE, sizeof buf_);
    }
    void TearDown() override
    {
        genl_channel_close(&channel_);
        ChannelKernel::TearDown();
    }
    void queue(const bytes &data)
    {
        ASSERT_EQ(sender_.send_to(port_id_of(channel_.sock), data), 0);
    }
    // A driver message of the channel's family.
    bytes driver(uint8_t cmd, const bytes &attrs) const
    {
        return message(channel_.family_id, cmd, attrs);
    }
    bytes notice(uint8_t cmd, const std::string &name, uint16_t id) const
    {
        return message(GENL_ID_CTRL, cmd,
                       concat({attr(CTRL_ATTR_FAMILY_ID, le16(id)),
                               attr(CTRL_ATTR_FAMILY_NAME, text_z(name))}));
    }
    int receive(int64_t timeout_us, size_t buf_size = sizeof buf_)
    {
        return genl_channel_receive(&channel_, timeout_us, buf_, buf_size, attrs_, TABLE, &event_);
    }

    static constexpr size_t TABLE = 8;
    datagram_sender sender_;
    genl_channel channel_{};
    alignas(4) uint8_t buf_[512];
    genl_attr attrs_[TABLE];
    genl_event event_;
};

TEST_F(ChannelDatagrams, EachDatagramHasItsOutcome)
{
    const uint16_t other_id = static_cast<uint16_t>(channel_.family_id + 1);
    const struct {
        const char *name;
        bytes data;
        genl_event_kind kind;
        genl_refusal refusal;
        uint16_t family_id; // 0: the channel's
    } cases[] = {
        {"a driver message", driver(3, attr(1, le32(5))), GENL_EVENT_MESSAGE, GENL_REFUSAL_NONE, 0},
        {"another family", message(other_id, 3, attr(1, le32(5))), GENL_EVENT_REFUSED,
         GENL_REFUSAL_OTHER_FAMILY, 0},
        {"the family removed", notice(CTRL_CMD_DELFAMILY, channel_.family_name, channel_.family_id),
         GENL_EVENT_FAMILY_REMOVED, GENL_REFUSAL_NONE, 0},
        {"the family added again", notice(CTRL_CMD_NEWFAMILY, channel_.family_name, 0x4321),
         GENL_EVENT_FAMILY_ADDED, GENL_REFUSAL_NONE, 0x4321},
        {"a notice without the new id",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 attr(CTRL_ATTR_FAMILY_NAME, text_z(channel_.family_name))),
         GENL_EVENT_REFUSED, GENL_REFUSAL_MALFORMED_ATTRIBUTE, 0},
        {"a malformed attribute", driver(3, attr(1, le32(5), 12)), GENL_EVENT_REFUSED,
         GENL_REFUSAL_MALFORMED_ATTRIBUTE, 0},
        {"one stray byte", driver(3, concat({attr(1, le32(5)), bytes{1}})), GENL_EVENT_REFUSED,
         GENL_REFUSAL_MALFORMED_ATTRIBUTE, 0},
        {"nlmsg_len past the datagram", message(channel_.family_id, 3, {}, 24), GENL_EVENT_REFUSED,
         GENL_REFUSAL_CUT, 0},
        {"shorter than a header", head(driver(3, {}), 12), GENL_EVENT_REFUSED, GENL_REFUSAL_CUT, 0},
        {"headers cut", message(channel_.family_id, 3, {}, 18), GENL_EVENT_REFUSED,
         GENL_REFUSAL_CUT, 0},
        {"an error message", error_message(-EPERM, 0, 0), GENL_EVENT_REFUSED, GENL_REFUSAL_ERROR,
         0},
        {"exactly the buffer", driver(3, attr(1, bytes(512 - 24, 1))), GENL_EVENT_MESSAGE,
         GENL_REFUSAL_NONE, 0},
        {"one attribute more than the buffer",
         driver(3, concat({attr(1, bytes(512 - 24, 1)), attr(2, {})})), GENL_EVENT_REFUSED,
         GENL_REFUSAL_TOO_LARGE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        queue(c.data);
        std::memset(attrs_, 0xA5, sizeof attrs_);
        errno = EDOM;
        EXPECT_EQ(receive(0), c.kind);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(event_.kind, c.kind);
        EXPECT_EQ(event_.refusal, c.refusal);
        EXPECT_EQ(event_.family_id, c.family_id != 0 ? c.family_id : channel_.family_id);
        EXPECT_EQ(event_.length, c.data.size());
        if (c.kind != GENL_EVENT_MESSAGE) {
            for (const genl_attr &a : attrs_) {
                EXPECT_EQ(a.data, nullptr);
                EXPECT_EQ(a.len, 0);
            }
        }
    }
    // Every datagram was taken: nothing is left, and a time-out clears the table too.
    queue(driver(3, attr(0, le32(5))));
    ASSERT_EQ(receive(0), GENL_EVENT_MESSAGE);
    ASSERT_NE(attrs_[0].data, nullptr);
    EXPECT_EQ(receive(0), GENL_EVENT_TIMEOUT);
    EXPECT_EQ(event_.length, 0u);
    EXPECT_EQ(event_.family_id, channel_.family_id);
    for (const genl_attr &a : attrs_) {
        EXPECT_EQ(a.data, nullptr);
    }
}

TEST_F(ChannelDatagrams, ARemovalCountsOnlyForTheCurrentId)
{
    // Two quick reloads: the channel rejoined the family's newest id, then the
    // removal of the id in between comes late.
    const uint16_t current = channel_.family_id;
    queue(notice(CTRL_CMD_DELFAMILY, channel_.family_name, static_cast<uint16_t>(current + 1)));
    queue(notice(CTRL_CMD_DELFAMILY, channel_.family_name, current));
    std::memset(&event_, 0xA5, sizeof event_);
    ASSERT_EQ(receive(0), GENL_EVENT_FAMILY_REMOVED) << "the older removal is passed over";
    EXPECT_EQ(event_.family_id, current) << "the id that went: the channel's";
    EXPECT_EQ(receive(0), GENL_EVENT_TIMEOUT);
}

TEST_F(ChannelDatagrams, AttributesAreFoundByType)
{
    // Types out of order, one flagged as a nest, one beyond the table, one
    // repeated (the last wins), one empty, an unpadded last one.
    const bytes attrs =
        concat({attr(3, le32(0x11223344)), attr(9, le32(7)),
                attr(NLA_F_NESTED | 2, concat({attr(1, le16(5))})), attr(5, le16(1)),
                attr(5, le16(2)), attr(6, {}), attr(1, text_z("volume"))});
    queue(message(channel_.family_id, 7, attrs));
    ASSERT_EQ(receive(0), GENL_EVENT_MESSAGE);
    EXPECT_EQ(event_.command, 7);
    EXPECT_EQ(attrs_[0].data, nullptr);
    EXPECT_STREQ(genl_attr_string(&attrs_[1]), "volume");
    EXPECT_EQ(attrs_[2].len, 8) << "the nest's payload, whole";
    uint32_t u32 = 0;
    EXPECT_EQ(genl_attr_u32(&attrs_[3], &u32), 0);
    EXPECT_EQ(u32, 0x11223344u);
    EXPECT_EQ(attrs_[4].data, nullptr);
    uint16_t u16 = 0;
    EXPECT_EQ(genl_attr_u16(&attrs_[5], &u16), 0);
    EXPECT_EQ(u16, 2) << "the last of a type";
    EXPECT_NE(attrs_[6].data, nullptr);
    EXPECT_EQ(attrs_[6].len, 0);
    EXPECT_EQ(attrs_[7].data, nullptr);
    // The payloads lie in the caller's buffer.
    EXPECT_GE(attrs_[3].data, buf_);
    EXPECT_LT(attrs_[3].data, buf_ + sizeof buf_);
}

TEST_F(ChannelDatagrams, OtherFamiliesNoticesDoNotEndTheWait)
{
    // Queued: notices about another family, the controller's other news, then a message.
    queue(notice(CTRL_CMD_DELFAMILY, "other-family", 0x99));
    queue(notice(CTRL_CMD_NEWMCAST_GRP, channel_.family_name, channel_.family_id));
    queue(driver(1, attr(1, le32(42))));
    ASSERT_EQ(receive(0), GENL_EVENT_MESSAGE);
    int32_t level = 0;
    EXPECT_EQ(genl_attr_s32(&attrs_[1], &level), 0);
    EXPECT_EQ(level, 42);

    // Arriving during a wait, and after it: the wait ends at its deadline,
    // neither earlier nor later.
    std::thread notices([&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(milliseconds(60));
            sender_.send_to(port_id_of(channel_.sock), notice(CTRL_CMD_NEWFAMILY, "other", 0x77));
        }
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(receive(400'000), GENL_EVENT_TIMEOUT);
    const auto waited = steady_clock::now() - start;
    notices.join();
    EXPECT_GE(waited, milliseconds(400));
    EXPECT_LT(waited, milliseconds(950)) << "a notice moved the deadline";
}

TEST_F(ChannelDatagrams, WaitsAndFailures)
{
    // A message that arrives during the wait ends it, also a wait for ever or
    // for longer than the clock counts.
    auto start = steady_clock::now();
    for (const int64_t timeout_us :
         {int64_t{-1}, INT64_MAX, int64_t{INT32_MAX} * 1'000'000, int64_t{5'000'000}}) {
        SCOPED_TRACE(timeout_us);
        // The clock starts before the sender's sleep does, so the wait is at least as long.
        start = steady_clock::now();
        std::thread later([&] {
            std::this_thread::sleep_for(milliseconds(50));
            sender_.send_to(port_id_of(channel_.sock), driver(1, {}));
        });
        EXPECT_EQ(receive(timeout_us), GENL_EVENT_MESSAGE);
        later.join();
        EXPECT_GE(steady_clock::now() - start, milliseconds(50));
    }

    start = steady_clock::now();
    EXPECT_EQ(receive(0), GENL_EVENT_TIMEOUT);
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));

    // A signal ends a wait: EINTR.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        std::this_thread::sleep_for(milliseconds(50));
        pthread_kill(waiter, SIGUSR1);
    });
    errno = 0;
    EXPECT_EQ(receive(5'000'000), GENL_EVENT_FAILED);
    EXPECT_EQ(errno, EINTR);
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);

    // A closed channel fails at once.
    genl_channel closed = channel_;
    closed.sock = -1;
    errno = 0;
    EXPECT_EQ(genl_channel_receive(&closed, 0, buf_, sizeof buf_, attrs_, TABLE, &event_),
              GENL_EVENT_FAILED);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(event_.kind, GENL_EVENT_FAILED);
}

// A real overrun: a flood of multicast messages on the controller's group
// into the smallest receive buffer, in a private network namespace.
TEST_F(ChannelKernel, OverrunIsNamedAndReceptionGoesOn)
{
    std::string failure;
    int first = -1;
    int first_errno = 0;
    int messages = 0;
    int after = -1;
    const std::string why_not = in_private_netns([&] {
        genl_channel channel;
        if (genl_channel_open(&channel, "nlctrl", nullptr, nullptr) != 0) {
            failure = "no channel";
            return;
        }
        const int smallest = 1;
        setsockopt(channel.sock, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        const int sender = bound_netlink_socket();
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_groups = 1u << (GENL_ID_CTRL - 1);
        const auto multicast = [&](uint8_t cmd) {
            const bytes m = message(GENL_ID_CTRL, cmd, attr(1, le32(0)));
            return sendto(sender, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to),
                          sizeof to) == static_cast<ssize_t>(m.size());
        };
        for (int i = 0; i < 200 && failure.empty(); ++i) {
            failure = multicast(99) ? "" : std::string("multicast: ") + std::strerror(errno);
        }
        alignas(4) uint8_t buf[512];
        genl_event event;
        errno = 0;
        first = genl_channel_receive(&channel, 0, buf, sizeof buf, nullptr, 0, &event);
        first_errno = errno;
        while (genl_channel_receive(&channel, 0, buf, sizeof buf, nullptr, 0, &event) ==
               GENL_EVENT_MESSAGE) {
            ++messages;
        }
        multicast(98);
        after = genl_channel_receive(&channel, 0, buf, sizeof buf, nullptr, 0, &event);
        after = after == GENL_EVENT_MESSAGE && event.command == 98 ? after : -1;
        close(sender);
        genl_channel_close(&channel);
    });
    SKIP_UNLESS_ABLE(why_not);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(first, GENL_EVENT_OVERRUN);
    EXPECT_EQ(first_errno, ENOBUFS);
    EXPECT_GT(messages, 0) << "what fitted is still there";
    EXPECT_EQ(after, GENL_EVENT_MESSAGE);
}

// The controller is asked as a driver is: over the request socket, its
// reply matched and decoded by type.
class ChannelRequest : public ChannelKernel {
protected:
    void SetUp() override
    {
        ChannelKernel::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(genl_channel_open(&channel_, "nlctrl", nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        genl_channel_close(&channel_);
        ChannelKernel::TearDown();
    }
    // CTRL_CMD_GETFAMILY for `name`.
    int ask(const char *name, int64_t timeout_us = 1'000'000, size_t buf_size = sizeof buf_)
    {
        const genl_attr_out out[] = {
            {CTRL_ATTR_FAMILY_NAME, static_cast<uint16_t>(std::strlen(name) + 1), name}};
        return genl_channel_request(&channel_, CTRL_CMD_GETFAMILY, out, 1, timeout_us, buf_,
                                    buf_size, attrs_, TABLE, &event_);
    }
    static constexpr size_t TABLE = CTRL_ATTR_MAX + 1;
    genl_channel channel_{};
    alignas(4) uint8_t buf_[GENL_REPLY_MAX];
    genl_attr attrs_[TABLE];
    genl_event event_;
};

TEST_F(ChannelRequest, ReplyIsMatchedAndDecoded)
{
    for (const kernel_family &family : kernel_families()) {
        if (family.name.size() >= GENL_NAMSIZ) {
            continue;
        }
        SCOPED_TRACE(family.name);
        errno = EDOM;
        ASSERT_EQ(ask(family.name.c_str()), 0);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(event_.kind, GENL_EVENT_MESSAGE);
        EXPECT_EQ(event_.command, CTRL_CMD_NEWFAMILY);
        EXPECT_EQ(event_.length, family.reply_size);
        uint16_t id = 0;
        EXPECT_EQ(genl_attr_u16(&attrs_[CTRL_ATTR_FAMILY_ID], &id), 0);
        EXPECT_EQ(id, family.id);
        EXPECT_STREQ(genl_attr_string(&attrs_[CTRL_ATTR_FAMILY_NAME]), family.name.c_str());
        uint32_t wrong_width = 0;
        EXPECT_EQ(genl_attr_u32(&attrs_[CTRL_ATTR_FAMILY_ID], &wrong_width), -1);
        EXPECT_EQ(wrong_width, 0u);
    }
    // Every request has its own sequence number.
    const uint32_t seq = channel_.request_seq;
    ASSERT_EQ(ask("nlctrl"), 0);
    EXPECT_EQ(channel_.request_seq, seq + 1);
}

TEST_F(ChannelRequest, ErrorsAndLimits)
{
    errno = 0;
    EXPECT_EQ(ask("no-such-family"), -1);
    EXPECT_EQ(errno, ENOENT) << "the controller's own error";

    // A request that does not fit the buffer is not sent; nor is a reply taken
    // that does not fit it (nlctrl's is 136 bytes).
    errno = 0;
    EXPECT_EQ(ask("nlctrl", 1'000'000, 24), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    errno = 0;
    EXPECT_EQ(ask("nlctrl", 1'000'000, 64), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Both were answered in full, the reply and its acknowledgement: the next request is
    // not confused by what is left.
    ASSERT_EQ(ask("nlctrl"), 0);
    EXPECT_EQ(event_.length, 136u);

    // Answers not for this socket's port are dropped: none comes in time.
    const uint32_t port = channel_.request_port;
    channel_.request_port = port + 1;
    const auto start = steady_clock::now();
    errno = 0;
    EXPECT_EQ(ask("nlctrl", 200'000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(200));
    channel_.request_port = port;
    // The late answers to "nlctrl" are still queued: they are not taken for this one.
    errno = 0;
    EXPECT_EQ(ask("no-such-family"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ChannelRequest, TheSubscribedSocketIsNotTouched)
{
    datagram_sender sender;
    SKIP_UNLESS_ABLE(sender.cannot_send());
    const bytes queued = message(0x1234, 1, attr(1, le32(9)));
    ASSERT_EQ(sender.send_to(port_id_of(channel_.sock), queued), 0);
    ASSERT_EQ(ask("nlctrl"), 0);
    uint8_t received[64];
    EXPECT_EQ(recv(channel_.sock, received, sizeof received, MSG_DONTWAIT),
              static_cast<ssize_t>(queued.size()));
    EXPECT_EQ(bytes(received, received + queued.size()), queued);
}

TEST_F(ChannelRequest, AnAcknowledgementAloneIsAnEmptyAnswer)
{
    datagram_sender sender;
    SKIP_UNLESS_ABLE(sender.cannot_send());
    // The answer to the next request, queued before it is sent: an acknowledgement.
    const bytes ack = error_message(0, channel_.request_seq + 1, channel_.request_port);
    ASSERT_EQ(sender.send_to(channel_.request_port, ack), 0);
    std::memset(attrs_, 0xA5, sizeof attrs_);
    ASSERT_EQ(ask("nlctrl"), 0);
    EXPECT_EQ(event_.kind, GENL_EVENT_MESSAGE);
    EXPECT_EQ(event_.command, CTRL_CMD_GETFAMILY);
    EXPECT_EQ(event_.length, 0u);
    for (const genl_attr &a : attrs_) {
        EXPECT_EQ(a.data, nullptr);
    }
    errno = 0;
    EXPECT_EQ(ask("no-such-family"), -1) << "the kernel's late reply is dropped";
    EXPECT_EQ(errno, ENOENT);
}

// A failed request leaves no message behind: the table cleared, type 0
// too, and an event of kind FAILED, whatever the failure.
TEST_F(ChannelRequest, AFailedRequestLeavesNoMessage)
{
    const struct {
        const char *name;
        std::function<int()> request;
        int error;
    } cases[] = {
        {"the controller's error", [&] { return ask("no-such-family"); }, ENOENT},
        {"a command the controller does not have",
         [&] {
             return genl_channel_request(&channel_, 99, nullptr, 0, 1'000'000, buf_, sizeof buf_,
                                         attrs_, TABLE, &event_);
         },
         EOPNOTSUPP},
        {"a reply larger than the buffer", [&] { return ask("nlctrl", 1'000'000, 64); }, EMSGSIZE},
        {"a request larger than the buffer", [&] { return ask("nlctrl", 1'000'000, 24); },
         EMSGSIZE},
        {"a failed send",
         [&] {
             genl_channel closed = channel_;
             closed.request_sock = -1;
             return genl_channel_request(&closed, CTRL_CMD_GETFAMILY, nullptr, 0, 1'000'000, buf_,
                                         sizeof buf_, attrs_, TABLE, &event_);
         },
         EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A message first, so that its attributes would be there to go stale.
        ASSERT_EQ(ask("nlctrl"), 0);
        ASSERT_NE(attrs_[CTRL_ATTR_FAMILY_ID].data, nullptr);
        attrs_[0] = attrs_[CTRL_ATTR_FAMILY_ID];
        errno = 0;
        EXPECT_EQ(c.request(), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(event_.kind, GENL_EVENT_FAILED);
        EXPECT_EQ(event_.family_id, channel_.family_id);
        EXPECT_EQ(event_.length, 0u);
        EXPECT_EQ(event_.command, 0);
        for (const genl_attr &a : attrs_) {
            EXPECT_EQ(a.data, nullptr);
            EXPECT_EQ(a.len, 0);
        }
    }
}

// The reply is taken when it fills the buffer exactly (nlctrl's is 136
// bytes), refused one byte short; the payload of 65,532 bytes or more is
// never sent with a wrapped length, in a buffer far above 64 KiB.
TEST_F(ChannelRequest, ExactSizesAndTheLongestAttribute)
{
    ASSERT_EQ(ask("nlctrl", 1'000'000, 136), 0) << std::strerror(errno);
    EXPECT_EQ(event_.length, 136u);
    errno = 0;
    EXPECT_EQ(ask("nlctrl", 1'000'000, 135), -1);
    EXPECT_EQ(errno, EMSGSIZE);

    static uint8_t payload[65535];
    static uint8_t big[70000];
    for (const uint16_t len :
         {uint16_t{65532}, uint16_t{65533}, uint16_t{65534}, uint16_t{65535}}) {
        SCOPED_TRACE(len);
        const genl_attr_out out[] = {{CTRL_ATTR_FAMILY_NAME, len, payload}};
        errno = 0;
        EXPECT_EQ(genl_channel_request(&channel_, CTRL_CMD_GETFAMILY, out, 1, 1'000'000, big,
                                       sizeof big, attrs_, TABLE, &event_),
                  -1);
        EXPECT_EQ(errno, EMSGSIZE);
    }
    // 65,531 bytes are sent whole: the controller itself refuses the name.
    const genl_attr_out longest[] = {{CTRL_ATTR_FAMILY_NAME, 65531, payload}};
    errno = 0;
    EXPECT_EQ(genl_channel_request(&channel_, CTRL_CMD_GETFAMILY, longest, 1, 1'000'000, big,
                                   sizeof big, attrs_, TABLE, &event_),
              -1);
    EXPECT_NE(errno, EMSGSIZE);
    EXPECT_NE(errno, ETIMEDOUT);
}

// Forged answers queued on the request socket before the request (the
// kernel would never send two replies): the first reply is the one decoded,
// a second message with the same sequence number before the acknowledgement
// is passed over and writes nothing into the reply.
TEST_F(ChannelRequest, ASecondMessageBeforeTheAcknowledgementIsPassedOver)
{
    datagram_sender sender;
    SKIP_UNLESS_ABLE(sender.cannot_send());
    const uint32_t seq = channel_.request_seq + 1;
    const auto with_port = [&](bytes m) {
        std::memcpy(m.data() + 12, le32(channel_.request_port).data(), 4);
        return m;
    };
    const bytes first = with_port(message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                                          concat({attr(CTRL_ATTR_FAMILY_ID, le16(0x1111)),
                                                  attr(CTRL_ATTR_FAMILY_NAME, text_z("first"))}),
                                          {}, 0, seq));
    const bytes second = with_port(message(
        GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
        concat({attr(CTRL_ATTR_FAMILY_ID, le16(0x2222)),
                attr(CTRL_ATTR_FAMILY_NAME, text_z("second")), attr(CTRL_ATTR_VERSION, le32(9))}),
        {}, 0, seq));
    ASSERT_EQ(sender.send_to(channel_.request_port, first), 0);
    ASSERT_EQ(sender.send_to(channel_.request_port, second), 0);
    ASSERT_EQ(sender.send_to(channel_.request_port, error_message(0, seq, channel_.request_port)),
              0);
    ASSERT_EQ(ask("nlctrl"), 0);
    EXPECT_EQ(event_.length, first.size());
    uint16_t id = 0;
    EXPECT_EQ(genl_attr_u16(&attrs_[CTRL_ATTR_FAMILY_ID], &id), 0);
    EXPECT_EQ(id, 0x1111);
    EXPECT_STREQ(genl_attr_string(&attrs_[CTRL_ATTR_FAMILY_NAME]), "first");
    EXPECT_EQ(attrs_[CTRL_ATTR_VERSION].data, nullptr);
    // The kernel's own reply and acknowledgement, late, are not taken for the next request.
    errno = 0;
    EXPECT_EQ(ask("no-such-family"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Open and close hold only what is the channel's own.
TEST_F(ChannelKernel, OpenAndCloseTouchOnlyTheChannelsOwnDescriptors)
{
    // An open channel is refused, and keeps its sockets.
    genl_channel channel = GENL_CHANNEL_INIT;
    ASSERT_EQ(genl_channel_open(&channel, "nlctrl", nullptr, nullptr), 0);
    const genl_channel before = channel;
    const int fds = open_fd_count();
    genl_open_error why{GENL_STEP_NONE, 0, GENL_REPLY_OK};
    errno = 0;
    EXPECT_EQ(genl_channel_open(&channel, "nlctrl", "notify", &why), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(why.step, GENL_STEP_ARGUMENT);
    EXPECT_EQ(why.error, EBUSY);
    EXPECT_EQ(std::memcmp(&channel, &before, sizeof channel), 0) << "the channel untouched";
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(genl_channel_close(&channel), 0);

    // What an uninitialised channel may hold: descriptors that are not its
    // own (here the standard streams, or a netlink socket of another port)
    // are neither taken for a channel nor closed.
    const int stranger = bound_netlink_socket();
    const int other_stranger = bound_netlink_socket();
    ASSERT_GE(stranger, 0);
    ASSERT_GE(other_stranger, 0);
    for (const auto &[sock, request_sock] :
         {std::pair{1, 2}, std::pair{0, 0}, std::pair{stranger, 2}, std::pair{2, stranger},
          std::pair{stranger, other_stranger}}) {
        SCOPED_TRACE(std::to_string(sock) + "/" + std::to_string(request_sock));
        genl_channel garbage{};
        garbage.sock = sock;
        garbage.request_sock = request_sock;
        garbage.request_port = port_id_of(other_stranger) + 1;
        const int open_fds = open_fd_count();
        ASSERT_EQ(genl_channel_open(&garbage, "nlctrl", nullptr, nullptr), 0);
        EXPECT_EQ(open_fd_count(), open_fds + 2);
        EXPECT_EQ(genl_channel_close(&garbage), 0);
        EXPECT_NE(fcntl(sock, F_GETFD), -1) << "left open";
        EXPECT_NE(fcntl(request_sock, F_GETFD), -1) << "left open";
    }
    close(stranger);
    close(other_stranger);

    // A zero-filled channel is not open: closing it keeps descriptor 0.
    genl_channel zeroed{};
    EXPECT_EQ(genl_channel_close(&zeroed), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(zeroed.sock, -1);
    EXPECT_EQ(zeroed.request_sock, -1);
}

// A program started with its standard input closed gets descriptor 0 for
// the subscribed socket; closing the channel closes it.
TEST_F(ChannelKernel, ASubscribedSocketOnDescriptorZeroIsClosed)
{
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(0), 0);
    genl_channel channel = GENL_CHANNEL_INIT;
    const int opened = genl_channel_open(&channel, "nlctrl", nullptr, nullptr);
    const int sock = channel.sock;
    const int closed = genl_channel_close(&channel);
    const bool zero_still_open = fcntl(0, F_GETFD) != -1;
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(sock, 0);
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(zero_still_open) << "descriptor 0 was the channel's and is closed";
}

// Rejoining a family whose group id changed: the membership logic on real
// sockets. The channel is put where an older load of the family left it (a
// group id that is no longer the family's, joined on the socket); the rejoin
// joins the family's real group, leaves the old one, and stores the new ids.
TEST_F(ChannelKernel, RejoinAfterTheGroupIdChangedMovesTheMembership)
{
    const std::string family = openable_driver_family();
    SKIP_UNLESS_ABLE(family.empty() ? "no family other than the controller opens here" : "");
    genl_channel channel = GENL_CHANNEL_INIT;
    ASSERT_EQ(genl_channel_open(&channel, family.c_str(), nullptr, nullptr), 0);
    const uint16_t family_id = channel.family_id;
    const uint32_t group_id = channel.group_id;
    // A group that no family holds: any socket may join it, as the old one was.
    std::vector<uint32_t> held;
    for (const kernel_family &f : kernel_families()) {
        for (const auto &g : f.groups) {
            held.push_back(g.second);
        }
    }
    uint32_t old_group = 1;
    while (std::find(held.begin(), held.end(), old_group) != held.end()) {
        ++old_group;
    }
    ASSERT_EQ(
        setsockopt(channel.sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &old_group, sizeof old_group),
        0);
    ASSERT_EQ(
        setsockopt(channel.sock, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group_id, sizeof group_id),
        0);
    channel.group_id = old_group;
    channel.family_id = static_cast<uint16_t>(family_id + 7);
    ASSERT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, old_group}));

    genl_open_error why{GENL_STEP_JOIN, 5, GENL_REPLY_CUT};
    errno = EDOM;
    ASSERT_EQ(genl_channel_rejoin(&channel, &why), 0);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(why.step, GENL_STEP_NONE);
    EXPECT_EQ(channel.family_id, family_id);
    EXPECT_EQ(channel.group_id, group_id);
    EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, group_id}));

    // Again, with nothing changed: nothing changes.
    const genl_channel before = channel;
    ASSERT_EQ(genl_channel_rejoin(&channel, &why), 0);
    EXPECT_EQ(channel.family_id, before.family_id);
    EXPECT_EQ(channel.group_id, before.group_id);
    EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, group_id}));

    // The same ids after a reload, whose unload ended the membership (as the
    // kernel does when a family goes): the group is joined again.
    ASSERT_EQ(
        setsockopt(channel.sock, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group_id, sizeof group_id),
        0);
    ASSERT_EQ(genl_channel_rejoin(&channel, &why), 0);
    EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, group_id}));

    // Whatever the old group was, the controller's, which carries the
    // notices, is never left.
    channel.group_id = GENL_ID_CTRL;
    ASSERT_EQ(genl_channel_rejoin(&channel, &why), 0);
    EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, group_id}));
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

TEST_F(ChannelKernel, RejoinOfAFamilyStillThereKeepsTheChannel)
{
    genl_channel channel;
    ASSERT_EQ(genl_channel_open(&channel, "nlctrl", "notify", nullptr), 0);
    const genl_channel before = channel;
    genl_open_error why{GENL_STEP_JOIN, 5, GENL_REPLY_CUT};
    EXPECT_EQ(genl_channel_rejoin(&channel, &why), 0);
    EXPECT_EQ(why.step, GENL_STEP_NONE);
    EXPECT_EQ(channel.family_id, before.family_id);
    EXPECT_EQ(channel.group_id, before.group_id);
    EXPECT_EQ(channel.sock, before.sock);
    EXPECT_EQ(memberships(channel.sock), std::vector<uint32_t>{GENL_ID_CTRL});

    // A family gone: the reason, and the channel as it was.
    std::memcpy(channel.family_name, "no-such-family", 15);
    EXPECT_EQ(genl_channel_rejoin(&channel, &why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(why.step, GENL_STEP_REPLY);
    EXPECT_EQ(why.reason, GENL_REPLY_ERROR);
    EXPECT_EQ(channel.family_id, before.family_id);
    EXPECT_EQ(memberships(channel.sock), std::vector<uint32_t>{GENL_ID_CTRL});
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

} // namespace
