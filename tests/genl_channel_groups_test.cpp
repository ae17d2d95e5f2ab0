// Channels without a group, several groups on one channel, and where each
// datagram came from, against the running kernel's real families in private
// network namespaces: ethtool's monitor notices caused by changing lo's
// settings, controller notices, and netdev's two groups through a rejoin.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/test_case.h"

namespace {

std::vector<uint32_t> sorted(std::vector<uint32_t> v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The id of `family`'s group `group` as the controller lists it; 0 when absent.
uint32_t group_id_of(const std::string &family, const std::string &group)
{
    for (const kernel_family &f : kernel_families()) {
        for (const auto &g : f.groups) {
            if (f.name == family && g.first == group) {
                return g.second;
            }
        }
    }
    return 0;
}

// A group id that no family holds: any socket may join it.
uint32_t free_group_id()
{
    std::vector<uint32_t> held;
    for (const kernel_family &f : kernel_families()) {
        for (const auto &g : f.groups) {
            held.push_back(g.second);
        }
    }
    uint32_t id = 1;
    while (std::find(held.begin(), held.end(), id) != held.end()) {
        ++id;
    }
    return id;
}

// Turns lo's TCP segmentation offload on or off through the ethtool ioctl,
// which the kernel follows with an ethtool FEATURES_NTF on the monitor
// group. 0, or the ioctl's errno.
int set_lo_tso(bool on)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value value{ETHTOOL_STSO, on ? 1u : 0u};
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_data = reinterpret_cast<char *>(&value);
    const int result = ioctl(fd, SIOCETHTOOL, &request);
    const int error = errno;
    close(fd);
    return result == 0 ? 0 : error;
}

// A forged controller notice multicast on the controller's group, as the
// controller would send it when `name` was registered.
bool multicast_controller_notice(const std::string &name, uint16_t id)
{
    const int sender = bound_netlink_socket();
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1u << (GENL_ID_CTRL - 1);
    const bytes m = message(
        GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
        concat({attr(CTRL_ATTR_FAMILY_NAME, text_z(name)), attr(CTRL_ATTR_FAMILY_ID, le16(id))}));
    const bool sent = sendto(sender, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to),
                             sizeof to) == static_cast<ssize_t>(m.size());
    close(sender);
    return sent;
}

struct received {
    int kind = -1;
    genl_event event{};
    genl_receive_info info{};
    std::string family_name; // CTRL_ATTR_FAMILY_NAME of a controller notice
};

received receive_from(genl_channel &channel, uint32_t flags, int64_t timeout_us = 1'000'000)
{
    alignas(4) uint8_t buf[GENL_REPLY_MAX];
    genl_attr attrs[CTRL_ATTR_MAX + 1];
    received got;
    got.info.size = sizeof got.info;
    got.info.flags = flags;
    got.kind = genl_channel_receive_from(&channel, timeout_us, buf, sizeof buf, attrs,
                                         CTRL_ATTR_MAX + 1, &got.event, &got.info);
    if (got.kind == GENL_EVENT_CONTROLLER_NOTICE) {
        const char *name = genl_attr_string(&attrs[CTRL_ATTR_FAMILY_NAME]);
        got.family_name = name != nullptr ? name : "";
    }
    return got;
}

using GroupsKernel = kernel_netlink_test;

