// genl/channel.hpp's ranges, nest tables and request builder, as a C++17
// program without exceptions or RTTI uses them: the controller's nested
// groups read from a real reply, forged areas, and requests read back.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "genl/channel.hpp"
#include "toolkit/netlink.h"
#include "toolkit/test_case.h"

namespace {

using namespace std::chrono_literals;
using beeperkit::attribute;
using beeperkit::attribute_range;

static_assert(!std::is_copy_constructible_v<beeperkit::request<>>);
static_assert(!std::is_copy_constructible_v<beeperkit::request<>::nest_scope>);

struct walked {
    std::vector<std::pair<uint16_t, uint16_t>> seen; // type, payload size
    bool malformed;
};

walked walk(attribute_range range)
{
    walked out{{}, true};
    for (const auto &a : range) {
        out.seen.emplace_back(a.type(), static_cast<uint16_t>(a.size()));
    }
    out.malformed = range.malformed();
    return out;
}

// The controller's reply about a family: its groups come as a nest of
// entries, each a nest of an id and a name, as the kernel decodes them too.
TEST(AttrsCpp, TheControllersGroupsReadAsNestsOfNests)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    kernel_family most;
    for (const kernel_family &family : kernel_families()) {
        if (family.groups.size() > most.groups.size()) {
            most = family;
        }
    }
    SKIP_UNLESS_ABLE(most.groups.empty() ? "no family with a group in this kernel" : "");
    beeperkit::channel ch;
    ASSERT_EQ(ch.open("nlctrl"), 0);
    const std::string name = most.name;
    const genl_attr_out ask[] = {
        {CTRL_ATTR_FAMILY_NAME, static_cast<uint16_t>(name.size() + 1), name.c_str()}};
    beeperkit::message<> reply;
    ASSERT_EQ(ch.request(CTRL_CMD_GETFAMILY, ask, 2s, reply), 0) << std::strerror(errno);

    std::vector<std::pair<std::string, uint32_t>> groups;
    auto entries = reply.attr(CTRL_ATTR_MCAST_GROUPS).nested();
    errno = EDOM;
    for (auto entry : entries) {
        const auto group = entry.nest<CTRL_ATTR_MCAST_GRP_MAX + 1>();
        EXPECT_FALSE(group.malformed());
        groups.emplace_back(group.attr(CTRL_ATTR_MCAST_GRP_NAME).string().value_or("?"),
                            group.attr(CTRL_ATTR_MCAST_GRP_ID).u32().value_or(0));
    }
    EXPECT_FALSE(entries.malformed());
    EXPECT_EQ(errno, EDOM) << "a range leaves errno alone";
    EXPECT_EQ(groups, most.groups) << most.name;

    // The whole message in order: each type the table holds, at its place.
    // The controller sends each type once.
    int name_seen = 0;
    int groups_seen = 0;
    for (const auto &a : reply.attrs()) {
        name_seen += a.type() == CTRL_ATTR_FAMILY_NAME;
        groups_seen += a.type() == CTRL_ATTR_MCAST_GROUPS;
        if (a.type() < 16) {
            EXPECT_EQ(a.data(), reply.attr(a.type()).data()) << a.type();
            EXPECT_EQ(a.size(), reply.attr(a.type()).size()) << a.type();
        }
    }
    EXPECT_EQ(name_seen, 1);
    EXPECT_EQ(groups_seen, 1);
    // Nothing to walk after a failed request.
    beeperkit::message<64> small;
    EXPECT_EQ(ch.request(CTRL_CMD_GETFAMILY, ask, 2s, small), -1);
    EXPECT_EQ(walk(small.attrs()).seen.size(), 0u);
}

