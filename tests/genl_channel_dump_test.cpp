// Dumps over the channel's request socket: the controller's dump of every
// family against iproute2's `genl ctrl list`, and forged answers sent over
// real sockets for what the kernel does not send at will (a dump cut, one
// interrupted, an error inside one).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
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

extern "C" int c_count_families_by_dump(void);
extern "C" void c_family_layout(size_t layout[10]);

namespace {

constexpr char GENL_PATH[] = "/usr/sbin/genl";

// name -> id and groups ("name:id" in order), as one reading writes them.
using family_list = std::map<std::string, std::pair<uint16_t, std::vector<std::string>>>;

// The families `genl ctrl list` prints: "Name: X", its "ID: 0x..", and its
// multicast groups as "#N:  ID-0x..  name: Y".
family_list families_of_iproute2(const std::string &text)
{
    family_list families;
    const std::regex name_line(R"(^Name: (\S+)$)");
    const std::regex id_line(R"(^\s+ID: 0x([0-9a-fA-F]+)\s)");
    const std::regex group_line(R"(^\s+#\d+:\s+ID-0x([0-9a-fA-F]+)\s+name: (\S+))");
    std::string current;
    bool in_groups = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, name_line)) {
            current = m[1];
            families[current];
            in_groups = false;
        } else if (!current.empty() && std::regex_search(line, m, id_line)) {
            families[current].first = static_cast<uint16_t>(std::stoul(m[1], nullptr, 16));
        } else if (line.find("multicast groups:") != std::string::npos) {
            in_groups = true;
        } else if (in_groups && std::regex_search(line, m, group_line)) {
            families[current].second.push_back(m[2].str() + ":" +
                                               std::to_string(std::stoul(m[1], nullptr, 16)));
        }
    }
    return families;
}

using DumpKernel = kernel_netlink_test;

// Every family of the controller's own dump, over a channel to nlctrl opened
// without a group, is a family that iproute2 lists, with its id and groups,
// and the other way round; the subscribed socket holds nothing afterwards.
TEST_F(DumpKernel, TheControllersDumpListsTheFamiliesIproute2Lists)
{
    SKIP_UNLESS_ABLE(access(GENL_PATH, X_OK) == 0 ? "" : "no /usr/sbin/genl (iproute2) here");
    family_list ours;
    family_list theirs;
    int result = -2;
    int interrupted = -1;
    size_t messages = 0;
    std::string failure;
    SKIP_UNLESS_ABLE(in_private_netns([&] {
        genl_channel channel = GENL_CHANNEL_INIT;
        genl_open_error why;
        if (genl_channel_open_family(&channel, "nlctrl", &why) != 0) {
            failure = std::string("open: ") + genl_open_step_text(why.step);
            return;
        }
        alignas(4) static uint8_t buf[GENL_DUMP_DATAGRAM_MAX];
        genl_attr attrs[CTRL_ATTR_MAX + 1];
        genl_event event;
        genl_dump dump;
        if (genl_dump_begin(&dump, &channel, CTRL_CMD_GETFAMILY, nullptr, buf, sizeof buf) != 0) {
            failure = std::string("begin: ") + std::strerror(errno);
        }
        while ((result = genl_dump_next(&dump, 1'000'000, attrs, CTRL_ATTR_MAX + 1, &event)) == 1) {
            ++messages;
            // The library's table, and the toolkit's own reading of the same message.
            const char *name = genl_attr_string(&attrs[CTRL_ATTR_FAMILY_NAME]);
            uint16_t id = 0;
            genl_attr_u16(&attrs[CTRL_ATTR_FAMILY_ID], &id);
            const kernel_family decoded = decode_family(dump.message, dump.message_len);
            if (event.kind != GENL_EVENT_MESSAGE || event.command != CTRL_CMD_NEWFAMILY ||
                name == nullptr || decoded.name != name || decoded.id != id ||
                event.length != dump.message_len) {
                failure = "a message read otherwise than the toolkit reads it";
            }
            auto &entry = ours[decoded.name];
            entry.first = id;
            for (const auto &group : decoded.groups) {
                entry.second.push_back(group.first + ":" + std::to_string(group.second));
            }
        }
        interrupted = dump.interrupted;
        // A further call says the end again.
        if (genl_dump_next(&dump, 0, attrs, CTRL_ATTR_MAX + 1, &event) != 0) {
            failure = "the end is not said again";
        }
        alignas(4) uint8_t left[64];
        if (recv(channel.sock, left, sizeof left, MSG_DONTWAIT) >= 0) {
            failure = "the subscribed socket holds a datagram";
        }
        const process_result listed = run_process({GENL_PATH, "ctrl", "list"});
        if (listed.exit_status != 0) {
            failure = "genl ctrl list: " + listed.err;
        }
        theirs = families_of_iproute2(listed.out);
        genl_channel_close(&channel);
    }));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(result, 0) << std::strerror(errno);
    EXPECT_EQ(interrupted, 0);
    EXPECT_GT(messages, 1u);
    EXPECT_EQ(ours.size(), messages) << "each family once";
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(ours.count("nlctrl") == 1 && ours["nlctrl"].first == GENL_ID_CTRL);
}

