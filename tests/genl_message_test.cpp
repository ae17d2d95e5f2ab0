// The message logic on plain bytes: envelope, walk, request, reply, acceptance.
#include "genl/internal/genl_message.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/netlink_bytes.h"

namespace {

using namespace genl;

// Checks the message code without a socket: byte strings are built, loaded into a genl_msg record
// as a receive would leave them, and handed to the function under test together with the received
// count. The order of the tests follows the order in which the code depends on itself: the
// envelope check comes before any walk, and the reply and driver-message tests expect refusals
// that rest on both. Tables of rows carry the edge cases, each naming itself through SCOPED_TRACE
// so that a failure points at its row. Unused bytes are filled with a pattern such as 0xEE, so
// that a read or write beyond the intended range shows up.
TEST(GenlRecord, LayoutIsTheWireLayout)
{
    // 276 is the 16-byte netlink header, the 4-byte generic netlink header and 256 bytes of
    // attributes. Many limits in the tests below follow from this sum, so a change of the record's
    // size changes their numbers too.
    EXPECT_EQ(sizeof(genl_msg), 276u);
    EXPECT_EQ(offsetof(genl_msg, genl), 16u);
    EXPECT_EQ(offsetof(genl_msg, payload), 20u);
    EXPECT_EQ(alignof(genl_msg), 4u);
    const sockaddr_nl address = netlink_kernel_address();
    // The first two bytes are the 16-bit family, low byte first; the rest is padding, port id and
    // group mask. Port id 0 addresses the kernel, and comparing all 12 bytes also proves that the
    // padding is zeroed.
    const uint8_t expected[12] = {AF_NETLINK, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(sizeof address, sizeof expected);
    EXPECT_EQ(std::memcmp(&address, expected, sizeof expected), 0);
}

// Two lengths must agree: nlmsg_len, which the header claims, and received, which the receive
// returned. Accepted is 16 <= nlmsg_len <= received; a datagram longer than its message is fine.
// The count is signed, so a failed receive of -1 must be refused before any unsigned comparison
// turns it into a huge number. Likewise 0x80000010 read as a signed 32-bit length would be
// negative and slip under 276.
TEST(GenlEnvelope, Cases)
{
    const struct {
        const char *name;
        uint32_t nlmsg_len;
        ssize_t received;
        bool ok;
    } cases[] = {
        {"headers only", 16, 16, true},
        {"both headers", 20, 20, true},
        {"whole record", 276, 276, true},
        {"nlmsg_len below a header", 15, 20, false},
        {"received below a header", 15, 15, false},
        {"nothing received", 16, 0, false},
        {"failed receive", 16, -1, false},
        {"nlmsg_len one above received", 21, 20, false},
        {"nlmsg_len below received", 20, 24, true},
        {"nlmsg_len with its top bit set", 0x80000010u, 276, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        genl_msg msg;
        // The full 276 bytes are loaded for every row, so only the two lengths decide the result,
        // not the contents.
        load(&msg, message(0x20, 1, bytes(256, 0)));
        // The length is overwritten after loading, which lets a row pair any claimed length with
        // any received count.
        msg.hdr.nlmsg_len = c.nlmsg_len;
        EXPECT_EQ(envelope_ok(msg, c.received), c.ok);
    }
}

// Walks a whole message, returning the attribute offsets, or nullopt when malformed.
std::optional<std::vector<uint32_t>> walk_all(const bytes &data)
{
    genl_msg msg;
    const ssize_t received = load(&msg, data);
    // The walk takes no received count, so it can only trust nlmsg_len once the envelope has been
    // checked against what arrived. A fatal assertion is not possible here because the function
    // returns a value.
    EXPECT_TRUE(envelope_ok(msg, received));
    attr_walk walk = walk_start(msg);
    std::vector<uint32_t> offsets;
    attr_ref attr;
    // Each call moves the state in walk past one attribute, and the loop leaves only on end or
    // malformed. A walk that failed to advance would therefore hang the test.
    for (;;) {
        switch (walk_next(msg, &walk, &attr)) {
        case walk_result::end:
            return offsets;
        case walk_result::malformed:
            // Offsets gathered before the fault are dropped: one malformed attribute spoils the
            // whole message, not just its tail.
            return std::nullopt;
        case walk_result::attribute:
            offsets.push_back(attr.offset);
            break;
        }
    }
}

TEST(GenlWalk, StridesAndUnpaddedLastAttribute)
{
    const bytes two = concat({attr(1, bytes(4, 1)), attr(2, bytes(1, 2))});
    // 8 and 5 bytes: the second starts 8 bytes after the first, with or
    // without its padding counted in nlmsg_len.
    EXPECT_EQ(walk_all(message(0x20, 1, two, 36)), (std::vector<uint32_t>{20, 28}));
    // The last attribute starts at 28 and is 5 bytes long, so it ends exactly at 33. Rounding its
    // length up to 8 leads to 36, beyond the message, and the walk must take that as the end and
    // not as a malformed attribute.
    EXPECT_EQ(walk_all(message(0x20, 1, two, 33)), (std::vector<uint32_t>{20, 28}));
    const bytes three = concat({attr(1, bytes(4, 1)), attr(2, bytes(1, 2)), attr(3, {})});
    // An empty attribute still counts: it is a bare 4-byte header at 36, ending with the message
    // at 40.
    EXPECT_EQ(walk_all(message(0x20, 1, three)), (std::vector<uint32_t>{20, 28, 36}));
    EXPECT_EQ(walk_all(message(0x20, 1, {})), std::vector<uint32_t>{});
    // With a length of 16 the message ends before the attribute area begins at 20. That is an
    // empty walk, not an error, and a remaining size computed as 16 - 20 in unsigned arithmetic
    // would wrap to a huge value.
    EXPECT_EQ(walk_all(message(0x20, 1, {}, 16)), std::vector<uint32_t>{});
}

TEST(GenlWalk, MalformedAttributesAreRefused)
{
    // An attribute must have a whole 4-byte header inside the message, an nla_len of at least 4,
    // and an end no later than nlmsg_len. A length of 0 would also keep the walk on the same spot
    // forever. In the row with 9, the attribute starts at 20 and claims to end at 29, one byte
    // past the message's 28.
    const struct {
        const char *name;
        bytes data;
    } cases[] = {
        {"nla_len 0", message(0x20, 1, attr(1, bytes(4, 0), 0))},
        // Below the header, though a stride of 4 would walk on to a sound attribute.
        {"nla_len 1", message(0x20, 1, concat({attr(1, {}, 1), attr(2, le32(7))}))},
        {"nla_len 2", message(0x20, 1, concat({attr(1, {}, 2), attr(2, le32(7))}))},
        {"nla_len 3", message(0x20, 1, concat({attr(1, {}, 3), attr(2, le32(7))}))},
        {"one byte after the headers", message(0x20, 1, attr(1, {}), 21)},
        {"nla_len past the area", message(0x20, 1, attr(1, bytes(4, 0), 9))},
        {"header cut by nlmsg_len", message(0x20, 1, attr(1, bytes(4, 0)), 22)},
        {"last attribute cut", message(0x20, 1, concat({attr(1, {}), attr(2, bytes(8, 0))}), 30)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The row with the last attribute cut yields a sound attribute at 20 first. The second, at
        // 24, claims 12 bytes and so ends at 36, past the nlmsg_len of 30, and the result is still
        // nullopt.
        EXPECT_EQ(walk_all(c.data), std::nullopt);
    }
}

// nla_len counts the 4-byte header, the name and its zero, but not the padding; nlmsg_len counts
// the padding as well. For "abcd" that is 4 + 5 = 9, padded to 12, and 20 + 12 = 32. The empty
// name still sends its zero: 5, padded to 8, gives 28. At 251 characters the attribute is 256
// bytes and fills the record exactly.
TEST(GenlRequest, LayoutForNamesOfEveryLength)
{
    const struct {
        std::string name;
        uint32_t nlmsg_len;
        uint16_t nla_len;
    } cases[] = {
        {"abc", 28, 8},
        {"abcd", 32, 9},
        {"", 28, 5},
        {std::string(251, 'n'), 276, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.size());
        genl_msg request;
        // The record starts out dirty, so a header field or padding byte that the builder forgets
        // to set differs from the expected bytes and fails the comparison.
        std::memset(&request, 0xEE, sizeof request);
        ASSERT_EQ(build_family_request(&request, c.name.c_str(), 4242), c.nlmsg_len);
        bytes payload(c.name.begin(), c.name.end());
        payload.push_back(0);
        const bytes expected = message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY,
                                       attr(CTRL_ATTR_FAMILY_NAME, payload), {}, NLM_F_REQUEST);
        bytes sent(reinterpret_cast<uint8_t *>(&request),
                   reinterpret_cast<uint8_t *>(&request) + c.nlmsg_len);
        bytes with_pid = expected;
        // Byte 12 of the netlink header is nlmsg_pid, which must carry the port id given to the
        // builder. The expected message is patched here rather than built with it.
        std::memcpy(with_pid.data() + 12, le32(4242).data(), 4);
        EXPECT_EQ(sent, with_pid);
        // The first attribute starts at 20 with its nla_len, checked on its own so that a padded
        // length there is reported plainly.
        EXPECT_EQ(get_le16(&sent[20]), c.nla_len);
    }
}

TEST(GenlRequest, LongestNameWritesNothingPastTheRecord)
{
    struct {
        genl_msg request;
        // A byte array needs no alignment gap, so the guard begins directly behind the record and
        // catches the first byte written past it.
        uint8_t guard[32];
    } guarded;
    std::memset(&guarded, 0xEE, sizeof guarded);
    const std::string name(MAX_FAMILY_NAME, 'n');
    // A result of 276 shows that this name's padded attribute reaches the very end of the record,
    // the case in which a terminator or padding written one step too far would land in the guard.
    ASSERT_EQ(build_family_request(&guarded.request, name.c_str(), 1), 276u);
    EXPECT_EQ(bytes(guarded.guard, guarded.guard + sizeof guarded.guard),
              bytes(sizeof guarded.guard, 0xEE));
}

// With 252 characters the attribute needs 4 + 252 + 1 = 257 bytes, padded to 260, and the message
// 280, more than the record's 276. The builder reports this with 0, and has to find out before its
// first write, since the record must stay untouched.
TEST(GenlRequest, NameTooLongWritesNothing)
{
    genl_msg request;
    std::memset(&request, 0xEE, sizeof request);
    const std::string name(252, 'n');
    EXPECT_EQ(build_family_request(&request, name.c_str(), 1), 0u);
    for (size_t i = 0; i < sizeof request; ++i) {
        ASSERT_EQ(reinterpret_cast<uint8_t *>(&request)[i], 0xEE);
    }
}

// A refused reply still reports what was read before the refusal, in the order family id, group
// id, group name. The expected values therefore show how far the reader got: a row with family_id
// 0x21 and no group id failed between the two.
struct reply_case {
    const char *name;
    bytes data;
    bool accepted;
    // It is 0 both when the reader never got this far and when the attribute in the id's place has
    // another type, which by itself does not refuse the reply.
    int32_t family_id;
    std::optional<uint32_t> group_id; // whether the group id was read
    std::string group_name;
};

// The entry is 24 bytes: its own 4-byte header, the id attribute of 8 and the name attribute of
// 12. Inside a groups nest, whose header takes 4 more, the id's attribute starts at 8, the name's
// at 16 and the name's text at 20; the cut lengths below are chosen from these offsets.
const bytes one_group = group_entry(0x1234, "events");

std::vector<reply_case> reply_cases()
{
    // Five attributes at positions 0 to 4, with the family id at position 1, where the reader
    // expects it. Groups are looked for from position 5 on, so anything appended to these comes
    // just within its view. They take 8 bytes each, 40 in all, which puts an appended nest at
    // offset 60.
    const bytes base5 = concat({attr(2, text_z("drv")), attr(1, le16(0x21)), attr(3, le32(1)),
                                attr(4, le32(0)), attr(5, le32(1))});
    const bytes groups = attr(CTRL_ATTR_MCAST_GROUPS, one_group);
    const bytes other_groups = attr(CTRL_ATTR_MCAST_GROUPS, group_entry(99, "second"));
    // Larger than the record: a receive cuts it, and nlmsg_len then exceeds what arrived.
    const bytes reply_too_long =
        family_reply_bytes("drv", 0x21, concat({one_group, bytes(300, 0)}));

    // Datagrams longer than their message: what follows nlmsg_len is never read.
    const uint32_t nest = static_cast<uint32_t>(20 + base5.size());
    // The name "abcdefg" starts 20 bytes into the nest; the message ends after "abcd".
    bytes cut_inside_name =
        message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                concat({base5, attr(CTRL_ATTR_MCAST_GROUPS, group_entry(0x1234, "abcdefg"), 24)}),
                nest + 24);
    // The message ends after the group id's header.
    bytes cut_before_group_id =
        message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                concat({base5, attr(CTRL_ATTR_MCAST_GROUPS, group_entry(0x1234, "events"), 12)}),
                nest + 12);
    // nlmsg_len is 60 here, so the message ends with its fifth attribute. The groups nest did
    // arrive and lies in the record, yet it must not be found.
    bytes groups_after_the_message =
        message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, concat({base5, groups}), nest);
    // The message ends after the group id; a sound name attribute follows in the datagram.
    bytes name_header_after_the_message =
        message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                concat({base5, attr(CTRL_ATTR_MCAST_GROUPS, group_entry(0x1234, "events"), 16)}),
                nest + 16);
    // The name "events" and its zero end with the message, but the name's
    // nla_len reaches 8 bytes past it, into more text of the datagram.
    bytes name_reaching_past_the_message = message(
        GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
        concat({base5, attr(CTRL_ATTR_MCAST_GROUPS,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                                            attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"), 20),
                                            text_z("further")})),
                            28)}),
        nest + 28);

    // Within the nest the reader goes by fixed offsets: it skips the entry's header unread, then
    // wants the id and the name in that order. Each must have the exact type and lie within
    // nlmsg_len. An empty nest at 60 ends the message at 64, while the id would start at 68, so no
    // id is found. With an entry header and an id only, the message ends at 76, just where the
    // name's header would start, so the id is reported and the name refused. A name fits with 15
    // characters, as its zero is the sixteenth byte.
    return {
        {"groups at position 5", family_reply_bytes("drv", 0x21, one_group), true, 0x21, 0x1234,
         "events"},
        {"groups at position 6", family_reply_bytes("drv", 0x21, one_group, true), true, 0x21,
         0x1234, "events"},
        {"family id 0", family_reply_bytes("drv", 0, one_group), true, 0, 0x1234, "events"},
        {"attribute 1 of another type gives 0",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({attr(2, text_z("drv")), attr(9, le16(0x21)), attr(3, le32(1)),
                         attr(4, le32(0)), attr(5, le32(1)), groups})),
         true, 0, 0x1234, "events"},
        {"groups only at position 4",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({attr(2, text_z("drv")), attr(1, le16(0x21)), attr(3, le32(1)),
                         attr(4, le32(0)), groups})),
         false,
         0x21,
         {},
         ""},
        {"groups at 4 are not seen, the ones at 6 are",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({attr(2, text_z("drv")), attr(1, le16(0x21)), attr(3, le32(1)),
                         attr(4, le32(0)), other_groups, attr(5, le32(1)), groups})),
         true, 0x21, 0x1234, "events"},
        {"first of two group nests wins",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, concat({base5, groups, other_groups})), true,
         0x21, 0x1234, "events"},
        {"exactly five attributes",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, base5),
         false,
         0x21,
         {},
         ""},
        {"flagged type does not match",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({base5, attr(CTRL_ATTR_MCAST_GROUPS | NLA_F_NESTED, one_group)})),
         false,
         0x21,
         {},
         ""},
        {"name before id",
         family_reply_bytes("drv", 0x21,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events")),
                                            attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234))}))),
         false,
         0x21,
         {},
         ""},
        {"id followed by another type",
         family_reply_bytes("drv", 0x21,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                                            attr(7, text_z("events"))}))),
         false, 0x21, 0x1234, ""},
        {"group entry header never examined",
         family_reply_bytes("drv", 0x21,
                            attr(0x7777,
                                 concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                                         attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"))}),
                                 0xFFFF)),
         true, 0x21, 0x1234, "events"},
        {"error message",
         message(NLMSG_ERROR, CTRL_CMD_NEWFAMILY, concat({base5, groups})),
         false,
         0,
         {},
         ""},
        {"another command", message(GENL_ID_CTRL, 2, concat({base5, groups})), false, 0, {}, ""},
        {"no attributes", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}), false, 0, {}, ""},
        {"headers only", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}, 16), false, 0, {}, ""},
        {"another sender's message of the right shape",
         message(0x4321, CTRL_CMD_NEWFAMILY, concat({base5, groups}), {}, 0, 77), true, 0x21,
         0x1234, "events"},
        {"cut to the record", reply_too_long, false, 0, {}, ""},
        {"family id payload too short",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({attr(2, text_z("drv")), attr(1, bytes(1, 0x21)), attr(3, le32(1)),
                         attr(4, le32(0)), attr(5, le32(1)), groups})),
         false,
         0,
         {},
         ""},
        {"group id payload too short",
         family_reply_bytes("drv", 0x21,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le16(0x1234)),
                                            attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"))}))),
         false,
         0x21,
         {},
         ""},
        {"zero-length attribute before the groups",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, concat({base5, attr(6, le32(0), 0), groups})),
         false,
         0x21,
         {},
         ""},
        {"group name without its zero within GENL_NAMSIZ",
         family_reply_bytes(
             "drv", 0x21,
             attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                             attr(CTRL_ATTR_MCAST_GRP_NAME, bytes(GENL_NAMSIZ, 'x'))}))),
         false, 0x21, 0x1234, ""},
        // Types are compared whole: a flag bit makes another type.
        {"family id typed with NLA_F_NET_BYTEORDER gives 0",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({attr(2, text_z("drv")),
                         attr(CTRL_ATTR_FAMILY_ID | NLA_F_NET_BYTEORDER, le16(0x21)),
                         attr(3, le32(1)), attr(4, le32(0)), attr(5, le32(1)), groups})),
         true, 0, 0x1234, "events"},
        {"family id typed with NLA_F_NESTED gives 0",
         message(
             GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
             concat({attr(2, text_z("drv")), attr(CTRL_ATTR_FAMILY_ID | NLA_F_NESTED, le16(0x21)),
                     attr(3, le32(1)), attr(4, le32(0)), attr(5, le32(1)), groups})),
         true, 0, 0x1234, "events"},
        {"group id typed with NLA_F_NESTED",
         family_reply_bytes(
             "drv", 0x21,
             attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID | NLA_F_NESTED, le32(0x1234)),
                             attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"))}))),
         false,
         0x21,
         {},
         ""},
        {"group name typed with NLA_F_NET_BYTEORDER",
         family_reply_bytes("drv", 0x21,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                                            attr(CTRL_ATTR_MCAST_GRP_NAME | NLA_F_NET_BYTEORDER,
                                                 text_z("events"))}))),
         false, 0x21, 0x1234, ""},
        {"four attributes, the groups last",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({attr(2, text_z("drv")), attr(1, le16(0x21)), attr(3, le32(1)), groups})),
         false,
         0x21,
         {},
         ""},
        {"group name of 16 characters does not fit",
         family_reply_bytes("drv", 0x21, group_entry(0x1234, std::string(16, 'g'))), false, 0x21,
         0x1234, ""},
        {"group name attribute shorter than its header",
         family_reply_bytes("drv", 0x21,
                            attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                                            attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("x"), 3)}))),
         false, 0x21, 0x1234, ""},
        {"group name whose zero comes after nlmsg_len", cut_inside_name, false, 0x21, 0x1234, ""},
        {"group id whose payload comes after nlmsg_len", cut_before_group_id, false, 0x21, {}, ""},
        {"groups only after nlmsg_len", groups_after_the_message, false, 0x21, {}, ""},
        {"group name header after nlmsg_len", name_header_after_the_message, false, 0x21, 0x1234,
         ""},
        {"group name reaching past nlmsg_len", name_reaching_past_the_message, false, 0x21, 0x1234,
         ""},
        {"group name of 15 characters fits",
         family_reply_bytes("drv", 0x21, group_entry(0x1234, std::string(15, 'g'))), true, 0x21,
         0x1234, std::string(15, 'g')},
        {"group name whose zero lies past its attribute",
         family_reply_bytes(
             "drv", 0x21,
             attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234)),
                             attr(CTRL_ATTR_MCAST_GRP_NAME, bytes{'a', 'b', 0, 0}, 6)}))),
         false, 0x21, 0x1234, ""},
        {"group nest offsets past the message",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({base5, attr(CTRL_ATTR_MCAST_GROUPS, {})})),
         false,
         0x21,
         {},
         ""},
        {"name attribute header past the message",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 concat({base5,
                         attr(CTRL_ATTR_MCAST_GROUPS,
                              concat({bytes(4, 0), attr(CTRL_ATTR_MCAST_GRP_ID, le32(0x1234))}))})),
         false, 0x21, 0x1234, ""},
    };
}