// ethtool opened without a group, its monitor group joined by name: a
// change of lo's settings comes on the monitor group, and a controller
// notice about another family on the controller's, each saying its group,
// on the one channel; after the group is left, nothing of ethtool comes.
TEST_F(GroupsKernel, TwoGroupsOnOneChannelEachMessageSaysItsGroup)
{
    const uint32_t monitor = group_id_of("ethtool", "monitor");
    SKIP_UNLESS_ABLE(monitor == 0 ? "this kernel has no ethtool netlink (ETHTOOL_NETLINK)" : "");
    std::vector<std::string> failures;
    const auto check = [&failures](bool ok, const std::string &what) {
        if (!ok) {
            failures.push_back(what);
        }
    };
    SKIP_UNLESS_ABLE(in_private_netns([&] {
        genl_channel channel = GENL_CHANNEL_INIT;
        genl_open_error why{GENL_STEP_JOIN, 5, GENL_REPLY_CUT};
        if (genl_channel_open_family(&channel, "ethtool", &why) != 0) {
            check(false, std::string("open: ") + genl_open_step_text(why.step));
            return;
        }
        check(why.step == GENL_STEP_NONE, "a step said after success");
        check(channel.group_id == 0 && channel.group_name[0] == '\0', "a group was chosen");
        check(memberships(channel.sock) == std::vector<uint32_t>{GENL_ID_CTRL},
              "only the controller's group at first");
        genl_group_set set = GENL_GROUP_SET_INIT;
        errno = EDOM;
        check(genl_channel_join_group(&channel, &set, "monitor", &why) == 0 && errno == EDOM,
              "join");
        check(set.count == 1 && set.ids[0] == monitor && std::string(set.names[0]) == "monitor",
              "the set holds the group");
        check(memberships(channel.sock) == sorted({GENL_ID_CTRL, monitor}), "both groups joined");
        check(genl_channel_join_group(&channel, &set, "monitor", &why) == 0 && set.count == 1,
              "a second join changes nothing");

        const int tso = set_lo_tso(false);
        check(tso == 0, std::string("ethtool ioctl: ") + std::strerror(tso));
        const received change = receive_from(channel, 0);
        check(change.kind == GENL_EVENT_MESSAGE && change.event.command == ETHTOOL_MSG_FEATURES_NTF,
              "ethtool's notice of the change");
        check(change.info.group_id == monitor && change.info.nlmsg_type == channel.family_id &&
                  change.info.sender_port == 0,
              "it says the monitor group, ethtool and the kernel");
        const char *name = genl_group_set_name(&set, &channel, change.info.group_id);
        check(name != nullptr && std::string(name) == "monitor", "the group's name");
        // Further notices of the same change, if any, are not this test's.
        while (receive_from(channel, 0, 100'000).kind == GENL_EVENT_MESSAGE) {
        }

        // Another family's notice: passed over, unless every notice is asked for.
        check(multicast_controller_notice("elsewhere", 0x7777), "multicast");
        check(receive_from(channel, 0, 100'000).kind == GENL_EVENT_TIMEOUT,
              "another family's notice is passed over");
        check(multicast_controller_notice("elsewhere", 0x7777), "multicast");
        const received notice = receive_from(channel, GENL_RECEIVE_ALL_NOTICES);
        check(notice.kind == GENL_EVENT_CONTROLLER_NOTICE &&
                  notice.event.command == CTRL_CMD_NEWFAMILY && notice.event.family_id == 0x7777 &&
                  notice.family_name == "elsewhere",
              "the notice, with its attributes");
        check(notice.info.group_id == GENL_ID_CTRL && notice.info.nlmsg_type == GENL_ID_CTRL,
              "it says the controller's group");
        name = genl_group_set_name(&set, &channel, notice.info.group_id);
        check(name != nullptr && std::string(name) == "notify", "the controller's group's name");

        // Left: memberships, set and reception.
        check(genl_channel_leave_group(&channel, &set, "monitor") == 0 && set.count == 0, "leave");
        check(memberships(channel.sock) == std::vector<uint32_t>{GENL_ID_CTRL},
              "the controller's group stays");
        errno = 0;
        check(genl_channel_leave_group(&channel, &set, "monitor") == -1 && errno == ENOENT,
              "leaving again: ENOENT");
        set_lo_tso(true);
        check(receive_from(channel, 0, 200'000).kind == GENL_EVENT_TIMEOUT,
              "nothing of ethtool once left");
        genl_channel_close(&channel);
    }));
    for (const std::string &failure : failures) {
        ADD_FAILURE() << failure;
    }
}

// What a join refuses, each with its step and errno, the set unchanged.
TEST_F(GroupsKernel, RefusedJoinsSayWhyAndLeaveTheSet)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    ASSERT_EQ(genl_channel_open(&channel, "nlctrl", nullptr, nullptr), 0);
    genl_group_set full = GENL_GROUP_SET_INIT;
    full.count = GENL_GROUP_SET_MAX;
    for (uint32_t i = 0; i < GENL_GROUP_SET_MAX; ++i) {
        full.names[i][0] = static_cast<char>('a' + i);
    }
    genl_group_set empty = GENL_GROUP_SET_INIT;
    const struct {
        const char *name;
        genl_group_set *set;
        const char *group;
        genl_open_step step;
        int error;
    } cases[] = {
        {"no such group", &empty, "no-such-group", GENL_STEP_GROUP, ENOENT},
        {"an empty name", &empty, "", GENL_STEP_ARGUMENT, EINVAL},
        {"a name of 16 characters", &empty, "sixteen-chars-xy", GENL_STEP_ARGUMENT, EINVAL},
        {"no set", nullptr, "notify", GENL_STEP_ARGUMENT, EINVAL},
        {"a full set", &full, "notify2", GENL_STEP_ARGUMENT, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        genl_open_error why{GENL_STEP_NONE, 0, GENL_REPLY_CUT};
        errno = 0;
        EXPECT_EQ(genl_channel_join_group(&channel, c.set, c.group, &why), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.error, c.error);
    }
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(full.count, GENL_GROUP_SET_MAX);
    // The channel's own group is its own already.
    EXPECT_EQ(genl_channel_join_group(&channel, &empty, "notify", nullptr), 0);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(memberships(channel.sock), std::vector<uint32_t>{GENL_ID_CTRL});
    EXPECT_EQ(genl_group_set_name(&empty, &channel, 0), nullptr);
    EXPECT_EQ(genl_group_set_name(&empty, &channel, 0x7777), nullptr);
    EXPECT_EQ(genl_channel_close(&channel), 0);

    // The controller's group joined by name on a channel without a group of
    // its own, then left: the membership stays, as it carries the notices.
    ASSERT_EQ(genl_channel_open_family(&channel, "nlctrl", nullptr), 0);
    ASSERT_EQ(genl_channel_join_group(&channel, &empty, "notify", nullptr), 0);
    EXPECT_EQ(empty.count, 1u);
    EXPECT_EQ(empty.ids[0], static_cast<uint32_t>(GENL_ID_CTRL));
    EXPECT_EQ(genl_channel_leave_group(&channel, &empty, "notify"), 0);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(memberships(channel.sock), std::vector<uint32_t>{GENL_ID_CTRL});
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

// A rejoin after the ids changed restores every group by its name: the
// channel's own and the set's, the old memberships left, an id that moved
// from one group to another kept; a group the family lost is said and
// kept by name with id 0.
TEST_F(GroupsKernel, RejoinRestoresEveryGroupByName)
{
    const uint32_t mgmt = group_id_of("netdev", "mgmt");
    const uint32_t page_pool = group_id_of("netdev", "page-pool");
    SKIP_UNLESS_ABLE(mgmt == 0 || page_pool == 0 ? "no netdev family with its two groups" : "");
    genl_channel channel = GENL_CHANNEL_INIT;
    ASSERT_EQ(genl_channel_open_family(&channel, "netdev", nullptr), 0);
    genl_group_set set = GENL_GROUP_SET_INIT;
    ASSERT_EQ(genl_channel_join_group(&channel, &set, "page-pool", nullptr), 0);
    ASSERT_EQ(genl_channel_join_group(&channel, &set, "mgmt", nullptr), 0);
    ASSERT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, mgmt, page_pool}));
    const uint16_t family_id = channel.family_id;

    // As if before a reload: page-pool had an id no group holds now, and
    // mgmt had page-pool's present id.
    const uint32_t gone = free_group_id();
    ASSERT_EQ(setsockopt(channel.sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &gone, sizeof gone), 0);
    ASSERT_EQ(setsockopt(channel.sock, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &mgmt, sizeof mgmt),
              0);
    set.ids[0] = gone;
    set.ids[1] = page_pool;
    channel.family_id = static_cast<uint16_t>(family_id + 7);
    ASSERT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, gone, page_pool}));

    genl_open_error why{GENL_STEP_JOIN, 5, GENL_REPLY_CUT};
    errno = EDOM;
    ASSERT_EQ(genl_channel_rejoin_groups(&channel, &set, &why), 0);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(why.step, GENL_STEP_NONE);
    EXPECT_EQ(channel.family_id, family_id);
    EXPECT_EQ(set.ids[0], page_pool);
    EXPECT_EQ(set.ids[1], mgmt);
    EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, mgmt, page_pool}));

    // A group the family no longer has: said, the others kept.
    std::strcpy(set.names[0], "lost-group");
    EXPECT_EQ(genl_channel_rejoin_groups(&channel, &set, &why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(why.step, GENL_STEP_GROUP);
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.ids[0], 0u);
    EXPECT_EQ(set.ids[1], mgmt);
    EXPECT_EQ(memberships(channel.sock), sorted({GENL_ID_CTRL, mgmt}));

    // genl_channel_rejoin of a channel without a group follows the family alone.
    channel.family_id = static_cast<uint16_t>(family_id + 7);
    EXPECT_EQ(genl_channel_rejoin(&channel, &why), 0);
    EXPECT_EQ(channel.family_id, family_id);
    EXPECT_EQ(channel.group_id, 0u);
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

// On a channel of genl_channel_open, which did not ask for the group of each
// datagram, the first receive says it all the same (and asks from then on);
// a datagram sent to the channel alone says group 0 and its sender; the
// info record is filled only as far as its size says.
TEST_F(GroupsKernel, ReceiveFromSaysTheGroupOnAnyChannel)
{
    datagram_sender sender;
    SKIP_UNLESS_ABLE(sender.cannot_send());
    std::string failure;
    SKIP_UNLESS_ABLE(in_private_netns([&] {
        genl_channel channel = GENL_CHANNEL_INIT;
        if (genl_channel_open(&channel, "nlctrl", nullptr, nullptr) != 0) {
            failure = "open";
            return;
        }
        alignas(4) uint8_t buf[512];
        genl_event event;
        for (int round = 0; round < 2 && failure.empty(); ++round) {
            const int sock = bound_netlink_socket();
            sockaddr_nl to{};
            to.nl_family = AF_NETLINK;
            to.nl_groups = 1u << (GENL_ID_CTRL - 1);
            const bytes m = message(GENL_ID_CTRL, 99, attr(1, le32(0)));
            sendto(sock, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            close(sock);
            genl_receive_info info{sizeof info, 0, 77, 77, 77, 77, 77};
            if (genl_channel_receive_from(&channel, 1'000'000, buf, sizeof buf, nullptr, 0, &event,
                                          &info) != GENL_EVENT_MESSAGE ||
                info.group_id != GENL_ID_CTRL || event.command != 99) {
                failure =
                    "round " + std::to_string(round) + ": group " + std::to_string(info.group_id);
            }
        }
        genl_channel_close(&channel);
    }));
    ASSERT_EQ(failure, "");

    genl_channel channel = GENL_CHANNEL_INIT;
    ASSERT_EQ(genl_channel_open(&channel, "nlctrl", nullptr, nullptr), 0);
    alignas(4) uint8_t buf[512];
    genl_event event;
    const bytes m = message(GENL_ID_CTRL, 98, attr(1, le32(0)), {}, 0, 4242);
    ASSERT_EQ(sender.send_to(port_id_of(channel.sock), m), 0);
    // Filled up to group_id only: the fields past it keep what they held.
    genl_receive_info info{offsetof(genl_receive_info, nlmsg_type), 0, 77, 77, 77, 77, 77};
    ASSERT_EQ(
        genl_channel_receive_from(&channel, 1'000'000, buf, sizeof buf, nullptr, 0, &event, &info),
        GENL_EVENT_MESSAGE);
    EXPECT_EQ(info.group_id, 0u);
    EXPECT_EQ(info.nlmsg_type, 77);
    EXPECT_EQ(info.sender_port, 77u);
    ASSERT_EQ(sender.send_to(port_id_of(channel.sock), m), 0);
    info = genl_receive_info{sizeof info, 0, 77, 77, 77, 77, 77};
    ASSERT_EQ(
        genl_channel_receive_from(&channel, 1'000'000, buf, sizeof buf, nullptr, 0, &event, &info),
        GENL_EVENT_MESSAGE);
    EXPECT_EQ(info.group_id, 0u);
    EXPECT_EQ(info.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(info.nlmsg_seq, 4242u);
    EXPECT_NE(info.sender_port, 0u);
    // Nothing taken: zeroed.
    EXPECT_EQ(genl_channel_receive_from(&channel, 0, buf, sizeof buf, nullptr, 0, &event, &info),
              GENL_EVENT_TIMEOUT);
    EXPECT_EQ(info.group_id, 0u);
    EXPECT_EQ(info.sender_port, 0u);
    EXPECT_EQ(info.size, sizeof info);
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

} // namespace