// From C, the same dump; the records have one layout in C and C++.
TEST_F(DumpKernel, FromCWithOneLayout)
{
    EXPECT_EQ(c_count_families_by_dump(), static_cast<int>(kernel_families().size()));
    size_t c_layout[10] = {};
    c_family_layout(c_layout);
    const size_t cxx_layout[10] = {sizeof(genl_group_set),
                                   offsetof(genl_group_set, names),
                                   sizeof(genl_receive_info),
                                   offsetof(genl_receive_info, sender_port),
                                   sizeof(genl_ack),
                                   offsetof(genl_ack, message),
                                   offsetof(genl_ack, missing_nest),
                                   sizeof(genl_dump),
                                   offsetof(genl_dump, buf),
                                   offsetof(genl_dump, reserved)};
    EXPECT_TRUE(std::equal(std::begin(c_layout), std::end(c_layout), std::begin(cxx_layout)));
}

// A request socket's answers forged: the channel is a pair of the test's own
// sockets, and the kernel's real refusal of the request (no family has the
// id 0x7000) is taken off before the forged answer is sent in its place.
class ForgedDump : public DumpKernel {
protected:
    static constexpr uint16_t FAMILY = 0x7000;
    static constexpr size_t TABLE = 4;

    void SetUp() override
    {
        DumpKernel::SetUp();
        if (IsSkipped()) {
            return;
        }
        SKIP_UNLESS_ABLE(sender_.cannot_send());
        channel_.sock = bound_netlink_socket();
        channel_.request_sock = bound_netlink_socket();
        ASSERT_GE(channel_.sock, 0);
        ASSERT_GE(channel_.request_sock, 0);
        channel_.request_port = port_id_of(channel_.request_sock);
        channel_.family_id = FAMILY;
        std::strcpy(channel_.family_name, "forged");
    }
    void TearDown() override
    {
        genl_channel_close(&channel_);
        DumpKernel::TearDown();
    }

