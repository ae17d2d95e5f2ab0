// The client against the running kernel: its generic netlink controller, real
// channels, and driver messages sent by a second socket of the test.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "genl/genl.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

using GenlKernel = kernel_netlink_test;

// Family id, group id and group name of "nlctrl" are fixed by the kernel, so this test can compare
// them with constants where the sweep over all families below has to decode them first.
TEST_F(GenlKernel, OpensAChannelToTheController)
{
    // The seeds -7 and "untouched" are values no successful open would give, so the checks below
    // prove that the call wrote its results.
    int32_t family_id = -7;
    char group_name[GENL_NAMSIZ] = "untouched";
    uint32_t group_id = 0;
    int sock = -1;
    const std::string out = captured_stdout(
        [&] { sock = genl_open_channel("nlctrl", &family_id, group_name, &group_id); });
    ASSERT_GE(sock, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(family_id, GENL_ID_CTRL);
    EXPECT_STREQ(group_name, "notify");
    EXPECT_EQ(group_id, 16u);
    // The controller's own group is group 16, so the socket shows one membership here and not two.
    EXPECT_EQ(memberships(sock), std::vector<uint32_t>{16});
    // A blocking raw generic netlink socket, inherited across exec like any descriptor.
    int type = 0;
    int protocol = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    // getsockopt writes the length it used back into len, so it is set again before the next
    // option is read.
    len = sizeof protocol;
    EXPECT_EQ(getsockopt(sock, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
    EXPECT_EQ(type, SOCK_RAW);
    EXPECT_EQ(protocol, NETLINK_GENERIC);
    EXPECT_EQ(fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(genl_close_channel(sock), 0);
    // A second close of the same number must fail with EBADF, which shows that the first one
    // really released the descriptor. errno is cleared so that an older value cannot pass for it.
    errno = 0;
    EXPECT_EQ(genl_close_channel(sock), -1);
    EXPECT_EQ(errno, EBADF);
}

// What the library prints when joining the group is refused with EPERM. The two tests that follow
// compare captured output with it in full.
const std::string refused_join_line =
    failure_line("Connecting to multicast group of driver", EPERM);

// Each family goes through two stages: genl_resolve_family on a bare socket, then a full
// genl_open_channel. Both are compared with what decode_family read from the kernel's dump, so the
// library is not checked against its own parser.
TEST_F(GenlKernel, ResolvesEveryFamilyOfThisKernelAsItsReplyAllows)
{
    const std::vector<kernel_family> families = kernel_families();
    ASSERT_FALSE(families.empty());
    std::map<int, std::string> seen_positions;
    size_t with_groups = 0;
    size_t opened = 0;
    for (const kernel_family &family : families) {
        SCOPED_TRACE(family.name);
        // Whatever the size of its reply: the kernel's controller groups
        // always come after the five attributes that are stepped over.
        const bool resolvable = family.groups_position >= 5;
        // Counts any family that has a group, resolvable or not. The last check sets it against
        // the number of channels opened.
        with_groups += family.groups_position >= 0 ? 1 : 0;
        // A new socket for each family means no reply to an earlier request can be queued when
        // this one is resolved.
        const int sock = bound_netlink_socket();
        char group_name[GENL_NAMSIZ];
        // The whole buffer is filled, not just its first byte, so that the loop further down can
        // tell whether anything was written after the name's terminating zero.
        std::memset(group_name, 'u', sizeof group_name);
        uint32_t group_id = 0xDEADBEEF;
        const int result = genl_resolve_family(sock, family.name.c_str(), group_name, &group_id);
        close(sock);
        if (!resolvable) {
            // Without a group.
            EXPECT_LT(family.groups_position, 0);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(group_name[0], 'u');
            continue;
        }
        // Holds one family name for each position, the last one seen; it only feeds the printed
        // summary.
        seen_positions[family.groups_position] = family.name;
        EXPECT_EQ(result, family.id);
        EXPECT_EQ(group_id, family.group_id);
        EXPECT_EQ(std::string(group_name), family.group_name);
        // Only the name and its zero are copied.
        for (size_t i = family.group_name.size() + 1; i < sizeof group_name; ++i) {
            EXPECT_EQ(group_name[i], 'u') << "byte " << i << " after the name was written";
        }

        int32_t family_id = -7;
        int channel = -1;
        const std::string out = captured_stdout([&] {
            channel = genl_open_channel(family.name.c_str(), &family_id, group_name, &group_id);
        });
        // Checked before looking at the result: the family id is filled in even when the later
        // join is refused.
        EXPECT_EQ(family_id, family.id);
        if (channel < 0 && geteuid() != 0) {
            // Some groups admit only CAP_NET_ADMIN: the last step fails, as it should.
            EXPECT_EQ(out, refused_join_line);
            continue;
        }
        ASSERT_GE(channel, 0) << out;
        ++opened;
        // An open channel is in group 16 as well as the family's own, and the list is compared in
        // ascending order. Group 5 gives {5, 16}, group 20 gives {16, 20}.
        std::vector<uint32_t> expected = {std::min(16u, family.group_id),
                                          std::max(16u, family.group_id)};
        // When the family's own group is 16 the pair would be {16, 16}, while the socket has that
        // membership once.
        if (family.group_id == 16) {
            expected = {16};
        }
        EXPECT_EQ(memberships(channel), expected);
        EXPECT_EQ(genl_close_channel(channel), 0);
    }
    for (const auto &[position, name] : seen_positions) {
        std::printf("groups at position %d: resolved %s\n", position, name.c_str());
    }
    // An ordinary user may be refused some groups, and those families are skipped above without
    // being counted, so the totals need only agree for root.
    if (geteuid() == 0) {
        // Every family with a multicast group opens, the largest replies included.
        EXPECT_EQ(opened, with_groups);
    }
}

// Groups that admit only CAP_NET_ADMIN, joined by an ordinary user: a real
// refusal of the last step.
TEST_F(GenlKernel, GroupTheKernelRefusesFailsAtTheLastStep)
{
    // These are candidates only: whether the kernel refuses a group is found out by trying to join
    // it below. Families are listed before privileges are dropped.
    std::vector<kernel_family> guarded;
    for (const kernel_family &family : kernel_families()) {
        if (family.groups_position >= 5 && family.group_id != 16) {
            guarded.push_back(family);
        }
    }
    // The lambda reports through its return value: 0 when refusals behaved as expected, 1 when one
    // did not, 77 when nothing was refused and there was nothing to test.
    const int status = run_unprivileged([&] {
        int refused = 0;
        for (const kernel_family &family : guarded) {
            int32_t family_id = -7;
            char group_name[GENL_NAMSIZ];
            uint32_t group_id = 0;
            // Taken before the open so that a failed one can be shown to leave no descriptor
            // behind.
            const int before = open_fd_count();
            int channel = -1;
            const std::string out = captured_stdout([&] {
                channel = genl_open_channel(family.name.c_str(), &family_id, group_name, &group_id);
            });
            // This group admits ordinary users, so it says nothing about refusals. The channel is
            // closed to keep the descriptor count level for the next family.
            if (channel >= 0) {
                genl_close_channel(channel);
                continue;
            }
            // Joining comes after resolution, so a refused join must still leave the right family
            // id and group id with the caller, besides the message and an unchanged descriptor
            // count.
            if (out != refused_join_line || family_id != family.id || group_id != family.group_id ||
                open_fd_count() != before) {
                return 1;
            }
            ++refused;
        }
        return refused > 0 ? 0 : 77;
    });
    SKIP_UNLESS_ABLE(status == 77 ? "no family of this kernel keeps its group from ordinary users"
                                  : "");
    EXPECT_EQ(status, 0);
}

TEST_F(GenlKernel, UnknownFamilyFailsAtResolution)
{
    int32_t family_id = 5;
    char group_name[GENL_NAMSIZ] = "untouched";
    uint32_t group_id = 77;
    int sock = 0;
    // No system call fails: the line carries the errno that was there before.
    errno = EDOM;
    const std::string out = captured_stdout([&] {
        sock = genl_open_channel("no-such-family-here", &family_id, group_name, &group_id);
    });
    // On failed resolution the family id is overwritten with -1, while the group name and group id
    // keep the caller's values.
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(family_id, -1);
    EXPECT_STREQ(group_name, "untouched");
    EXPECT_EQ(group_id, 77u);
    EXPECT_EQ(out, failure_line("Retrieving family and multicast ID from driver", EDOM));
}

TEST_F(GenlKernel, OverlongFamilyNameIsRefusedBeforeSending)
{
    const int sock = bound_netlink_socket();
    char group_name[GENL_NAMSIZ] = "untouched";
    uint32_t group_id = 77;
    // With its zero this name takes 253 bytes, one more than the 252-byte payload that
    // LargestMessages uses to fill a message.
    const std::string name(252, 'n');
    EXPECT_EQ(genl_resolve_family(sock, name.c_str(), group_name, &group_id), -1);
    EXPECT_STREQ(group_name, "untouched");
    // Nothing was sent, so nothing came back.
    uint8_t reply[64];
    // Generic netlink answers a request while it is being sent, so a reply would already be queued
    // here. MSG_DONTWAIT turns an empty queue into EAGAIN instead of blocking for ever.
    EXPECT_EQ(recv(sock, reply, sizeof reply, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(sock);
}

// A socket and a sender that can queue a forged reply on it before the
// resolution sends its request.
class GenlForged : public GenlKernel {
protected:
    void SetUp() override
    {
        GenlKernel::SetUp();
        // A skip inside the base SetUp returns from that function alone, so each derived SetUp has
        // to ask and stop by itself.
        if (IsSkipped()) {
            return;
        }
        SKIP_UNLESS_ABLE(sender_.cannot_send());
        sock_ = bound_netlink_socket();
        ASSERT_GE(sock_, 0);
        port_ = port_id_of(sock_);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when sock_ may still be -1.
        if (sock_ >= 0) {
            close(sock_);
        }
        GenlKernel::TearDown();
    }
    datagram_sender sender_;
    int sock_ = -1;
    uint32_t port_ = 0;
};

// The forged reply is queued first, so it is read before the kernel's answer. The request asks for
// "nlctrl", yet the result is the forged id 0x2345: the reply's family name is not compared with
// the one requested.
TEST_F(GenlForged, FirstMessageAfterTheSendIsTakenAsTheReply)
{
    const bytes forged = family_reply_bytes("drv", 0x2345, group_entry(0x3456, "forged"));
    // A reply of `size` bytes: an attribute after the groups fills it.
    const auto reply_of = [&](size_t size) {
        // The extra attribute has a 4-byte header and size - forged.size() - 4 bytes of payload,
        // so it adds exactly size - forged.size() bytes. The assertions below confirm the totals.
        return family_reply_bytes(
            "drv", 0x2345,
            concat({group_entry(0x3456, "forged"), attr(9, bytes(size - forged.size() - 4, 0))}));
    };
    ASSERT_EQ(reply_of(276).size(), 276u);
    ASSERT_EQ(reply_of(GENL_REPLY_MAX).size(), size_t{GENL_REPLY_MAX});
    const struct {
        const char *name;
        bytes reply;
        // The expected return value. Zero is a valid result here, so a caller must test for -1 and
        // not for "not positive".
        int family_id;
    } cases[] = {
        {"a reply", forged, 0x2345},
        {"a reply of 276 bytes", reply_of(276), 0x2345},
        {"a reply of 280 bytes, above the record", reply_of(280), 0x2345},
        {"the largest reply the controller makes", reply_of(GENL_REPLY_MAX), 0x2345},
        {"family id 0", family_reply_bytes("drv", 0, group_entry(0x3456, "forged")), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sender_.send_to(port_, c.reply), 0);
        char group_name[GENL_NAMSIZ] = "untouched";
        uint32_t group_id = 0;
        EXPECT_EQ(genl_resolve_family(sock_, "nlctrl", group_name, &group_id), c.family_id);
        EXPECT_EQ(group_id, 0x3456u);
        EXPECT_STREQ(group_name, "forged");
        // The kernel's own reply to the request is still queued: take it.
        uint8_t rest[4096];
        // Left in the queue, this reply would be read ahead of the next case's forged one and
        // every later case would be off by one.
        EXPECT_GT(recv(sock_, rest, sizeof rest, 0), 0);
    }
}

// Refusal can come halfway through a reply. The group id is stored as soon as it is read, so a
// reply that goes wrong after the id has already changed the caller's variable; the group name
// stays as it was in each case.
TEST_F(GenlForged, RefusedRepliesWriteOnlyWhatWasReadBeforeTheRefusal)
{
    const bytes forged = family_reply_bytes("drv", 0x2345, group_entry(0x99, "forged"));
    // One attribute more than the largest reply that is taken whole: it arrives cut.
    const bytes too_large = family_reply_bytes(
        "drv", 0x2345,
        concat({group_entry(0x99, "forged"), attr(9, bytes(GENL_REPLY_MAX - forged.size(), 0))}));
    // The added attribute is a 4-byte header plus GENL_REPLY_MAX - forged.size() bytes, which
    // brings the whole to GENL_REPLY_MAX + 4, the next multiple of four above the limit.
    ASSERT_EQ(too_large.size(), size_t{GENL_REPLY_MAX} + 4);
    const struct {
        const char *name;
        bytes reply;
        // True for the one case where a readable group id comes before the part that is refused.
        bool group_id_written;
    } cases[] = {
        {"error message", message(NLMSG_ERROR, 0, le32(static_cast<uint32_t>(-ENOENT))), false},
        {"a reply above the largest the controller makes", too_large, false},
        {"name before id",
         family_reply_bytes("drv", 0x21,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("x")),
                                            attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x99))}))),
         false},
        {"id then another type",
         family_reply_bytes(
             "drv", 0x21,
             attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x99)), attr(9, text_z("x"))}))),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sender_.send_to(port_, c.reply), 0);
        char group_name[GENL_NAMSIZ] = "untouched";
        uint32_t group_id = 1;
        EXPECT_EQ(genl_resolve_family(sock_, "nlctrl", group_name, &group_id), -1);
        EXPECT_STREQ(group_name, "untouched");
        // The seed 1 differs from the forged 0x99, so either outcome can be told from the other.
        EXPECT_EQ(group_id, c.group_id_written ? 0x99u : 1u);
        // The kernel's own reply to the request is still queued: take it.
        uint8_t rest[4096];
        EXPECT_GT(recv(sock_, rest, sizeof rest, 0), 0);
    }
}

