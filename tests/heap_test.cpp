// Heap allocations made by the library: none, on any path. The toolkit's
// allocation counter (the benchmarks' too), linked into the test binary,
// replaces malloc, calloc, realloc, free and the aligned allocators and counts
// every call made while a library call runs (a sanitizer build, whose runtime
// owns malloc, counts through the runtime's allocation hooks instead).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "genl/genl.h"
#include "toolkit/alloc_counter.h"
#include "toolkit/files.h"
#include "toolkit/netlink.h"
#include "toolkit/test_case.h"
#include "util/parse.h"
#include "util/value_file.h"

namespace {

// The allocations made by `call` alone: heap calls and frees of a block.
unsigned long allocations_during(const std::function<void()> &call)
{
    // Only what runs between start and stop is counted. The std::function was built by the caller
    // before this point, so heap use for its captures stays out of the total. A block taken and
    // released inside `call` adds at least two, one for the allocation and one for the free.
    alloc_count_start();
    call();
    const alloc_totals totals = alloc_count_stop();
    return static_cast<unsigned long>(totals.calls + totals.frees);
}

// Shows that the counter is live. Every other test here expects zero, and a counter that saw
// nothing would pass them all.
TEST(HeapCount, SeesAllocationsOfCAndCpp)
{
    std::string text = "long enough not to fit the small-string buffer";
    EXPECT_GE(allocations_during([&] {
                  char *copy = strdup(text.c_str());
                  std::free(copy);
              }),
              1u);
    EXPECT_GE(allocations_during([&] { std::string longer = text + text; }), 1u);
}

// Does nothing, but having a handler matters: the default action of SIGALRM would end the test
// process.
void on_alarm(int) {}

class HeapFree : public ::testing::Test {
protected:
    // The file holds three bytes, '4', '2' and the newline, which is the length "read ok" expects.
    // A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        file_ = dir_.file("value", "42\n");
        ASSERT_FALSE(file_.empty());
        // stdio sets up the buffer of standard output once, on its first use;
        // that is the C library's, not a library call's.
        std::printf("heap counting around each library call\n");
        std::fflush(stdout);
    }

    // Runs each named call with the count on; every one must make none.
    void
    expect_no_allocation(const std::vector<std::pair<std::string, std::function<void()>>> &calls)
    {
        for (const auto &[name, call] : calls) {
            // The checks inside the lambdas run while the count is on. One that holds allocates
            // nothing, but one that fails builds its message on the heap, so a wrong result can
            // also show up here as a nonzero count.
            EXPECT_EQ(allocations_during(call), 0u) << name;
        }
    }
    scratch_dir dir_;
    std::string file_;
};

TEST_F(HeapFree, NumberParsingAndValueFiles)
{
    long value = 0;
    unsigned long uvalue = 0;
    char buf[16];
    const char *path = file_.c_str();
    // The list, with its strings and std::functions, is complete before the first count starts.
    // Order matters: "read ok" needs the contents SetUp wrote, and "write ok" then changes them.
    // The two "fails" cases use paths that exist, a directory and /dev/full, so that the error is
    // not merely that of a missing file.
    expect_no_allocation({
        {"parse_long ok", [&] { EXPECT_EQ(parse_long("-42", 0, &value), 0); }},
        {"parse_long trailing", [&] { EXPECT_EQ(parse_long("42abc", 0, &value), -1); }},
        {"parse_long overflow",
         [&] { EXPECT_EQ(parse_long("99999999999999999999", 0, &value), -1); }},
        {"parse_long bad base", [&] { EXPECT_EQ(parse_long("1", 1, &value), -1); }},
        {"parse_ulong ok", [&] { EXPECT_EQ(parse_ulong("0x1F", 16, &uvalue), 0); }},
        {"parse_ulong empty", [&] { EXPECT_EQ(parse_ulong("", 0, &uvalue), -1); }},
        {"read ok", [&] { EXPECT_EQ(read_file_value(path, buf, sizeof buf), 3); }},
        {"read missing", [&] { EXPECT_EQ(read_file_value("/nonexistent/x", buf, 4), -ENOENT); }},
        {"read fails", [&] { EXPECT_EQ(read_file_value("/tmp", buf, sizeof buf), -EISDIR); }},
        {"write ok", [&] { EXPECT_EQ(write_file_value(path, "7", 1), 1); }},
        {"write missing", [&] { EXPECT_EQ(write_file_value("/nonexistent/x", "7", 1), -ENOENT); }},
        {"write fails", [&] { EXPECT_EQ(write_file_value("/dev/full", "7", 1), -ENOSPC); }},
    });
}