    // Begins a dump and takes the kernel's own answer off the request socket.
    void begin(size_t buf_size = sizeof buf_)
    {
        ASSERT_EQ(genl_dump_begin(&dump_, &channel_, 7, nullptr, buf_, buf_size), 0);
        alignas(4) uint8_t refusal[256];
        ASSERT_GT(recv(channel_.request_sock, refusal, sizeof refusal, 0), 0);
        ASSERT_EQ(get_le16(refusal + 4), NLMSG_ERROR);
    }
    // `m` as an answer to another request (`seq` given), or to the dump that
    // is begun when it is sent (seq 0 here: see send).
    static bytes answer(bytes m, uint32_t seq = 0)
    {
        std::memcpy(m.data() + 8, &seq, 4);
        return m;
    }
    static bytes entry(uint32_t value, uint16_t flags = NLM_F_MULTI)
    {
        return answer(message(FAMILY, 1, attr(1, le32(value)), {}, flags));
    }
    static bytes done(int32_t error = 0, uint16_t flags = NLM_F_MULTI)
    {
        bytes m = message(NLMSG_DONE, 0, {}, 20u, flags);
        m.resize(20);
        std::memcpy(m.data() + 16, &error, 4);
        return answer(m);
    }
    // Sends `datagram` to the request socket, each message's header given
    // the dump's port, and its sequence number where it has none.
    void send(bytes datagram) const
    {
        for (size_t at = 0; at + 16 <= datagram.size();) {
            const uint32_t len = get_le32(datagram.data() + at);
            if (get_le32(datagram.data() + at + 8) == 0) {
                std::memcpy(datagram.data() + at + 8, &channel_.request_seq, 4);
            }
            std::memcpy(datagram.data() + at + 12, &channel_.request_port, 4);
            if (len < 16) {
                break;
            }
            at += (len + 3u) & ~3u;
        }
        ASSERT_EQ(sender_.send_to(channel_.request_port, datagram), 0);
    }