TEST(GenlFamilyReply, Cases)
{
    // One result for every row, stale bytes in it at first: each call sets every field.
    family_reply out;
    std::memset(&out, 0xA5, sizeof out);
    for (const reply_case &c : reply_cases()) {
        SCOPED_TRACE(c.name);
        genl_msg reply;
        const ssize_t received = load(&reply, c.data);
        // Stops at the first wrong verdict, because the checks that follow interpret the result
        // according to whether the reply was accepted.
        ASSERT_EQ(read_family_reply(reply, received, &out), c.accepted);
        EXPECT_EQ(out.family_id, c.family_id);
        EXPECT_EQ(out.group_id_found, c.group_id.has_value());
        // A group id that was not found reads as 0, so group_id_found is what tells it from a real
        // value.
        EXPECT_EQ(out.group_id, c.group_id.value_or(0));
        if (c.accepted) {
            // name_size counts the terminating zero: "events" gives 7.
            ASSERT_EQ(out.name_size, c.group_name.size() + 1);
            // The offset is counted from the start of the record, not from the attribute area, and
            // the name is read in place. It is valid only as long as the record keeps this
            // message.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reply) + out.name_offset),
                      c.group_name);
        } else {
            // Both stay 0 on a refusal, even in the rows where the family and group ids were
            // already read.
            EXPECT_EQ(out.name_offset, 0u);
            EXPECT_EQ(out.name_size, 0u);
        }
    }
}