// A channel to the controller and a sender playing a driver of family 0x1234.
class GenlReceive : public GenlForged {
protected:
    // 0x1234 is 4660, above GENL_MAX_ID (1023), so no family of the kernel can have it and only
    // the test's own datagrams carry it.
    static constexpr int32_t FAMILY = 0x1234;
    static constexpr int32_t COMMAND = 2;

    void SetUp() override
    {
        GenlForged::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(channel_.open());
    }
    void TearDown() override
    {
        // Closing here checks the result of the close while the test is still running; the
        // channel's destructor then finds nothing left to close.
        channel_.close();
        GenlForged::TearDown();
    }
    // Netlink puts a unicast message in the receiver's queue before sendto returns, which is why
    // the tests can call receive1 with a time-out of 0 right afterwards.
    void queue(const bytes &data) { ASSERT_EQ(sender_.send_to(channel_.port(), data), 0); }
    // A message that any call with one destination accepts.
    bytes one_attr_message(uint8_t value) const
    {
        return message(FAMILY, COMMAND, attr(1, bytes{value}));
    }
    // Gives 1 when a message was accepted, 0 when none came or the one taken was refused, and a
    // negative value when the wait itself failed. A result of 0 therefore does not mean that the
    // queue was empty.
    int receive1(int32_t timeout_us, uint8_t *dest)
    {
        return genl_receive(channel_.sock(), FAMILY, COMMAND, timeout_us, 1, dest);
    }
    controller_channel channel_;
};