TEST_F(HeapFree, GenericNetlinkClient)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    int32_t family_id = 0;
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    int channel = -1;
    // Built here because 300 characters need a heap block, which must not be counted against the
    // library. The length is far beyond GENL_NAMSIZ, the limit for a family name.
    const std::string overlong(300, 'n');
    const int plain = bound_netlink_socket();
    ASSERT_GE(plain, 0);
    // A descriptor number that was just closed, taken again right before each use.
    auto closed_descriptor = [plain] {
        // dup takes the lowest free number and close gives it back, so the number is invalid only
        // until something in the process opens a descriptor.
        const int fd = dup(plain);
        close(fd);
        return fd;
    };
    int closed = -1;
    // The failure lines go to a captured standard output, set up before counting.
    testing::internal::CaptureStdout();
    // "nlctrl" is the generic netlink controller itself, with the fixed id GENL_ID_CTRL (16), so
    // no other family has to be registered. The last call leaves its descriptor in `channel` for
    // the rest of the test.
    expect_no_allocation({
        {"resolve ok",
         [&] { EXPECT_EQ(genl_resolve_family(plain, "nlctrl", group_name, &group_id), 16); }},
        {"resolve unknown",
         [&] { EXPECT_EQ(genl_resolve_family(plain, "no-such", group_name, &group_id), -1); }},
        {"resolve overlong",
         [&] {
             EXPECT_EQ(genl_resolve_family(plain, overlong.c_str(), group_name, &group_id), -1);
         }},
        {"resolve bad socket",
         [&] { EXPECT_EQ(genl_resolve_family(-1, "nlctrl", group_name, &group_id), -1); }},
        {"open unknown",
         [&] { EXPECT_EQ(genl_open_channel("no-such", &family_id, group_name, &group_id), -1); }},
        {"open ok",
         [&] { channel = genl_open_channel("nlctrl", &family_id, group_name, &group_id); }},
    });
    // Ends the capture before the assertion on `channel`, which may leave the test: a capture
    // still active would swallow later output.
    const std::string out = testing::internal::GetCapturedStdout();
    // Finding the text shows that the library did print during the counted calls, so the zero
    // counts cover its printing too.
    EXPECT_NE(out.find("Retrieving family"), std::string::npos) << out;
    ASSERT_GE(channel, 0);

    uint8_t dest[4] = {};
    uint32_t a = 0, b = 0;
    struct sigaction action {};
    // The rest of `action` stays zero. Without SA_RESTART in sa_flags, the signal interrupts a
    // blocking call instead of letting it resume.
    action.sa_handler = on_alarm;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    expect_no_allocation({
        {"receive time-out", [&] { EXPECT_EQ(genl_receive(channel, 0x1234, 1, 0, 1, dest), 0); }},
        {"receive short wait",
         [&] { EXPECT_EQ(genl_receive(channel, 0x1234, 1, 1000, 1, dest), 0); }},
        {"receive negative time-out",
         [&] { EXPECT_LT(genl_receive(channel, 0x1234, 1, -1, 1, dest), 0); }},
        {"receive descriptor -1", [&] { EXPECT_LT(genl_receive(-1, 0x1234, 1, 0, 1, dest), 0); }},
        {"receive interrupted",
         [&] {
             // it_interval stays zero, so the alarm comes once, after 20 ms. The wait of 2000000
             // has to outlast it: a wait that ran out would return 0, as in the time-out cases,
             // and not the negative result expected here.
             itimerval timer{};
             timer.it_value.tv_usec = 20000;
             setitimer(ITIMER_REAL, &timer, nullptr);
             EXPECT_LT(genl_receive(channel, 0x1234, 1, 2000000, 1, dest), 0);
         }},
    });
    // Once the interrupted wait has returned, the one-shot timer is spent, so no late SIGALRM can
    // meet the restored action.
    sigaction(SIGALRM, &previous, nullptr);
    // Taken only now, because any descriptor opened in between could be given the same number and
    // make it valid again.
    closed = closed_descriptor();
    expect_no_allocation({
        {"receive closed descriptor",
         [&] { EXPECT_LT(genl_receive(closed, 0x1234, 1, 0, 1, dest), 0); }},
    });

    datagram_sender sender;
    // An empty string means that sending works. Otherwise only this block is passed over, not the
    // whole test, so the close calls below still run and are counted.
    if (sender.cannot_send().empty()) {
        const uint32_t port = port_id_of(channel);
        // The message type and command match the 0x1234 and 1 that the receive calls ask for, and
        // its two attributes fill `a` and `b`. The message after it has attribute 1 alone.
        const bytes accepted = message(0x1234, 1, concat({attr(1, le32(5)), attr(2, le32(6))}));
        const bytes refused = message(0x1234, 1, attr(1, le32(5), 3));
        // Both datagrams are queued before counting starts. The sender's own heap use is thus left
        // out, and a receive with time-out 0 finds its message waiting. They are read in the order
        // sent: first accepted (1), then refused (0).
        ASSERT_EQ(sender.send_to(port, accepted), 0);
        ASSERT_EQ(sender.send_to(port, refused), 0);
        expect_no_allocation({
            {"receive accepted",
             [&] { EXPECT_EQ(genl_receive(channel, 0x1234, 1, 0, 2, &a, &b), 1); }},
            {"receive refused",
             [&] { EXPECT_EQ(genl_receive(channel, 0x1234, 1, 0, 2, &a, &b), 0); }},
        });
        EXPECT_EQ(a, 5u);
    }
    expect_no_allocation({
        {"close ok", [&] { EXPECT_EQ(genl_close_channel(channel), 0); }},
        {"close bad descriptor", [&] { EXPECT_EQ(genl_close_channel(-1), -1); }},
    });
    close(plain);
}