    // What the dump gave: each message's attribute 1, and how it ended.
    struct outcome {
        std::vector<uint32_t> values;
        int last = -2;
        int error = 0;
        int interrupted = -1;
    };
    outcome read_all(int64_t timeout_us = 200'000)
    {
        outcome got;
        genl_attr attrs[TABLE];
        genl_event event;
        while ((got.last = genl_dump_next(&dump_, timeout_us, attrs, TABLE, &event)) == 1) {
            uint32_t value = 0;
            EXPECT_EQ(genl_attr_u32(&attrs[1], &value), 0);
            EXPECT_EQ(event.kind, GENL_EVENT_MESSAGE);
            got.values.push_back(value);
        }
        got.error = got.last < 0 ? errno : 0;
        EXPECT_EQ(dump_.error, got.error);
        for (const genl_attr &a : attrs) {
            EXPECT_EQ(a.data, nullptr) << "the table cleared at the end";
        }
        got.interrupted = dump_.interrupted;
        return got;
    }

    datagram_sender sender_;
    genl_channel channel_ = GENL_CHANNEL_INIT;
    genl_dump dump_{};
    alignas(4) uint8_t buf_[4096];
};

TEST_F(ForgedDump, EachMessageAcrossDatagramsUpToItsEnd)
{
    const bytes other = answer(message(FAMILY, 1, attr(1, le32(99)), {}, NLM_F_MULTI), 12345);
    const struct {
        const char *name;
        std::vector<bytes> datagrams;
        std::vector<uint32_t> values;
        int last;
        int error;
        int interrupted;
    } cases[] = {
        {"three messages over two datagrams",
         {concat({entry(1), entry(2)}), concat({entry(3), done()})},
         {1, 2, 3},
         0,
         0,
         0},
        {"a done alone", {done()}, {}, 0, 0, 0},
        {"a late answer to another request is dropped",
         {other, concat({entry(1), done()})},
         {1},
         0,
         0,
         0},
        {"interrupted on a message: said, and the dump read on",
         {concat({entry(1), entry(2, NLM_F_MULTI | NLM_F_DUMP_INTR)}), done()},
         {1, 2},
         0,
         0,
         1},
        {"interrupted on the done", {concat({entry(1), done(0, NLM_F_DUMP_INTR)})}, {1}, 0, 0, 1},
        {"an error inside the dump",
         {entry(1), concat({entry(2), answer(error_message(-EPERM, 0, 0))})},
         {1, 2},
         -1,
         EPERM,
         0},
        {"a done that carries an error", {concat({entry(1), done(-ENOBUFS)})}, {1}, -1, ENOBUFS, 0},
        {"cut in the middle of a message",
         {concat({entry(1), head(entry(2), 24)})},
         {1},
         -1,
         EPROTO,
         0},
        {"a message past its datagram",
         {concat({entry(1), answer(message(FAMILY, 1, attr(1, le32(2)), 40u))})},
         {1},
         -1,
         EPROTO,
         0},
        {"a malformed attribute",
         {answer(message(FAMILY, 1, attr(1, le32(1), 12)))},
         {},
         -1,
         EPROTO,
         0},
        {"a message of the family shorter than its headers",
         {concat({entry(1), answer(head(message(FAMILY, 1, {}, 16u), 16))})},
         {1},
         -1,
         EPROTO,
         0},
        {"another family's message",
         {answer(message(FAMILY + 1, 1, attr(1, le32(1))))},
         {},
         -1,
         EPROTO,
         0},
        {"no done in time", {entry(1)}, {1}, -1, ETIMEDOUT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        for (const bytes &datagram : c.datagrams) {
            send(datagram);
        }
        errno = EDOM;
        const outcome got = read_all();
        EXPECT_EQ(got.values, c.values);
        EXPECT_EQ(got.last, c.last);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.interrupted, c.interrupted);
        // Over: every later call says the same.
        genl_event event;
        errno = EDOM;
        EXPECT_EQ(genl_dump_next(&dump_, 0, nullptr, 0, &event), c.last);
        EXPECT_EQ(errno, c.last < 0 ? c.error : EDOM);
        EXPECT_EQ(event.kind, c.last < 0 ? GENL_EVENT_FAILED : GENL_EVENT_TIMEOUT);
        // Nothing is left for the next case.
        alignas(4) uint8_t left[64];
        EXPECT_LT(recv(channel_.request_sock, left, sizeof left, MSG_DONTWAIT), 0);
    }
}

// The time-out bounds the wait for each datagram, not the whole dump; a
// datagram larger than the buffer is EMSGSIZE.
TEST_F(ForgedDump, TheTimeOutIsForEachDatagramAndTheBufferBoundsOne)
{
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    begin();
    std::thread late([&] {
        for (uint32_t i = 1; i <= 3; ++i) {
            std::this_thread::sleep_for(milliseconds(150));
            send(i < 3 ? entry(i) : done());
        }
    });
    const auto start = steady_clock::now();
    const outcome got = read_all(400'000);
    late.join();
    EXPECT_EQ(got.values, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(got.last, 0) << "three waits of 150 ms, each within 400 ms";
    EXPECT_GE(steady_clock::now() - start, milliseconds(400));

    begin(64);
    send(concat({entry(1), entry(2), entry(3)})); // 84 bytes
    const outcome large = read_all();
    EXPECT_EQ(large.last, -1);
    EXPECT_EQ(large.error, EMSGSIZE);
}

// A dump left before its end is read through and dropped by abandon, so that
// the socket serves the next one; a dump never begun is refused.
TEST_F(ForgedDump, AbandonReadsTheRestThrough)
{
    begin();
    send(concat({entry(1), entry(2)}));
    send(concat({entry(3), done()}));
    genl_attr attrs[TABLE];
    genl_event event;
    ASSERT_EQ(genl_dump_next(&dump_, 200'000, attrs, TABLE, &event), 1);
    EXPECT_EQ(genl_dump_abandon(&dump_, 200'000), 0);
    alignas(4) uint8_t left[64];
    EXPECT_LT(recv(channel_.request_sock, left, sizeof left, MSG_DONTWAIT), 0);
    EXPECT_EQ(genl_dump_next(&dump_, 0, attrs, TABLE, &event), 0);
    EXPECT_EQ(genl_dump_abandon(&dump_, 0), 0) << "over already";

    genl_dump never{};
    errno = 0;
    EXPECT_EQ(genl_dump_next(&never, 0, attrs, TABLE, &event), -1);
    EXPECT_EQ(errno, EINVAL);
    genl_channel closed = GENL_CHANNEL_INIT;
    EXPECT_EQ(genl_dump_begin(&never, &closed, 1, nullptr, buf_, sizeof buf_), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(genl_dump_begin(&never, &channel_, 1, nullptr, buf_, 19), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

} // namespace