TEST_F(GenlReceive, TimeOutOfZeroReturnsAtOnceAndTakesNothing)
{
    uint8_t dest = 0xAA;
    EXPECT_EQ(receive1(0, &dest), 0);
    EXPECT_EQ(dest, 0xAA);
    queue(one_attr_message(5));
    EXPECT_EQ(receive1(0, &dest), 1);
    EXPECT_EQ(dest, 5);
}

TEST_F(GenlReceive, NegativeTimeOutFailsAndTakesNothing)
{
    queue(one_attr_message(5));
    uint8_t dest = 0xAA;
    errno = 0;
    EXPECT_LT(receive1(-1, &dest), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dest, 0xAA);
    // The message queued before the failed call is still there, so the time-out was rejected
    // before anything was received.
    EXPECT_EQ(receive1(0, &dest), 1);
    EXPECT_EQ(dest, 5);
}

// errno is the caller's after a time-out, a refusal and an acceptance; only
// a failed wait or a failed receive sets it (the overrun test has ENOBUFS).
TEST_F(GenlReceive, ErrnoIsKeptUnlessTheWaitOrTheReceiveFails)
{
    const bytes accepted = one_attr_message(5);
    // Well formed, but its command is one too high, so it is taken from the queue and refused.
    const bytes refused = message(FAMILY, COMMAND + 1, attr(1, bytes{5}));
    const struct {
        const char *name;
        const bytes *queued;    // before the call
        const bytes *sent_late; // while it waits
        int32_t timeout_us;
        int result;
        int error;
    } cases[] = {
        {"time-out of 0", nullptr, nullptr, 0, 0, EDOM},
        {"time-out of 1 ms", nullptr, nullptr, 1000, 0, EDOM},
        {"queued, accepted", &accepted, nullptr, 0, 1, EDOM},
        {"queued, refused", &refused, nullptr, 0, 0, EDOM},
        {"arriving, accepted", nullptr, &accepted, 5000000, 1, EDOM},
        {"arriving, refused", nullptr, &refused, 5000000, 0, EDOM},
        {"negative time-out", &accepted, nullptr, -1, -1, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.queued != nullptr) {
            queue(*c.queued);
        }
        // Stays without a thread unless the case sends late; joinable() tells the two apart below.
        std::thread late_driver;
        if (c.sent_late != nullptr) {
            late_driver = std::thread([&] {
                // Gives the main thread time to be inside its wait when the message arrives. The
                // 5-second time-out of these cases is only an upper bound, since arrival ends the
                // wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(sender_.send_to(channel_.port(), *c.sent_late), 0);
            });
        }
        uint8_t dest = 0xAA;
        // Set last, because queueing and starting the thread may change errno. errno belongs to
        // each thread, so the late sender cannot disturb this one.
        errno = EDOM;
        EXPECT_EQ(receive1(c.timeout_us, &dest), c.result);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        if (late_driver.joinable()) {
            late_driver.join();
        }
        // Empties the queue between cases: the negative time-out, for instance, leaves its message
        // behind.
        while (receive1(0, &dest) != 0) {
        }
    }
}