TEST(AttrsCpp, ARangeStopsAtAMalformedAttributeAndSaysSo)
{
    const struct {
        const char *name;
        bytes area;
        std::vector<std::pair<uint16_t, uint16_t>> seen;
        bool malformed;
    } cases[] = {
        {"sound, repeated types",
         concat({attr(1, le32(1)), attr(1, le16(2)), attr(2, {})}),
         {{1, 4}, {1, 2}, {2, 0}},
         false},
        {"a zero length after one",
         concat({attr(1, le32(1)), attr(2, le32(1), 0)}),
         {{1, 4}},
         true},
        {"stray bytes", concat({attr(1, le32(1)), bytes{1}}), {{1, 4}}, true},
        {"past the area", attr(NLA_F_NESTED | 3, le32(1), 12), {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const genl_attr area{c.area.data(), static_cast<uint16_t>(c.area.size())};
        errno = EDOM;
        const walked w = walk(attribute(area).nested());
        EXPECT_EQ(w.seen, c.seen);
        EXPECT_EQ(w.malformed, c.malformed);
        // A table of the same area: every type absent when it is malformed.
        const auto table = attribute(area).nest<4>();
        EXPECT_EQ(table.malformed(), c.malformed);
        EXPECT_EQ(errno, EDOM) << "said by malformed(), not by errno";
        EXPECT_EQ(table.attr(1).present(), !c.malformed);
    }
    // Walked twice, the range starts again; an absent attribute is empty.
    const bytes two = concat({attr(1, le32(1)), attr(NLA_F_NESTED | 2, attr(1, {}))});
    auto range = attribute(genl_attr{two.data(), static_cast<uint16_t>(two.size())}).nested();
    EXPECT_EQ(walk(range).seen, walk(range).seen);
    for (const auto &a : range) {
        EXPECT_EQ(a.marked_nested(), a.type() == 2);
        EXPECT_EQ(a.flags(), a.type() == 2 ? NLA_F_NESTED : 0);
    }
    EXPECT_EQ(walk(attribute().nested()).seen.size(), 0u);
    EXPECT_FALSE(walk(attribute().nested()).malformed);
    EXPECT_FALSE(attribute().nest<2>().malformed());
}

TEST(AttrsCpp, ARequestBuiltWithScopedNestsReadsBack)
{
    beeperkit::request<128> req;
    const uint32_t index = 7;
    EXPECT_TRUE(req.put(2, index));
    {
        auto header = req.nest(1);
        EXPECT_TRUE(req.put_string(1, "lo"));
        {
            auto inner = req.nest(3);
            EXPECT_TRUE(req.put(1, uint16_t{5}));
            EXPECT_TRUE(req.put(1, uint16_t{6}));
        }
        const int by_hand = req.begin_nest(4);
        EXPECT_TRUE(req.end_nest(by_hand));
        EXPECT_TRUE(header.end());
        EXPECT_TRUE(header.end()) << "once only: the second says the request is sound";
    }
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(walk(req.attrs()).seen,
              (std::vector<std::pair<uint16_t, uint16_t>>{{2, 4}, {1, 8 + 20 + 4}}));
    for (const auto &top : req.attrs()) {
        if (top.type() != 1) {
            continue;
        }
        EXPECT_TRUE(top.marked_nested());
        const auto header = top.nest<5>();
        EXPECT_EQ(header.attr(1).string(), std::optional<std::string_view>("lo"));
        std::vector<uint16_t> values;
        for (const auto &v : header.attr(3).nested()) {
            values.push_back(v.u16().value_or(0));
        }
        EXPECT_EQ(values, (std::vector<uint16_t>{5, 6}));
        EXPECT_TRUE(header.attr(4).present());
    }
}

TEST(AttrsCpp, ARequestThatDoesNotFitStaysFailed)
{
    // 20 bytes of headers and 12 of room: one u64 attribute, nothing more.
    beeperkit::request<32> req;
    EXPECT_TRUE(req.put(1, uint64_t{1}));
    EXPECT_FALSE(req.put(2, uint8_t{1}));
    EXPECT_EQ(req.error(), EMSGSIZE);
    {
        auto nest = req.nest(3);
        EXPECT_FALSE(req.put(4, uint8_t{1}));
    }
    EXPECT_FALSE(req.ok());
    EXPECT_EQ(walk(req.attrs()).seen, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 8}}));
    // A nest still open reads as malformed until it is closed.
    beeperkit::request<64> open;
    const int nest = open.begin_nest(1);
    open.put(2, uint8_t{1});
    EXPECT_TRUE(walk(open.attrs()).malformed);
    open.end_nest(nest);
    EXPECT_FALSE(walk(open.attrs()).malformed);
}

} // namespace
