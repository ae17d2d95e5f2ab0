// genl/channel.hpp, built as C++17 without exceptions or RTTI, against the
// running kernel's controller ("nlctrl") and ethtool's family, whose
// controller reply (about a kilobyte) is far above the old record's size.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "genl/channel.hpp"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

using namespace std::chrono_literals;
using beeperkit::channel;

static_assert(!std::is_copy_constructible_v<channel> && !std::is_copy_assignable_v<channel>);
static_assert(std::is_nothrow_move_constructible_v<channel> &&
              std::is_nothrow_move_assignable_v<channel>);
static_assert(!std::is_copy_constructible_v<beeperkit::message<>>);

// The family of the kernel that the test compares with, decoded without the library.
kernel_family family_of_kernel(const std::string &name)
{
    for (const kernel_family &family : kernel_families()) {
        if (family.name == name) {
            return family;
        }
    }
    return {};
}

// Time-outs of every count type and period, exact at compile time, on every
// word size that builds this file (the armhf and i686 builds do too): no
// arithmetic in the caller's own count type, whose range may be 16 or 32 bits.
template <class Rep, class Period = std::ratio<1>> constexpr int64_t us(Rep count)
{
    return beeperkit::timeout_us(std::chrono::duration<Rep, Period>(count));
}
using std::milli;
using std::nano;
using std::ratio;
// Narrow and unsigned counts, coarser and finer than microseconds.
static_assert(us<int, milli>(200) == 200'000);
static_assert(us<int, milli>(INT32_MAX) == 2'147'483'647'000);
static_assert(us<int, std::deci>(INT32_MAX) == 214'748'364'700'000);
static_assert(us<int>(INT32_MAX) == 2'147'483'647'000'000);
static_assert(us<short, milli>(21'495) == 21'495'000);
static_assert(us<short, milli>(21'496) == 21'496'000);
static_assert(us<short, milli>(INT16_MAX) == 32'767'000);
static_assert(us<short, ratio<3600>>(INT16_MAX) == 117'961'200'000'000);
static_assert(us<long, milli>(1'500) == 1'500'000);
static_assert(us<long, milli>(std::numeric_limits<long>::max()) ==
              (sizeof(long) == 4 ? 2'147'483'647'000 : -1));
static_assert(us<long long, ratio<3600>>(std::numeric_limits<long long>::max()) == -1);
static_assert(us<long long, ratio<3600>>(2'562'047'788) == 9'223'372'036'800'000'000);
static_assert(us<long long, ratio<3600>>(2'562'047'789) == -1);
static_assert(us<unsigned, milli>(UINT32_MAX) == 4'294'967'295'000);
static_assert(us<unsigned char, milli>(255) == 255'000);
static_assert(us<unsigned long long, std::micro>(UINT64_MAX) == -1);
static_assert(us<unsigned long long, std::micro>(uint64_t{INT64_MAX}) == INT64_MAX);
static_assert(us<unsigned long long, std::micro>(uint64_t{INT64_MAX} + 1) == -1);
static_assert(us<unsigned long long, nano>(UINT64_MAX) == 18'446'744'073'709'552);
static_assert(us<int, nano>(1) == 1 && us<int, nano>(1000) == 1 && us<int, nano>(1001) == 2);
static_assert(us<int, nano>(INT32_MAX) == 2'147'484);
static_assert(us<long long, std::atto>(INT64_MAX) == 9'223'373);
static_assert(us<long long, std::atto>(1) == 1);
// Periods that are no power of ten, and one coarser than any count can hold.
static_assert(us<int, ratio<1, 3>>(1) == 333'334 && us<int, ratio<1, 3>>(3) == 1'000'000);
static_assert(us<long long, ratio<7, 3>>(1) == 2'333'334);
static_assert(us<long long, ratio<1'000'003, 999'983>>(999'982) == 1'000'001'999'980);
static_assert(us<long long, ratio<1'000'003, 999'983>>(999'983 * 5 + 999'982) == 6'000'016'999'980);
static_assert(us<int, ratio<10'000'000'000'000>>(1) == -1);
// Just past 2^64 microseconds, and just past 2^63 by the rounded-up fraction alone.
static_assert(us<unsigned long long>(18'446'744'073'710) == -1);
static_assert(us<long long>(18'446'744'073'710) == -1);
static_assert(us<long long, ratio<1, 7>>(64'563'604'257'983) == 9'223'372'036'854'714'286);
static_assert(us<long long, ratio<1, 7>>(64'563'604'257'984) == -1);
static_assert(us<int, std::exa>(1) == -1);
// Zero and less do not wait.
static_assert(us<int>(0) == 0 && us<int>(INT32_MIN) == 0 && us<short, milli>(-1) == 0);
static_assert(us<unsigned>(0) == 0);
// Floating counts: exact where they are, for ever from 2^63 microseconds on;
// a NaN, like zero, does not wait.
static_assert(us<float, milli>(200.0f) == 200'000);
static_assert(us<double>(0.25) == 250'000);
static_assert(us<double>(0.0000015) == 2);
static_assert(us<double, std::micro>(9'223'372'036'854'774'784.0) == 9'223'372'036'854'774'784);
static_assert(us<double, std::micro>(9'223'372'036'854'775'808.0) == -1);
static_assert(us<float, std::micro>(9.2233715e18f) == 9'223'371'487'098'961'920);
static_assert(us<float, std::micro>(9.223372e18f) == -1); // 2^63 exactly, as a float
static_assert(us<long double, nano>(1.5L) == 1);
static_assert(us<float, ratio<3600>>(std::numeric_limits<float>::max()) == -1);
static_assert(us<double>(std::numeric_limits<double>::max()) == -1);
static_assert(us<long double>(std::numeric_limits<long double>::max()) == -1);
static_assert(us<double>(std::numeric_limits<double>::infinity()) == -1);
static_assert(us<double>(-std::numeric_limits<double>::infinity()) == 0);
static_assert(us<double>(std::numeric_limits<double>::denorm_min()) == 1);
static_assert(us<double>(-0.0) == 0 && us<double>(-1e300) == 0);
static_assert(us<double>(std::numeric_limits<double>::quiet_NaN()) == 0);
static_assert(us<float, milli>(std::numeric_limits<float>::quiet_NaN()) == 0);
static_assert(beeperkit::timeout_us(beeperkit::forever) == -1);

TEST(ChannelCpp, TimeoutsBecomeMicrosecondsRoundedUp)
{
    static_assert(beeperkit::timeout_us(1ns) == 1);
    const struct {
        int64_t got;
        int64_t want;
    } cases[] = {
        {beeperkit::timeout_us(0s), 0},
        {beeperkit::timeout_us(-5ms), 0},
        {beeperkit::timeout_us(1ns), 1},
        {beeperkit::timeout_us(1000ns), 1},
        {beeperkit::timeout_us(1001ns), 2},
        {beeperkit::timeout_us(250ms), 250000},
        {beeperkit::timeout_us(std::chrono::duration<double>(0.0000015)), 2},
        {beeperkit::timeout_us(3min), 180000000},
        // At the edge of 64-bit microseconds, in coarser, equal, finer and floating units.
        {beeperkit::timeout_us(std::chrono::hours::max()), -1},
        {beeperkit::timeout_us(std::chrono::seconds(9223372036855)), -1},
        {beeperkit::timeout_us(std::chrono::seconds(9223372036854)), 9223372036854000000},
        {beeperkit::timeout_us(std::chrono::microseconds::max()),
         std::numeric_limits<int64_t>::max()},
        {beeperkit::timeout_us(std::chrono::microseconds::max() - 1us),
         std::numeric_limits<int64_t>::max() - 1},
        {beeperkit::timeout_us(std::chrono::nanoseconds::max()), 9223372036854776},
        {beeperkit::timeout_us(std::chrono::duration<double>(1e300)), -1},
        {beeperkit::timeout_us(beeperkit::forever), -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

// The narrow counts that once waited for ever, waited for real on a channel
// that receives nothing: each returns with a time-out. Not a measure of
// speed: a signal after 10 s ends a wait that would not end, and the test fails.
TEST(ChannelCpp, NarrowCountsWaitTheirTimeAndReturn)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    channel ch;
    ASSERT_EQ(ch.open("nlctrl"), 0);
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(100ms);
        }
    });
    beeperkit::message<> msg;
    const auto wait = [&](auto timeout) {
        const auto start = std::chrono::steady_clock::now();
        const genl_event_kind kind = ch.receive(timeout, msg);
        EXPECT_EQ(kind, GENL_EVENT_TIMEOUT) << "ended by the guard: it would have waited for ever";
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    };
    wait(std::chrono::duration<int, std::milli>(200));
    wait(std::chrono::duration<short, std::milli>(200));
    wait(std::chrono::duration<long, std::milli>(200));
    wait(std::chrono::duration<unsigned, std::ratio<1, 5>>(1));
    wait(std::chrono::duration<float, std::milli>(200.0f));
    done = true;
    watchdog.join();
    sigaction(SIGUSR1, &old, nullptr);
}

// A failed request, or any call on a closed channel, leaves no message:
// kind() is FAILED and no attribute of the earlier reply is readable.
TEST(ChannelCpp, AFailedRequestLeavesNoMessage)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    channel ch;
    ASSERT_EQ(ch.open("nlctrl"), 0);
    static const char name[] = "nlctrl";
    const genl_attr_out ask[] = {beeperkit::attr_out(CTRL_ATTR_FAMILY_NAME, name)};
    beeperkit::message<> reply;
    const auto fill = [&] {
        ASSERT_EQ(ch.request(CTRL_CMD_GETFAMILY, ask, 1s, reply), 0);
        ASSERT_TRUE(reply.attr(CTRL_ATTR_FAMILY_ID).present());
    };
    fill();
    errno = 0;
    EXPECT_EQ(ch.request(99, ask, 1s, reply), -1) << "a command the controller does not have";
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(reply.kind(), GENL_EVENT_FAILED);
    EXPECT_EQ(reply.event().family_id, GENL_ID_CTRL);
    EXPECT_EQ(reply.event().length, 0u);
    for (uint16_t type = 0; type < 16; ++type) {
        EXPECT_FALSE(reply.attr(type).present()) << type;
        EXPECT_EQ(reply.attr(type).raw().data, nullptr) << type;
    }

    fill();
    channel closed;
    errno = 0;
    EXPECT_EQ(closed.request(CTRL_CMD_GETFAMILY, ask, 1s, reply), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(reply.kind(), GENL_EVENT_FAILED);
    EXPECT_FALSE(reply.attr(CTRL_ATTR_FAMILY_ID).present());
    fill();
    EXPECT_EQ(closed.receive(0s, reply), GENL_EVENT_FAILED);
    EXPECT_EQ(reply.kind(), GENL_EVENT_FAILED);
    EXPECT_FALSE(reply.attr(CTRL_ATTR_FAMILY_ID).present());
}

TEST(ChannelCpp, OpensByGroupNameWhateverTheReplysSize)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    const struct {
        const char *family;
        const char *group; // nullptr: the first
    } cases[] = {{"nlctrl", "notify"}, {"nlctrl", nullptr}, {"ethtool", "monitor"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.family);
        const kernel_family kernel = family_of_kernel(c.family);
        SKIP_UNLESS_ABLE(kernel.name.empty() ? std::string(c.family) + " is not in this kernel"
                                             : "");
        const int fds = open_fd_count();
        {
            channel ch;
            genl_open_error why{GENL_STEP_JOIN, 77, GENL_REPLY_CUT};
            ASSERT_EQ(ch.open(c.family, c.group, &why), 0) << genl_open_step_text(why.step);
            EXPECT_TRUE(ch.is_open());
            EXPECT_EQ(why.step, GENL_STEP_NONE);
            EXPECT_EQ(ch.family_id(), kernel.id);
            EXPECT_EQ(ch.group_id(), kernel.group_id);
            EXPECT_EQ(ch.family_name(), c.family);
            EXPECT_EQ(ch.group_name(), kernel.group_name);
            EXPECT_EQ(open_fd_count(), fds + 2) << "the subscribed and the request socket";
        }
        EXPECT_EQ(open_fd_count(), fds) << "the destructor closes both sockets";
    }
}

TEST(ChannelCpp, FailedOpenSaysWhyAndLeavesItClosed)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    const struct {
        const char *family;
        const char *group;
        genl_open_step step;
        genl_reply_reason reason;
        int error; // also errno
    } cases[] = {
        {"nosuch_family", nullptr, GENL_STEP_REPLY, GENL_REPLY_ERROR, ENOENT},
        {"nlctrl", "nosuch_group", GENL_STEP_GROUP, GENL_REPLY_OK, ENOENT},
        {"", nullptr, GENL_STEP_ARGUMENT, GENL_REPLY_OK, EINVAL},
        {"sixteen_chars_16", nullptr, GENL_STEP_ARGUMENT, GENL_REPLY_OK, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.family) + "/" + (c.group ? c.group : "first"));
        const int fds = open_fd_count();
        channel ch;
        ASSERT_EQ(ch.open("nlctrl"), 0);
        genl_open_error why{GENL_STEP_NONE, 77, GENL_REPLY_CUT};
        errno = 0;
        EXPECT_EQ(ch.open(c.family, c.group, &why), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.reason, c.reason);
        if (c.step == GENL_STEP_REPLY) {
            EXPECT_EQ(why.error, c.error);
        }
        EXPECT_FALSE(ch.is_open());
        EXPECT_EQ(ch.fd(), -1);
        EXPECT_EQ(open_fd_count(), fds) << "the channel held before is closed, none is left";
    }
}

TEST(ChannelCpp, MovingHandsTheSocketsOverAndClosesWhatIsReplaced)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    const int fds = open_fd_count();
    {
        channel first;
        ASSERT_EQ(first.open("nlctrl"), 0);
        const int sock = first.fd();
        const int request_sock = first.raw().request_sock;

        channel moved(std::move(first));
        EXPECT_FALSE(first.is_open()); // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_EQ(first.raw().request_sock, -1);
        EXPECT_EQ(moved.fd(), sock);
        EXPECT_EQ(moved.raw().request_sock, request_sock);
        EXPECT_EQ(moved.family_id(), GENL_ID_CTRL);
        EXPECT_EQ(open_fd_count(), fds + 2);

        channel other;
        ASSERT_EQ(other.open("nlctrl"), 0);
        EXPECT_EQ(open_fd_count(), fds + 4);
        other = std::move(moved);
        EXPECT_EQ(open_fd_count(), fds + 2) << "the replaced channel's sockets are closed";
        EXPECT_EQ(other.fd(), sock);
        EXPECT_FALSE(moved.is_open()); // NOLINT(bugprone-use-after-move)

        // A moved-from channel is closed: it fails every call with EBADF.
        beeperkit::message<> msg;
        errno = 0;
        EXPECT_EQ(moved.receive(0s, msg), GENL_EVENT_FAILED);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(moved.request(CTRL_CMD_GETFAMILY, 1s, msg), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(moved.rejoin(), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(moved.close(), 0);

        // The one that holds them still works.
        EXPECT_EQ(other.receive(0s, msg), GENL_EVENT_TIMEOUT);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(ChannelCpp, RequestReadsTheControllersReplyByTypedAttributes)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    const kernel_family ethtool = family_of_kernel("ethtool");
    SKIP_UNLESS_ABLE(ethtool.name.empty() ? "no ethtool family in this kernel" : "");
    channel ch;
    ASSERT_EQ(ch.open("nlctrl"), 0);
    static const char name[] = "ethtool";
    const genl_attr_out ask[] = {beeperkit::attr_out(CTRL_ATTR_FAMILY_NAME, name)};
    beeperkit::message<> reply;
    ASSERT_EQ(ch.request(CTRL_CMD_GETFAMILY, ask, 2s, reply), 0) << std::strerror(errno);
    EXPECT_EQ(reply.kind(), GENL_EVENT_MESSAGE);
    EXPECT_EQ(reply.command(), CTRL_CMD_NEWFAMILY);
    EXPECT_EQ(reply.event().length, ethtool.reply_size);

    const beeperkit::attribute id = reply.attr(CTRL_ATTR_FAMILY_ID);
    ASSERT_TRUE(id.present());
    EXPECT_EQ(id.size(), 2u);
    EXPECT_EQ(id.u16(), std::optional<uint16_t>(ethtool.id));
    // Every other width is refused for a 2-byte payload, never truncated or overrun.
    EXPECT_EQ(id.u8(), std::nullopt);
    EXPECT_EQ(id.u32(), std::nullopt);
    EXPECT_EQ(id.s32(), std::nullopt);
    EXPECT_EQ(id.u64(), std::nullopt);
    EXPECT_EQ(id.s64(), std::nullopt);
    EXPECT_EQ(reply.attr(CTRL_ATTR_VERSION).u16(), std::nullopt);
    EXPECT_TRUE(reply.attr(CTRL_ATTR_VERSION).u32().has_value());
    EXPECT_EQ(reply.attr(CTRL_ATTR_FAMILY_NAME).string(),
              std::optional<std::string_view>("ethtool"));
    EXPECT_EQ(reply.attr(CTRL_ATTR_FAMILY_NAME).u32(),
              std::nullopt); // 8 bytes: "ethtool" and its zero
    // The kernel sends no attribute 0; types past the table are absent, not read out of it.
    EXPECT_FALSE(reply.attr(CTRL_ATTR_UNSPEC).present());
    EXPECT_EQ(reply.attr(CTRL_ATTR_UNSPEC).u32(), std::nullopt);
    EXPECT_FALSE(reply.attr(16).present());
    EXPECT_FALSE(reply.attr(UINT16_MAX).present());

    // A reply larger than the caller's message, and the kernel's own answer, as errno.
    beeperkit::message<512> small;
    errno = 0;
    EXPECT_EQ(ch.request(CTRL_CMD_GETFAMILY, ask, 2s, small), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    static const char nosuch[] = "nosuch_family";
    const genl_attr_out ask_nosuch[] = {beeperkit::attr_out(CTRL_ATTR_FAMILY_NAME, nosuch)};
    errno = 0;
    EXPECT_EQ(ch.request(CTRL_CMD_GETFAMILY, ask_nosuch, 2s, reply), -1);
    EXPECT_EQ(errno, ENOENT);
    // Nothing of either reached the subscribed socket.
    EXPECT_EQ(ch.receive(0s, reply), GENL_EVENT_TIMEOUT);
}

TEST(ChannelCpp, ReceiveNamesTheOutcomeAndReadsByType)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    datagram_sender sender;
    SKIP_UNLESS_ABLE(sender.cannot_send());
    channel ch;
    SKIP_UNLESS_ABLE(ch.open("ethtool", "monitor") != 0 ? "no ethtool family in this kernel" : "");
    const uint32_t port = port_id_of(ch.fd());
    // A driver message of the family, its attributes out of order, one of them
    // 8 bytes where a 4-byte value might be expected, and an unknown type.
    const bytes attrs = concat({attr(3, le32(41)), attr(1, le32(uint32_t(-7))),
                                attr(2, concat({le32(5), le32(0)})), attr(99, le32(1))});
    ASSERT_EQ(sender.send_to(port, message(ch.family_id(), 1, attrs)), 0);

    beeperkit::message<256, 8> msg;
    ASSERT_EQ(ch.receive(1s, msg), GENL_EVENT_MESSAGE);
    EXPECT_EQ(msg.command(), 1);
    EXPECT_EQ(msg.attr(1).s32(), std::optional<int32_t>(-7));
    EXPECT_EQ(msg.attr(1).u32(), std::optional<uint32_t>(uint32_t(-7)));
    EXPECT_EQ(msg.attr(2).u32(), std::nullopt);
    EXPECT_EQ(msg.attr(2).u64(), std::optional<uint64_t>(5));
    EXPECT_EQ(msg.attr(3).u32(), std::optional<uint32_t>(41));
    EXPECT_FALSE(msg.attr(4).present());
    EXPECT_FALSE(msg.attr(99).present());

    // A datagram of another family is taken and refused; then the wait times out.
    ASSERT_EQ(sender.send_to(port, message(uint16_t(ch.family_id() + 1), 1, attrs)), 0);
    EXPECT_EQ(ch.receive(1s, msg), GENL_EVENT_REFUSED);
    EXPECT_EQ(msg.event().refusal, GENL_REFUSAL_OTHER_FAMILY);
    EXPECT_FALSE(msg.attr(1).present()) << "a refused datagram has no attributes to read";
    EXPECT_EQ(ch.receive(20ms, msg), GENL_EVENT_TIMEOUT);

    // Larger than the caller's message: refused as such, never written past it.
    ASSERT_EQ(sender.send_to(port, message(ch.family_id(), 1, attr(1, bytes(300, 0xAB)))), 0);
    EXPECT_EQ(ch.receive(1s, msg), GENL_EVENT_REFUSED);
    EXPECT_EQ(msg.event().refusal, GENL_REFUSAL_TOO_LARGE);
}

} // namespace