// The time-out of 2500000 microseconds is 2 s and 500000 microseconds. Were the whole seconds
// lost, the wait would end after 0.5 s, well before the message sent at 1.5 s.
TEST_F(GenlReceive, TimeOutOfASecondOrMoreIsHonouredInFull)
{
    std::thread late_driver([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(sender_.send_to(channel_.port(), one_attr_message(9)), 0);
    });
    uint8_t dest = 0;
    EXPECT_EQ(receive1(2500000, &dest), 1);
    EXPECT_EQ(dest, 9);
    late_driver.join();
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the wait.
void on_alarm(int) {}

TEST_F(GenlReceive, SignalEndsTheWaitWithEintr)
{
    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    // One alarm after 100 ms, long before the 5-second time-out; it_interval stays zero, so it
    // does not repeat.
    timer.it_value.tv_usec = 100000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    uint8_t dest = 0xAA;
    errno = 0;
    EXPECT_LT(receive1(5000000, &dest), 0);
    EXPECT_EQ(errno, EINTR);
    sigaction(SIGALRM, &previous, nullptr);
}

TEST_F(GenlReceive, DescriptorsThatCannotBeWaitedOnFailWithEbadf)
{
    queue(one_attr_message(5));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // The soft limit may be raised up to the hard one without privilege. Descriptor 1050 needs
    // room for it; where the hard limit is lower, high and setsize stay at -1.
    if (limit.rlim_cur < 1100 && limit.rlim_max >= 1100) {
        limit.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Open sockets with the message queued, but beyond what an fd_set holds.
    int high = -1;
    int setsize = -1;
    if (limit.rlim_cur >= 1100) {
        // A duplicate shares the socket and its queue, so the message queued above could be taken
        // through it. The call has to fail because of the number alone.
        high = dup2(channel_.sock(), 1050);
        ASSERT_EQ(high, 1050);
        // The first number that does not fit: an fd_set holds descriptors 0 to FD_SETSIZE - 1.
        setsize = dup2(channel_.sock(), FD_SETSIZE);
        ASSERT_EQ(setsize, FD_SETSIZE);
    }
    // Yields a number that was valid a moment ago and is not open now.
    const int closed = dup(channel_.sock());
    close(closed);
    uint8_t dest = 0xAA;
    for (const int sock : {-1, closed, high, setsize}) {
        if (sock == -1 && high == -1) {
            continue;
        }
        SCOPED_TRACE(sock);
        errno = 0;
        EXPECT_LT(genl_receive(sock, FAMILY, COMMAND, 0, 1, &dest), 0);
        EXPECT_EQ(errno, EBADF);
    }
    if (high >= 0) {
        close(high);
        close(setsize);
    }
    // The limit belongs to the whole process, so it is put back for the tests that run after this
    // one.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(dest, 0xAA);
    EXPECT_EQ(receive1(0, &dest), 1) << "a failed call took the message";
}

// A refused message is used up without touching the destinations, not even for attributes that
// were fine by themselves. Each call therefore takes one message, and the good one queued last is
// reached after exactly as many calls as there are refused ones.
TEST_F(GenlReceive, RefusedMessagesAreConsumedAndWriteNothing)
{
    const bytes three = concat({attr(1, le32(1)), attr(2, le32(2)), attr(3, le32(3))});
    // Each breaks one rule: wrong family, wrong command, a controller message, four attributes for
    // three destinations, one attribute (8 bytes) for three, a message cut to its 16-byte netlink
    // header, one too long, and a last attribute whose stated length is 0.
    const bytes refused[] = {
        message(FAMILY + 1, COMMAND, three),
        message(FAMILY, COMMAND + 1, three),
        message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, three),
        message(FAMILY, COMMAND, concat({three, attr(4, le32(4))})),
        message(FAMILY, COMMAND, bytes(three.begin(), three.begin() + 8)),
        head(message(FAMILY, COMMAND, three), 16),
        message(FAMILY, COMMAND, attr(1, bytes(280, 1))), // 304 bytes, cut by the receive
        message(FAMILY, COMMAND, concat({attr(1, le32(1)), attr(2, le32(2)), attr(3, le32(3), 0)})),
    };
    for (const bytes &m : refused) {
        queue(m);
    }
    queue(message(FAMILY, COMMAND, three));
    uint32_t a = 0xAAAAAAAA, b = 0xBBBBBBBB, c = 0xCCCCCCCC;
    for (size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(genl_receive(channel_.sock(), FAMILY, COMMAND, 0, 3, &a, &b, &c), 0);
        EXPECT_EQ(a, 0xAAAAAAAAu);
        EXPECT_EQ(b, 0xBBBBBBBBu);
        EXPECT_EQ(c, 0xCCCCCCCCu);
    }
    EXPECT_EQ(genl_receive(channel_.sock(), FAMILY, COMMAND, 0, 3, &a, &b, &c), 1);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    // Asks for one message more than was queued, to show that nothing was left over.
    EXPECT_EQ(genl_receive(channel_.sock(), FAMILY, COMMAND, 0, 3, &a, &b, &c), 0)
        << "queue not empty";
}

TEST_F(GenlReceive, PayloadsGoToDestinationsByPosition)
{
    // Types 9, 1, 4, then the same in another order: position alone decides.
    for (const auto &types : {std::array<uint16_t, 3>{9, 1, 4}, std::array<uint16_t, 3>{4, 9, 1}}) {
        queue(message(FAMILY, COMMAND,
                      concat({attr(types[0], le32(10)), attr(types[1], le32(20)),
                              attr(types[2], le32(30))})));
        uint32_t first = 0, second = 0, third = 0;
        ASSERT_EQ(genl_receive(channel_.sock(), FAMILY, COMMAND, 0, 3, &first, &second, &third), 1);
        EXPECT_EQ(first, 10u);
        EXPECT_EQ(second, 20u);
        EXPECT_EQ(third, 30u);
    }
    // An empty attribute uses up its destination; a 7-byte one writes 3 bytes, no terminator.
    queue(message(FAMILY, COMMAND, concat({attr(1, {}), attr(2, {1, 2, 3}), attr(3, {4})})));
    // Every byte has a different seed, so a stray write shows up at the byte it hit.
    uint8_t empty[4] = {0xE0, 0xE1, 0xE2, 0xE3};
    uint8_t three[4] = {0xF0, 0xF1, 0xF2, 0xF3};
    uint8_t last[2] = {0xD0, 0xD1};
    ASSERT_EQ(genl_receive(channel_.sock(), FAMILY, COMMAND, 0, 3, empty, three, last), 1);
    EXPECT_EQ(bytes(empty, empty + 4), (bytes{0xE0, 0xE1, 0xE2, 0xE3}));
    // The attribute's length of 7 counts its 4-byte header, leaving 3 bytes to copy; the fourth
    // keeps its seed 0xF3. The padding byte before the next attribute is not copied either.
    EXPECT_EQ(bytes(three, three + 4), (bytes{1, 2, 3, 0xF3}));
    EXPECT_EQ(bytes(last, last + 2), (bytes{4, 0xD1}));
}

// Spreads the array into N separate variadic arguments and passes N as the count, so the count and
// the pointers cannot disagree. The time-out is 0, so the message must be queued before the call.
template <size_t N, size_t... I>
int receive_into(int sock, int32_t family, int32_t command, std::array<uint8_t *, N> &dests,
                 std::index_sequence<I...>)
{
    return genl_receive(sock, family, command, 0, static_cast<int32_t>(N), dests[I]...);
}

TEST_F(GenlReceive, LargestMessages)
{
    // Netlink header 16, generic header 4, attribute header 4 and payload 252 make 276 bytes, the
    // largest message accepted here.
    queue(message(FAMILY, COMMAND, attr(1, bytes(252, 0x5A))));
    uint8_t big[256];
    std::memset(big, 0, sizeof big);
    ASSERT_EQ(genl_receive(channel_.sock(), FAMILY, COMMAND, 0, 1, big), 1);
    EXPECT_EQ(bytes(big, big + 252), bytes(252, 0x5A));
    EXPECT_EQ(big[252], 0);

    // The same 276 bytes filled the other way: 64 attributes of nothing but a 4-byte header are
    // 256 bytes, plus 20 for the two message headers. That is the most attributes such a message
    // can hold.
    bytes empties;
    for (int i = 0; i < 64; ++i) {
        empties = concat({empties, attr(static_cast<uint16_t>(i), {})});
    }
    queue(message(FAMILY, COMMAND, empties));
    uint8_t cells[64];
    std::memset(cells, 0xAA, sizeof cells);
    // Each destination has its own cell, and since empty attributes copy nothing, all 64 must keep
    // 0xAA although the message is accepted.
    std::array<uint8_t *, 64> dests{};
    for (size_t i = 0; i < dests.size(); ++i) {
        dests[i] = &cells[i];
    }
    EXPECT_EQ(receive_into(channel_.sock(), FAMILY, COMMAND, dests, std::make_index_sequence<64>{}),
              1);
    EXPECT_EQ(bytes(cells, cells + 64), bytes(64, 0xAA));
}

// A real overrun: a channel with the smallest receive buffer and a flood of
// multicast messages to its controller group. The kernel drops what does not
// fit and the next receive reports ENOBUFS; the messages that did fit follow.
TEST_F(GenlKernel, OverrunIsReportedAsEnobufsAndReceptionGoesOn)
{
    constexpr uint32_t FLOOD = 200;
    std::string failure;
    int first_result = -9;
    int first_errno = 0;
    uint32_t first_dest = 0xAAAAAAAA;
    std::vector<uint32_t> taken;
    // The flood goes to the controller's group, so a network namespace of its own keeps it from
    // other listeners on the machine. The lambda only records what happened; the checks follow
    // once it has returned.
    const std::string why_not = in_private_netns([&] {
        const int channel = open_controller_channel();
        if (channel < 0) {
            failure = "no channel";
            return;
        }
        // The kernel raises this to its own minimum, which is still far too small for 200
        // messages.
        const int smallest = 1;
        setsockopt(channel, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        const int sender = bound_netlink_socket();
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        // nl_groups is a bit mask in which group n is bit n - 1: group 16 becomes 1 << 15, or
        // 0x8000.
        to.nl_groups = 1u << (GENL_ID_CTRL - 1);
        for (uint32_t i = 0; i < FLOOD; ++i) {
            const bytes m = message(0x1234, 1, attr(1, le32(i)));
            // A full receiver does not make the multicast send fail, so an error here is a real
            // sending problem; the loss itself shows only at the receiving end.
            if (sendto(sender, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) != static_cast<ssize_t>(m.size())) {
                failure = std::string("multicast send: ") + std::strerror(errno);
                break;
            }
        }
        close(sender);
        errno = 0;
        // An overrun gives 0, as an empty queue does, and only errno tells them apart. Reading the
        // error clears it, so the calls after this one get the messages that were kept.
        first_result = genl_receive(channel, 0x1234, 1, 0, 1, &first_dest);
        first_errno = errno;
        for (uint32_t seq = 0; genl_receive(channel, 0x1234, 1, 0, 1, &seq) == 1;) {
            taken.push_back(seq);
        }
        genl_close_channel(channel);
    });
    SKIP_UNLESS_ABLE(why_not);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(first_result, 0);
    EXPECT_EQ(first_errno, ENOBUFS);
    EXPECT_EQ(first_dest, 0xAAAAAAAAu);
    ASSERT_FALSE(taken.empty()) << "nothing that fitted the buffer was kept";
    EXPECT_LT(taken.size(), FLOOD) << "nothing overran";
    // Nothing is read during the flood, so once the buffer is full no room comes back. What is
    // kept is the beginning of the sequence, 0, 1, 2 and so on without a gap.
    EXPECT_EQ(taken.front(), 0u);
    for (size_t i = 1; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i], taken[i - 1] + 1) << "taken out of order";
    }
}

