// The C++ view of the channel for any family, as a C++17 program without
// exceptions or RTTI uses it: a dump in a range for loop, a request built
// with nests and the kernel's words, groups joined by name and received
// with where they came from.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.hpp"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> sorted_names(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

using FamilyCpp = kernel_netlink_test;

// The controller's dump in a range for loop gives every family the toolkit's
// own dump gives; a loop left early leaves the channel ready for the next.
TEST_F(FamilyCpp, ADumpIsARangeForLoop)
{
    beeperkit::channel ctrl;
    ASSERT_EQ(ctrl.open_family("nlctrl"), 0);
    EXPECT_EQ(ctrl.group_id(), 0u);
    std::vector<std::string> names;
    auto families = ctrl.dump<GENL_DUMP_DATAGRAM_MAX, CTRL_ATTR_MAX + 1>(CTRL_CMD_GETFAMILY);
    for (auto &m : families) {
        EXPECT_EQ(m.command(), CTRL_CMD_NEWFAMILY);
        names.emplace_back(m.attr(CTRL_ATTR_FAMILY_NAME).string().value_or("?"));
        // The same message walked in order holds the name too.
        int seen = 0;
        for (auto a : m.attrs()) {
            seen += a.type() == CTRL_ATTR_FAMILY_NAME ? 1 : 0;
        }
        EXPECT_EQ(seen, 1);
    }
    EXPECT_TRUE(families.ok()) << std::strerror(families.error());
    EXPECT_EQ(families.error(), 0);
    EXPECT_FALSE(families.interrupted());
    std::vector<std::string> expected;
    for (const kernel_family &f : kernel_families()) {
        expected.push_back(f.name);
    }
    EXPECT_EQ(sorted_names(names), sorted_names(expected));

    // Left after its first message, a dump of several datagrams (the
    // controller's policies of a large family, in datagrams of a page on a
    // channel that has received nothing larger) is read through when the
    // range goes, so that the next dump is not refused as busy.
    beeperkit::channel fresh;
    ASSERT_EQ(fresh.open_family("nlctrl"), 0);
    const bool has_ethtool = std::find(names.begin(), names.end(), "ethtool") != names.end();
    size_t policies = 0;
    for (int round = 0; round < 2; ++round) {
        beeperkit::request<64> family;
        family.put_string(CTRL_ATTR_FAMILY_NAME, has_ethtool ? "ethtool" : "nlctrl");
        auto dump = fresh.dump<GENL_REPLY_MAX>(CTRL_CMD_GETPOLICY, family, 1s);
        policies = 0;
        for (auto &m : dump) {
            ++policies;
            if (round == 0 && m.size() > 0) {
                break;
            }
        }
        if (round == 1) {
            EXPECT_TRUE(dump.ok()) << "the next dump: " << std::strerror(dump.error());
        }
    }
    EXPECT_GT(policies, 1u);
    size_t again = 0;
    auto second = ctrl.dump(CTRL_CMD_GETFAMILY);
    for (auto &m : second) {
        again += m.size() > 0 ? 1u : 0u;
    }
    EXPECT_TRUE(second.ok()) << std::strerror(second.error());
    EXPECT_EQ(again, expected.size());

    // A closed channel: no message, EBADF.
    beeperkit::channel closed;
    auto none = closed.dump(CTRL_CMD_GETFAMILY);
    for (auto &m : none) {
        ADD_FAILURE() << "a message from a closed channel: " << m.size();
    }
    EXPECT_EQ(none.error(), EBADF);
    EXPECT_EQ(closed.join("notify"), -1);
    EXPECT_EQ(errno, EBADF);
}

// ethtool in a private network namespace: a request with a nest built in
// its own buffer, refused with the kernel's words; its monitor group
// joined by name, a change of lo's settings received with its group.
TEST_F(FamilyCpp, NestedRequestsWordsAndGroupsOfEthtool)
{
    std::vector<std::string> failures;
    const auto check = [&failures](bool ok, const std::string &what) {
        if (!ok) {
            failures.push_back(what);
        }
    };
    std::string unavailable;
    SKIP_UNLESS_ABLE(in_private_netns([&] {
        beeperkit::channel ethtool;
        genl_open_error why;
        if (ethtool.open_family("ethtool", &why) != 0) {
            unavailable = "no ethtool netlink here";
            return;
        }
        beeperkit::request<128> ask;
        {
            auto header = ask.nest(ETHTOOL_A_LINKSTATE_HEADER);
            ask.put_string(ETHTOOL_A_HEADER_DEV_NAME, "no-such-dev0");
        }
        check(ask.ok(), "the request");
        beeperkit::message<GENL_REPLY_MAX, ETHTOOL_A_LINKSTATE_MAX + 1> reply;
        genl_ack ack{};
        errno = 0;
        check(ethtool.request(ETHTOOL_MSG_LINKSTATE_GET, ask, 1s, reply, &ack) == -1 &&
                  errno == ENODEV && ack.error == ENODEV,
              "refused: ENODEV");
        check(ack.message != nullptr && std::strlen(ack.message) > 0, "the kernel's words");
        check((ack.flags & GENL_ACK_OFFSET) != 0 && ack.offset == 24, "the name's offset");

        beeperkit::request<128> lo;
        {
            auto header = lo.nest(ETHTOOL_A_LINKSTATE_HEADER);
            lo.put_string(ETHTOOL_A_HEADER_DEV_NAME, "lo");
        }
        check(ethtool.request(ETHTOOL_MSG_LINKSTATE_GET, lo, 1s, reply) == 0 &&
                  reply.command() == ETHTOOL_MSG_LINKSTATE_GET_REPLY,
              "lo's link state");
        const auto name = reply.attr(ETHTOOL_A_LINKSTATE_HEADER)
                              .nest<ETHTOOL_A_HEADER_MAX + 1>()
                              .attr(ETHTOOL_A_HEADER_DEV_NAME)
                              .string();
        check(name == std::string_view("lo"), "the reply's header by type");

        check(ethtool.join("monitor") == 0 && ethtool.groups().count == 1, "join");
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ethtool_value value{ETHTOOL_STSO, 0};
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_data = reinterpret_cast<char *>(&value);
        check(ioctl(fd, SIOCETHTOOL, &request) == 0, "ethtool ioctl");
        close(fd);
        beeperkit::message<> notice;
        genl_receive_info info{};
        check(ethtool.receive(1s, notice, info) == GENL_EVENT_MESSAGE &&
                  ethtool.group_name_of(info.group_id) == "monitor",
              "the notice, on the monitor group");
        // As after a reload, which ends the memberships of a family's groups.
        const uint32_t monitor = info.group_id;
        setsockopt(ethtool.fd(), SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &monitor, sizeof monitor);
        check(ethtool.rejoin() == 0 && ethtool.groups().ids[0] == monitor &&
                  memberships(ethtool.fd()) == std::vector<uint32_t>{monitor, GENL_ID_CTRL},
              "a rejoin joins the group again");
        check(ethtool.leave("monitor") == 0 && ethtool.groups().count == 0, "leave");
    }));
    SKIP_UNLESS_ABLE(unavailable);
    for (const std::string &failure : failures) {
        ADD_FAILURE() << failure;
    }
}

} // namespace