// The three numbers are what the caller expects, and the data is what arrives. They are wider than
// the 16-bit type and 8-bit command on the wire, so values that no message can carry are possible
// and must never match.
struct driver_case {
    const char *name;
    bytes data;
    int32_t family_id;
    int32_t command;
    int32_t attr_count;
    bool accepted;
    uint8_t fill = 0xEE; // the record's bytes after what was received
};

// Family, command and attribute count must all match exactly, and the attributes must be sound up
// to the end of the message. Comparing whole values matters: 65552 is 65536 + 16 and 257 is 256 +
// 1, so both would match if narrowed to the wire's width first. Reaching the expected count is not
// enough either: with one attribute ending at 28 and a stray byte after it, the walk has to go on
// to discover the fault.
TEST(GenlDriverMessage, AcceptanceCases)
{
    // The types are neither ascending nor consecutive, yet the message is accepted: attributes are
    // counted and taken by position, whatever their type.
    const bytes three = concat({attr(9, le32(1)), attr(1, le32(2)), attr(4, le32(3))});
    const driver_case cases[] = {
        {"three attributes, three expected", message(0x30, 2, three), 0x30, 2, 3, true},
        {"three attributes, two expected", message(0x30, 2, three), 0x30, 2, 2, false},
        {"three attributes, four expected", message(0x30, 2, three), 0x30, 2, 4, false},
        {"no attributes, none expected", message(0x30, 2, {}), 0x30, 2, 0, true},
        {"no attributes, one expected", message(0x30, 2, {}), 0x30, 2, 1, false},
        {"attributes, none expected", message(0x30, 2, three), 0x30, 2, 0, false},
        {"another family", message(0x31, 2, three), 0x30, 2, 3, false},
        {"another command", message(0x30, 3, three), 0x30, 2, 3, false},
        {"family id compared whole", message(16, 2, {}), 65552, 2, 0, false},
        {"command compared whole", message(0x30, 1, {}), 0x30, 257, 0, false},
        {"family id -1", message(0xFFFF, 2, {}), -1, 2, 0, false},
        {"negative count", message(0x30, 2, {}), 0x30, 2, -1, false},
        // The command byte arrived; the record's bytes after it are neither 0 nor the command.
        {"17 bytes", head(message(0x30, 2, {}, 17), 17), 0x30, 2, 0, true},
        {"18 bytes", head(message(0x30, 2, {}, 18), 18), 0x30, 2, 0, true},
        {"19 bytes", head(message(0x30, 2, {}, 19), 19), 0x30, 2, 0, true},
        // The record holds the command asked for where the byte did not arrive.
        {"16 bytes, cmd not received", head(message(0x30, 2, {}, 16), 16), 0x30, 2, 0, false, 2},
        {"controller notification", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, three), 0x30,
         CTRL_CMD_NEWFAMILY, 3, false},
        {"64 empty attributes",
         message(0x30, 2,
                 [] {
                     bytes a;
                     // 64 bare headers of 4 bytes make 256, which fills the record to its last
                     // byte. No message that fits can hold more attributes, so this is the fullest
                     // array of spans possible.
                     for (int i = 0; i < 64; ++i) {
                         a = concat({a, attr(1, {})});
                     }
                     return a;
                 }()),
         0x30, 2, 64, true},
        {"zero nla_len", message(0x30, 2, attr(1, le32(0), 0)), 0x30, 2, 1, false},
        // Stray bytes after the last whole attribute, inside nlmsg_len.
        {"one stray byte", message(0x30, 2, concat({attr(1, le32(7)), bytes{1}})), 0x30, 2, 1,
         false},
        {"two stray bytes", message(0x30, 2, concat({attr(1, le32(7)), bytes{1, 2}})), 0x30, 2, 1,
         false},
        {"three stray bytes", message(0x30, 2, concat({attr(1, le32(7)), bytes{1, 2, 3}})), 0x30, 2,
         1, false},
        {"nla_len past the message", message(0x30, 2, attr(1, le32(0), 12)), 0x30, 2, 1, false},
        {"300-byte datagram", message(0x30, 2, attr(1, bytes(276, 1))), 0x30, 2, 1, false},
    };
    for (const driver_case &c : cases) {
        SCOPED_TRACE(c.name);
        genl_msg msg;
        // The fill goes behind the received bytes. In the 16-byte row it puts the expected command
        // 2 at offset 16, so a reader that looked there without checking the received count would
        // wrongly accept.
        const ssize_t received = load(&msg, c.data, c.fill);
        // One slot for every attribute a caller may ask for, since the function writes the spans
        // while the message is being examined. Only the verdict is checked here; the spans' values
        // have their own test.
        attr_ref spans[MAX_ATTRS];
        EXPECT_EQ(accept_driver_message(msg, received, c.family_id, c.command, c.attr_count, spans),
                  c.accepted);
    }
}