TEST_F(GenlReceive, OnlyTheFirstMessageOfADatagramCounts)
{
    // Two complete messages in one datagram. A receive takes the whole datagram from the socket,
    // so the second message goes with the first and the next call finds nothing.
    const bytes twice = concat({one_attr_message(1), one_attr_message(2)});
    queue(twice);
    uint8_t dest = 0;
    EXPECT_EQ(receive1(0, &dest), 1);
    EXPECT_EQ(dest, 1);
    EXPECT_EQ(receive1(0, &dest), 0) << "the second message outlived its datagram";
    EXPECT_EQ(dest, 1);
}

TEST_F(GenlReceive, VariadicAndListFormsAgree)
{
    queue(message(FAMILY, COMMAND, concat({attr(1, le32(7)), attr(2, le32(8))})));
    uint32_t a = 0, b = 0;
    // A va_list can only be made inside a variadic function, so this lambda stands in for a
    // caller's own wrapper. It starts and ends the list itself; genl_vreceive only reads from it.
    auto via_list = [](int sock, int32_t count, ...) {
        va_list dests;
        va_start(dests, count);
        const int result = genl_vreceive(sock, FAMILY, COMMAND, 0, count, dests);
        va_end(dests);
        return result;
    };
    EXPECT_EQ(via_list(channel_.sock(), 2, &a, &b), 1);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 8u);
}