TEST_F(HeapFree, DaemonChannel)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    genl_channel channel;
    genl_open_error why;
    // Netlink headers and attributes are laid out on 4-byte boundaries, hence the alignment. Being
    // static keeps the buffer off the stack.
    alignas(4) static uint8_t buf[GENL_REPLY_MAX];
    // Attribute types run from 0 to CTRL_ATTR_MAX, so a table with a place for each needs one more
    // than the maximum.
    genl_attr attrs[CTRL_ATTR_MAX + 1];
    genl_event event;
    // The lengths include the terminating null: 6 + 1 for "nlctrl", 7 + 1 for "no-such".
    const genl_attr_out name[] = {{CTRL_ATTR_FAMILY_NAME, 7, "nlctrl"}};
    const genl_attr_out unknown[] = {{CTRL_ATTR_FAMILY_NAME, 8, "no-such"}};
    // The two failing opens use the same `channel` as the good one after them, so a failed open
    // must leave it fit to be opened again. "notify" is the controller's own multicast group.
    expect_no_allocation({
        {"open unknown family",
         [&] { EXPECT_EQ(genl_channel_open(&channel, "no-such", nullptr, &why), -1); }},
        {"open unknown group",
         [&] { EXPECT_EQ(genl_channel_open(&channel, "nlctrl", "no-such", &why), -1); }},
        {"open ok", [&] { EXPECT_EQ(genl_channel_open(&channel, "nlctrl", "notify", &why), 0); }},
    });
    ASSERT_GE(channel.sock, 0);
    // The time-out case relies on a quiet "notify" group: a family registered on the machine
    // during the wait would be announced there. The close comes last, since the requests and the
    // rejoin need the open socket.
    expect_no_allocation({
        {"receive time-out",
         [&] {
             EXPECT_EQ(genl_channel_receive(&channel, 1000, buf, sizeof buf, attrs,
                                            CTRL_ATTR_MAX + 1, &event),
                       GENL_EVENT_TIMEOUT);
         }},
        {"request answered",
         [&] {
             EXPECT_EQ(genl_channel_request(&channel, CTRL_CMD_GETFAMILY, name, 1, 1000000, buf,
                                            sizeof buf, attrs, CTRL_ATTR_MAX + 1, &event),
                       0);
         }},
        {"request refused",
         [&] {
             // The controller has no family of this name, so the refusal comes from its reply.
             EXPECT_EQ(genl_channel_request(&channel, CTRL_CMD_GETFAMILY, unknown, 1, 1000000, buf,
                                            sizeof buf, attrs, CTRL_ATTR_MAX + 1, &event),
                       -1);
         }},
        {"rejoin", [&] { EXPECT_EQ(genl_channel_rejoin(&channel, &why), 0); }},
        {"texts", [&] { EXPECT_NE(genl_open_step_text(GENL_STEP_JOIN), nullptr); }},
        {"close", [&] { EXPECT_EQ(genl_channel_close(&channel), 0); }},
    });
}

} // namespace