TEST(GenlDriverMessage, PayloadSpansByPosition)
{
    // 7 bytes: a 3-byte payload, then the next attribute 8 bytes on; an empty one; the largest.
    const bytes data = message(0x30, 2, concat({attr(9, {1, 2, 3}), attr(1, {}), attr(4, {7, 8})}));
    genl_msg msg;
    const ssize_t received = load(&msg, data);
    attr_ref spans[MAX_ATTRS];
    ASSERT_TRUE(accept_driver_message(msg, received, 0x30, 2, 3, spans));
    // A payload starts 4 bytes after its attribute, and its size is nla_len - 4 without padding.
    // The attributes start at 20, 28 and 32: the first is 7 bytes long and padded to 8, the second
    // is a bare header. The last has a size of 2 although 4 bytes are occupied.
    EXPECT_EQ(payload_offset(spans[0]), 24);
    EXPECT_EQ(payload_size(spans[0]), 3);
    EXPECT_EQ(payload_offset(spans[1]), 32);
    EXPECT_EQ(payload_size(spans[1]), 0);
    EXPECT_EQ(payload_offset(spans[2]), 36);
    EXPECT_EQ(payload_size(spans[2]), 2);

    // 252 bytes is the largest payload a record can carry: 276 less 20 for the message headers and
    // 4 for the attribute's own.
    const bytes largest = message(0x30, 2, attr(1, bytes(252, 0x5A)));
    ASSERT_EQ(largest.size(), 276u);
    // The record and the spans are used again, so the offsets checked above no longer describe
    // anything; spans[0] now belongs to the new message.
    ASSERT_TRUE(accept_driver_message(msg, load(&msg, largest), 0x30, 2, 1, spans));
    EXPECT_EQ(payload_size(spans[0]), 252);
    // Eight zeroed bytes more than the payload needs, so that a copy running slightly too long,
    // for instance by nla_len instead of the payload's size, still lands inside the array and can
    // be noticed.
    uint8_t dest[260];
    std::memset(dest, 0, sizeof dest);
    copy_attr_payload(msg, spans[0], dest);
    EXPECT_EQ(bytes(dest, dest + 252), bytes(252, 0x5A));
    EXPECT_EQ(dest[252], 0) << "copied past the payload";
}

} // namespace