TEST_F(GenlKernel, ChannelsInManyThreadsKeepToThemselves)
{
    // Only asks whether sending is permitted; the threads each make a sender of their own.
    datagram_sender probe;
    const std::string why_not = probe.cannot_send();
    SKIP_UNLESS_ABLE(why_not);
    constexpr int THREADS = 8;
    constexpr uint32_t MESSAGES = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while threads are running; failures
        // is shared by reference and atomic.
        threads.emplace_back([t, &failures] {
            int32_t family_id = 0;
            char group_name[GENL_NAMSIZ];
            uint32_t group_id = 0;
            const int channel = genl_open_channel("nlctrl", &family_id, group_name, &group_id);
            if (channel < 0 || family_id != GENL_ID_CTRL || std::strcmp(group_name, "notify")) {
                ++failures;
                return;
            }
            datagram_sender driver;
            const uint32_t port = port_id_of(channel);
            // Each thread has its own family, 0x2000 to 0x2007, and also sends its number as the
            // second attribute. A message that reached the wrong channel would be refused for its
            // family or give the wrong owner.
            const auto family = static_cast<uint16_t>(0x2000 + t);
            // One message is sent and one received in turn, so a channel holds a single message at
            // a time and 200 of them cannot overrun its buffer.
            for (uint32_t i = 0; i < MESSAGES; ++i) {
                if (driver.send_to(
                        port, message(family, 1,
                                      concat({attr(1, le32(i)),
                                              attr(2, le32(static_cast<uint32_t>(t)))}))) != 0) {
                    ++failures;
                }
                // No message carries ~0u (seq ends at 199, owner at 7), so a destination left
                // unwritten counts as a failure.
                uint32_t seq = ~0u, owner = ~0u;
                if (genl_receive(channel, family, 1, 1000000, 2, &seq, &owner) != 1 || seq != i ||
                    owner != static_cast<uint32_t>(t)) {
                    ++failures;
                }
            }
            genl_close_channel(channel);
        });
    }
    for (std::thread &thread : threads) {
        // Every thread must have finished before the count is read, and before failures, which
        // they refer to, goes out of scope.
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
