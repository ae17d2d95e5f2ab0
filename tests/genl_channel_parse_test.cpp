// The daemon channel's logic on plain bytes: attributes by type, the
// controller's family message by type, datagram outcomes, the request and
// the answers that match it, the typed reads.
#include "genl/internal/channel_parse.h"
#include "genl/internal/builder.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/netlink_bytes.h"

namespace {

using namespace genl;

// The received bytes of `data` in a 4-byte aligned buffer.
struct received_bytes {
    // The data must fit in buf, which is GENL_REPLY_MAX + 64 bytes: the copy itself checks
    // nothing. size keeps the true length, so a test passes the parser exactly what "arrived"
    // while the buffer goes on beyond it.
    explicit received_bytes(const bytes &data) : size(data.size())
    {
        // Bytes after the data are 0xEE and not zero, so a parser that reads past the given length
        // meets garbage that changes its result, not zeros that look like padding or a string's
        // end.
        std::memset(buf, 0xEE, sizeof buf);
        // An empty container's data() may be null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (!data.empty()) {
            std::memcpy(buf, data.data(), data.size());
        }
    }
    alignas(4) uint8_t buf[GENL_REPLY_MAX + 64];
    size_t size;
};

// Each area is read into a table of four entries, types 0 to 3, and every entry is then compared.
// Types 4 and 0x3FFF are well formed but have no entry, so they are passed over without failing
// the read.
TEST(ChannelAttrTable, Cases)
{
    // The lengths that fail sit at the edges: 3 is less than the 4-byte attribute header, 0 would
    // keep a walk in place, and 9 reaches one byte past an 8-byte area. A last attribute without
    // its padding is accepted, as 5 bytes for a 1-byte payload.
    const struct {
        const char *name;
        bytes area;
        bool ok;
        // Only the types that must be present are listed. Any type left out must come back with
        // null data and length 0, and on a failed read that holds for the whole table, even when a
        // good attribute came before the stray bytes.
        std::vector<std::pair<uint16_t, uint16_t>> found; // type, length
    } cases[] = {
        {"empty area", {}, true, {}},
        {"by type, any order",
         concat({attr(3, le32(1)), attr(1, le16(2))}),
         true,
         {{1, 2}, {3, 4}}},
        {"flag bits masked", attr(NLA_F_NESTED | NLA_F_NET_BYTEORDER | 2, le32(1)), true, {{2, 4}}},
        {"beyond the table", concat({attr(4, le32(1)), attr(0x3FFF, le32(1))}), true, {}},
        {"the last of a type wins", concat({attr(1, le32(1)), attr(1, le16(2))}), true, {{1, 2}}},
        {"empty payload", attr(2, {}), true, {{2, 0}}},
        {"unpadded last", head(attr(2, bytes{7}), 5), true, {{2, 1}}},
        {"one stray byte", concat({attr(1, le32(1)), bytes{9}}), false, {}},
        {"two stray bytes", concat({attr(1, le32(1)), bytes{9, 9}}), false, {}},
        {"three stray bytes", concat({attr(1, le32(1)), bytes{9, 9, 9}}), false, {}},
        {"nla_len 0", attr(1, le32(1), 0), false, {}},
        {"nla_len 3", concat({attr(1, {}, 3), attr(2, le32(1))}), false, {}},
        {"nla_len past the area", attr(1, le32(1), 9), false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received_bytes in(c.area);
        genl_attr table[4];
        // The table starts as garbage, so the null entries checked below can only come from
        // read_attr_table clearing them.
        std::memset(table, 0xA5, sizeof table);
        EXPECT_EQ(read_attr_table(in.buf, 0, static_cast<uint32_t>(c.area.size()), table, 4), c.ok);
        for (uint16_t type = 0; type < 4; ++type) {
            SCOPED_TRACE(type);
            // Used only as a flag for "this type is listed"; the address itself is not compared.
            // The check that payloads are in place follows after the loop.
            const genl_attr *expected = nullptr;
            uint16_t len = 0;
            for (const auto &[t, l] : c.found) {
                if (t == type) {
                    expected = &table[type];
                    len = l;
                }
            }
            if (expected == nullptr) {
                EXPECT_EQ(table[type].data, nullptr);
                EXPECT_EQ(table[type].len, 0);
            } else {
                // The data pointer is set even when the length is 0, as in the empty payload case.
                // That is how a present but empty attribute differs from an absent one.
                EXPECT_NE(table[type].data, nullptr);
                EXPECT_EQ(table[type].len, len);
            }
        }
    }
    // Payloads in place: the last of two of type 1 above, at offset 8 + 4.
    received_bytes in(concat({attr(1, le32(1)), attr(1, le16(2))}));
    genl_attr table[2];
    // The first attribute takes 8 bytes and the second 4 + 2, which makes 14; its two padding
    // bytes are left out of the length. Its payload starts after its own header, at 8 + 4 = 12.
    ASSERT_TRUE(read_attr_table(in.buf, 0, 14, table, 2));
    EXPECT_EQ(table[1].data, in.buf + 12);
}

TEST(ChannelTypedReads, ExactSizesOnly)
{
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const genl_attr absent{nullptr, 0};
    // The same eight bytes are offered at every length from 0 to 8. Each reader may succeed at one
    // length only: a u16 read of 4 bytes fails just as one of 1 byte does, with no truncation or
    // widening.
    for (uint16_t len = 0; len <= 8; ++len) {
        SCOPED_TRACE(len);
        const genl_attr a{eight, len};
        // The starting values differ from what a successful read would store, so the checks below
        // also show that a failed read leaves the caller's variable untouched.
        uint8_t u8 = 0xAA;
        uint16_t u16 = 0xAAAA;
        uint32_t u32 = 0xAAAAAAAA;
        int32_t s32 = -5;
        uint64_t u64 = 7;
        int64_t s64 = -7;
        // EDOM is a marker: the readers report failure by their return value alone, and errno must
        // still hold it after both successes and failures.
        errno = EDOM;
        EXPECT_EQ(genl_attr_u8(&a, &u8), len == 1 ? 0 : -1);
        EXPECT_EQ(genl_attr_u16(&a, &u16), len == 2 ? 0 : -1);
        EXPECT_EQ(genl_attr_u32(&a, &u32), len == 4 ? 0 : -1);
        EXPECT_EQ(genl_attr_s32(&a, &s32), len == 4 ? 0 : -1);
        EXPECT_EQ(genl_attr_u64(&a, &u64), len == 8 ? 0 : -1);
        EXPECT_EQ(genl_attr_s64(&a, &s64), len == 8 ? 0 : -1);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(u8, len == 1 ? 1 : 0xAA);
        // The expected values take the first byte as the least significant: 1, 2 gives 0x0201, and
        // all eight bytes give 0x0807060504030201.
        EXPECT_EQ(u16, len == 2 ? 0x0201 : 0xAAAA);
        EXPECT_EQ(u32, len == 4 ? 0x04030201u : 0xAAAAAAAAu);
        EXPECT_EQ(s32, len == 4 ? 0x04030201 : -5);
        EXPECT_EQ(u64, len == 8 ? 0x0807060504030201u : 7u);
        EXPECT_EQ(s64, len == 8 ? 0x0807060504030201 : -7);
    }
    uint32_t value = 3;
    // An attribute missing from the table (null data) and a null attribute pointer both give -1,
    // so a caller can read an optional attribute without testing for it first.
    EXPECT_EQ(genl_attr_u32(&absent, &value), -1);
    EXPECT_EQ(genl_attr_u32(nullptr, &value), -1);
    EXPECT_EQ(value, 3u);

    // The terminator may stand anywhere within the length, so four bytes read as "ab". With length
    // 2 the zero is the very next byte in memory, yet the result is null: the search must stop at
    // the attribute's length.
    const uint8_t text[] = {'a', 'b', 0, 'c'};
    const genl_attr whole{text, 4};
    const genl_attr unterminated{text, 2};
    const genl_attr empty{text, 0};
    EXPECT_STREQ(genl_attr_string(&whole), "ab");
    EXPECT_EQ(genl_attr_string(&unterminated), nullptr);
    EXPECT_EQ(genl_attr_string(&empty), nullptr);
    EXPECT_EQ(genl_attr_string(&absent), nullptr);
}

bytes group(uint32_t id, const std::string &name)
{
    // Every entry gets type 1, whatever its place in the nest. The family cases expect the first
    // of three such groups to be found, so the groups have to be walked in order; a table by type
    // would keep only the last.
    return attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(id)),
                           attr(CTRL_ATTR_MCAST_GRP_NAME, text_z(name))}));
}

// A family message as the kernel builds it, with `groups` as its nest (none when empty).
bytes family_message(const bytes &groups, uint8_t cmd = CTRL_CMD_NEWFAMILY)
{
    bytes attrs = concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("drv")),
                          attr(CTRL_ATTR_FAMILY_ID, le16(0x21)), attr(CTRL_ATTR_VERSION, le32(1)),
                          attr(CTRL_ATTR_HDRSIZE, le32(0)), attr(CTRL_ATTR_MAXATTR, le32(3))});
    // Without groups the attribute is left out altogether, not sent as an empty nest. The reader
    // must then still succeed for the family and report that no group was found.
    if (!groups.empty()) {
        // The nested flag is set here, while the large reply in the family test sends the same
        // attribute without it. Both have to be read alike.
        attrs = concat({attrs, attr(CTRL_ATTR_MCAST_GROUPS | NLA_F_NESTED, groups)});
    }
    return message(GENL_ID_CTRL, cmd, attrs);
}

TEST(ChannelFamilyByType, Cases)
{
    const bytes three = concat({group(4, "config"), group(5, "packets"), group(6, "more")});
    // Many operations before the groups: a reply far above the 276-byte record.
    bytes ops;
    // Each entry takes 20 bytes, a 4-byte header and two 8-byte attributes, so sixty of them put
    // 1200 bytes ahead of the groups.
    for (uint32_t op = 1; op <= 60; ++op) {
        ops = concat(
            {ops, attr(static_cast<uint16_t>(op), concat({attr(CTRL_ATTR_OP_ID, le32(op)),
                                                          attr(CTRL_ATTR_OP_FLAGS, le32(0))}))});
    }
    const bytes large = message(
        GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
        concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("drv")), attr(CTRL_ATTR_FAMILY_ID, le16(0x21)),
                attr(CTRL_ATTR_OPS, ops), attr(CTRL_ATTR_MCAST_GROUPS, three)}));
    const bytes good = family_message(three);
    // A named string because the table below keeps its c_str() pointer, which must stay valid
    // until the loop has run. Fifteen characters and the terminator fill 16 bytes, the longest
    // name accepted; sixteen characters are refused.
    const std::string fifteen(15, 'g');
    const struct {
        const char *name;
        bytes data;
        const char *group; // asked for; nullptr: the first
        genl_reply_reason reason;
        // A group that is not there is no failure: the reason stays GENL_REPLY_OK with found
        // false, and the family id is still good. A caller has to look at both.
        bool found;
        uint32_t group_id;
    } cases[] = {
        {"the first group", good, nullptr, GENL_REPLY_OK, true, 4},
        {"a group by name", good, "packets", GENL_REPLY_OK, true, 5},
        {"the last group by name", good, "more", GENL_REPLY_OK, true, 6},
        {"a group it does not have", good, "other", GENL_REPLY_OK, false, 0},
        {"no groups", family_message({}), nullptr, GENL_REPLY_OK, false, 0},
        {"a reply of 2 KiB", large, "more", GENL_REPLY_OK, true, 6},
        {"a name of 15 characters", family_message(group(9, fifteen)), fifteen.c_str(),
         GENL_REPLY_OK, true, 9},
        {"a name of 16 characters", family_message(group(9, std::string(16, 'g'))), nullptr,
         GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"a group without its id",
         family_message(attr(1, attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("x")))), nullptr,
         GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"a 2-byte group id",
         family_message(attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le16(3)),
                                        attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("x"))}))),
         nullptr, GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"an unterminated name",
         family_message(attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(3)),
                                        attr(CTRL_ATTR_MCAST_GRP_NAME, bytes{'x', 'y'})}))),
         nullptr, GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"a malformed entry", family_message(attr(1, attr(2, le32(3), 40))), nullptr,
         GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"an error", error_message(-ENOENT, 0, 0), nullptr, GENL_REPLY_ERROR, false, 0},
        // The two headers' boundaries: 16 bytes of netlink header, 20 with the generic one.
        {"a netlink header alone", head(message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}, 16), 16),
         nullptr, GENL_REPLY_NOT_A_MESSAGE, false, 0},
        {"19 bytes", head(message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}, 19), 19), nullptr,
         GENL_REPLY_NOT_A_MESSAGE, false, 0},
        {"both headers and nothing else", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}), nullptr,
         GENL_REPLY_NO_FAMILY_ID, false, 0},
        {"nlmsg_len 15", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}, 15), nullptr,
         GENL_REPLY_NOT_A_MESSAGE, false, 0},
        // The walk of the groups goes on to the group asked for, and refuses a bad tail on the
        // way; the first group is found before it.
        {"a malformed tail of the groups, a later group asked for",
         family_message(concat({group(4, "config"), bytes{1, 2}})), "other",
         GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"a malformed tail of the groups, the first asked for",
         family_message(concat({group(4, "config"), bytes{1, 2}})), nullptr, GENL_REPLY_OK, true,
         4},
        {"a group entry past the nest",
         family_message(concat({group(4, "config"), attr(2, le32(3), 200)})), "other",
         GENL_REPLY_MALFORMED_GROUP, false, 0},
        {"another command", family_message(three, CTRL_CMD_DELFAMILY), nullptr,
         GENL_REPLY_OTHER_COMMAND, false, 0},
        {"no family id",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(CTRL_ATTR_MCAST_GROUPS, three)), nullptr,
         GENL_REPLY_NO_FAMILY_ID, false, 0},
        // Read by type, the last of a type as the table keeps it.
        {"two family ids: the last",
         message(
             GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
             concat({attr(CTRL_ATTR_FAMILY_ID, le16(0x99)), attr(CTRL_ATTR_FAMILY_ID, le16(0x21)),
                     attr(CTRL_ATTR_MCAST_GROUPS, group(7, "config"))})),
         nullptr, GENL_REPLY_OK, true, 7},
        {"a 4-byte family id",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(CTRL_ATTR_FAMILY_ID, le32(0x21))), nullptr,
         GENL_REPLY_NO_FAMILY_ID, false, 0},
        {"a malformed attribute", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(1, le16(1), 2)),
         nullptr, GENL_REPLY_MALFORMED_ATTRIBUTE, false, 0},
        {"cut", head(good, good.size() - 4), nullptr, GENL_REPLY_CUT, false, 0},
        {"15 bytes", head(good, 15), nullptr, GENL_REPLY_NOT_A_MESSAGE, false, 0},
        {"headers cut", message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, {}, 18), nullptr,
         GENL_REPLY_NOT_A_MESSAGE, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received_bytes in(c.data);
        family_found out;
        // Filled with garbage so that group_found has to be written on every path, including the
        // early returns for a message that is too short or cut.
        std::memset(&out, 0xA5, sizeof out);
        EXPECT_EQ(read_family_by_type(in.buf, static_cast<ssize_t>(in.size), c.group, &out),
                  c.reason);
        // The family id is promised only with GENL_REPLY_OK. Each such case carries 0x21; where
        // two ids are sent, 0x99 comes first and must be replaced by the later one.
        if (c.reason == GENL_REPLY_OK) {
            EXPECT_EQ(out.family_id, 0x21);
        }
        EXPECT_EQ(out.group_found, c.found);
        if (c.found) {
            EXPECT_EQ(out.group_id, c.group_id);
            // With no name asked for, the first group counts, and in each case here that finds one
            // it is called "config".
            EXPECT_STREQ(out.group_name, c.group != nullptr ? c.group : "config");
        }
    }
}

// One group entry, read by type: what it holds and what it lacks, for the
// channel's family reader (which needs both) and beeperkit-genl's list
// (which shows what there is).
TEST(ChannelGroupEntry, WhatEachEntryHolds)
{
    const bytes id = attr(CTRL_ATTR_MCAST_GRP_ID, le32(9));
    const bytes name = attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"));
    const struct {
        const char *label;
        bytes payload;
        // A wrong id size or an unterminated name leaves the entry well formed and only that item
        // missing. Broken attribute framing is different: nothing of the entry is kept, even when
        // a good id and name came before it.
        bool well_formed;
        bool has_id;
        const char *name; // nullptr: none
    } cases[] = {
        {"id and name", concat({id, name}), true, true, "events"},
        {"name then id", concat({name, id}), true, true, "events"},
        {"an 8-byte id", concat({attr(CTRL_ATTR_MCAST_GRP_ID, bytes(8, 1)), name}), true, false,
         "events"},
        {"a 3-byte id", attr(CTRL_ATTR_MCAST_GRP_ID, bytes(3, 1)), true, false, nullptr},
        {"an unterminated name", concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, bytes{'e', 'v'})}),
         true, true, nullptr},
        {"nothing", {}, true, false, nullptr},
        {"a malformed attribute after both", concat({id, name, bytes{1, 2}}), false, false,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The entry at offset 8 of the buffer, bytes of another entry after it.
        const bytes entry = attr(1, c.payload);
        // The entry does not start at 0, so its offset has to be applied. The entry after it has
        // both an id and a name, which a read past the end would pick up, for instance in the case
        // named "nothing".
        received_bytes in(concat({bytes(8, 0), entry, attr(2, concat({id, name}))}));
        const attr_ref ref{8, static_cast<uint16_t>(entry.size()), 1};
        genl::group_entry out;
        std::memset(&out, 0xA5, sizeof out);
        read_group_entry(in.buf, ref, &out);
        EXPECT_EQ(out.well_formed, c.well_formed);
        EXPECT_EQ(out.has_id, c.has_id);
        // A missing id is stored as 0, not left as it was. Since 0 alone does not say why, callers
        // go by has_id.
        EXPECT_EQ(out.id, c.has_id ? 9u : 0u);
        if (c.name == nullptr) {
            EXPECT_EQ(out.name, nullptr);
        } else {
            ASSERT_NE(out.name, nullptr);
            EXPECT_STREQ(out.name, c.name);
        }
    }
}

TEST(ChannelDatagram, NoticesOfTheFamilyAndOfOthers)
{
    // The channel's own family: id 0x30 under the name "beeper". The cases vary one or both of
    // these against it.
    const channel_view view{0x30, "beeper"};
    // Builds a controller notice. Its message type is GENL_ID_CTRL and not the family's id, so
    // which family it concerns is known only from the attributes.
    const auto notice = [](uint8_t cmd, const std::string &name, uint16_t id) {
        return message(GENL_ID_CTRL, cmd,
                       concat({attr(CTRL_ATTR_FAMILY_NAME, text_z(name)),
                               attr(CTRL_ATTR_FAMILY_ID, le16(id))}));
    };
    // Names must match in full: "beeper2" and "beepe" are skipped even with the id 0x30. A removal
    // must also match the id when it has one, and without one the event takes the channel's id. A
    // malformed notice is not skipped but reported as GENL_EVENT_REFUSED, because whose it was
    // cannot be told.
    const struct {
        const char *name;
        bytes data;
        datagram_use use;
        genl_event_kind kind;
        uint16_t family_id;
    } cases[] = {
        {"removed", notice(CTRL_CMD_DELFAMILY, "beeper", 0x30), datagram_use::event,
         GENL_EVENT_FAMILY_REMOVED, 0x30},
        // After two quick reloads: the old id's removal, late, once the channel has the new id.
        {"an older id removed", notice(CTRL_CMD_DELFAMILY, "beeper", 0x2F), datagram_use::skip,
         GENL_EVENT_REFUSED, 0x30},
        {"added with a new id", notice(CTRL_CMD_NEWFAMILY, "beeper", 0x31), datagram_use::event,
         GENL_EVENT_FAMILY_ADDED, 0x31},
        {"another family removed", notice(CTRL_CMD_DELFAMILY, "beeper2", 0x30), datagram_use::skip,
         GENL_EVENT_REFUSED, 0x30},
        {"a longer name", notice(CTRL_CMD_NEWFAMILY, "beepe", 0x30), datagram_use::skip,
         GENL_EVENT_REFUSED, 0x30},
        {"a group of the family added", notice(CTRL_CMD_NEWMCAST_GRP, "beeper", 0x30),
         datagram_use::skip, GENL_EVENT_REFUSED, 0x30},
        {"a notice without a name",
         message(GENL_ID_CTRL, CTRL_CMD_DELFAMILY, attr(CTRL_ATTR_FAMILY_ID, le16(0x30))),
         datagram_use::skip, GENL_EVENT_REFUSED, 0x30},
        {"removed, without its id",
         message(GENL_ID_CTRL, CTRL_CMD_DELFAMILY, attr(CTRL_ATTR_FAMILY_NAME, text_z("beeper"))),
         datagram_use::event, GENL_EVENT_FAMILY_REMOVED, 0x30},
        {"a malformed notice",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(CTRL_ATTR_FAMILY_NAME, text_z("b"), 40)),
         datagram_use::event, GENL_EVENT_REFUSED, 0x30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received_bytes in(c.data);
        genl_event event;
        std::memset(&event, 0xA5, sizeof event);
        // No attribute table is passed, only null with 0 entries: notices must be recognised
        // without one from the caller.
        EXPECT_EQ(read_datagram(in.buf, static_cast<ssize_t>(in.size), in.size, 512, view, nullptr,
                                0, &event),
                  c.use);
        // The event is compared only when one is reported. For skipped datagrams the kind and id
        // in the table are fillers, and callers should not look at the event.
        if (c.use == datagram_use::event) {
            EXPECT_EQ(event.kind, c.kind);
            EXPECT_EQ(event.family_id, c.family_id);
        }
    }
    // A channel to the controller itself takes its notices as messages.
    const channel_view controller{GENL_ID_CTRL, "nlctrl"};
    // The notice names another family, which a channel to "beeper" would skip. Here the message
    // type equals the channel's own id, so it arrives as an ordinary message.
    received_bytes in(notice(CTRL_CMD_NEWFAMILY, "other", 0x40));
    genl_event event;
    EXPECT_EQ(read_datagram(in.buf, static_cast<ssize_t>(in.size), in.size, 512, controller,
                            nullptr, 0, &event),
              datagram_use::event);
    EXPECT_EQ(event.kind, GENL_EVENT_MESSAGE);
    EXPECT_EQ(event.command, CTRL_CMD_NEWFAMILY);
}

TEST(ChannelDatagram, OnlyTheFirstMessageIsRead)
{
    const channel_view view{0x30, "beeper"};
    const bytes first = message(0x30, 1, attr(1, le32(1)));
    // Two messages of 28 bytes each in one datagram. They differ in command and attribute type, so
    // anything taken from the second would show.
    received_bytes in(concat({first, message(0x30, 2, attr(2, le32(2)))}));
    genl_attr table[3];
    genl_event event;
    ASSERT_EQ(
        read_datagram(in.buf, static_cast<ssize_t>(in.size), in.size, 512, view, table, 3, &event),
        datagram_use::event);
    EXPECT_EQ(event.kind, GENL_EVENT_MESSAGE);
    EXPECT_EQ(event.command, 1);
    // The length is that of the whole datagram, 56 bytes, and not the 28 of the message that was
    // read.
    EXPECT_EQ(event.length, in.size);
    EXPECT_NE(table[1].data, nullptr);
    // The table has room for type 2, so a null entry shows that the second message was not parsed,
    // not that its type was out of range.
    EXPECT_EQ(table[2].data, nullptr);
}

TEST(ChannelRequestBytes, LayoutAndLimits)
{
    const uint32_t level = 0x01020304;
    // Type, length and data of each attribute. Null data is allowed with length 0, and a string's
    // length counts its terminator: "ab" takes 3.
    const genl_attr_out out[] = {{1, 4, &level}, {2, 0, nullptr}, {3, 3, "ab"}};
    alignas(4) uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    // The length is 40: 20 for the two headers, then 8, 4 and 8 for the padded attributes. The
    // 0xEE fill beforehand shows that padding is written as zeros and not just stepped over.
    const uint32_t len = build_request(buf, sizeof buf, 0x30, 2, 77, true, out, 3);
    const bytes expected =
        message(0x30, 2, concat({attr(1, le32(level)), attr(2, {}), attr(3, bytes{'a', 'b', 0})}),
                {}, NLM_F_REQUEST | NLM_F_ACK, 77);
    ASSERT_EQ(len, expected.size());
    EXPECT_EQ(bytes(buf, buf + len), expected);
    EXPECT_EQ(buf[len], 0xEE) << "written past the request";

    EXPECT_EQ(build_request(buf, len, 0x30, 2, 77, true, out, 3), len) << "fits exactly";
    std::memset(buf, 0xEE, sizeof buf);
    // One byte short, 39 for 40, gives 0. The size must be settled before the first write, as the
    // next check on buf[0] shows, so a caller never holds half a request.
    EXPECT_EQ(build_request(buf, len - 1, 0x30, 2, 77, true, out, 3), 0u);
    EXPECT_EQ(buf[0], 0xEE) << "nothing written when it does not fit";
    // The headers alone need 20 bytes, so 19 fails and 20 fits exactly.
    EXPECT_EQ(build_request(buf, 19, 0x30, 2, 77, false, nullptr, 0), 0u);
    EXPECT_EQ(build_request(buf, 20, 0x30, 2, 77, false, nullptr, 0), 20u);
    // Offset 6 follows the 4-byte length and 2-byte type and holds the low byte of the flags.
    // NLM_F_ACK would show in the same byte if it were set.
    EXPECT_EQ(buf[6], NLM_F_REQUEST) << "no acknowledgement asked for";

    // A 1-byte attribute: its byte, then three zero bytes of padding.
    const uint8_t one = 0x5A;
    const genl_attr_out single[] = {{4, 1, &one}};
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(build_request(buf, sizeof buf, 0x30, 2, 77, true, single, 1), 28u);
    // The attribute's length field says 5, header and one byte, while the attribute takes 8 in the
    // message: padding counts for the total of 28 but not for nla_len.
    EXPECT_EQ(bytes(buf + 20, buf + 28), (bytes{5, 0, 4, 0, 0x5A, 0, 0, 0}));
}

// The largest payloads, in a buffer far above 64 KiB: 65,531 bytes is the
// most that nla_len (header included) holds; above it nothing is built.
TEST(ChannelRequestBytes, PayloadsAtTheAttributeLengthLimit)
{
    static uint8_t payload[65535];
    static uint8_t buf[70000];
    std::memset(payload, 0x3C, sizeof payload);
    // From 65532 on, adding the 4-byte header exceeds 16 bits: 65536 would be stored as 0. The
    // largest request would need 65,560 bytes and the buffer has 70,000, so lack of room cannot be
    // the reason for a refusal.
    for (const uint16_t len :
         {uint16_t{65531}, uint16_t{65532}, uint16_t{65533}, uint16_t{65534}, uint16_t{65535}}) {
        SCOPED_TRACE(len);
        const genl_attr_out big[] = {{1, len, payload}};
        const uint32_t built = build_request(buf, sizeof buf, 0x30, 2, 77, true, big, 1);
        if (len == 65531) {
            // 4 + 65531 = 65535, padded to 65536, after the 20 bytes of headers. The payload
            // starts at offset 24, so its last byte is at 24 + 65530 and a single padding byte
            // follows.
            ASSERT_EQ(built, 20u + 65536u);
            EXPECT_EQ(get_le16(buf + 20), 65535) << "nla_len";
            EXPECT_EQ(buf[24 + 65530], 0x3C);
            EXPECT_EQ(buf[24 + 65531], 0) << "padding";
        } else {
            EXPECT_EQ(built, 0u) << "a wrapped nla_len";
        }
    }
}

// The error number of an NLMSG_ERROR: only what the kernel can send is one.
TEST(ChannelAnswers, ErrorNumbers)
{
    // Numbers from -4095 to 0 are taken, with the sign turned. Anything else, or a message too
    // short for the number, becomes EPROTO, so a broken answer is never mistaken for success,
    // which is 0.
    const struct {
        const char *name;
        bytes data;
        int error;
    } cases[] = {
        {"an acknowledgement", error_message(0, 5, 900), 0},
        {"ENOENT", error_message(-ENOENT, 5, 900), ENOENT},
        {"the largest errno", error_message(-4095, 5, 900), 4095},
        {"beyond the largest", error_message(-4096, 5, 900), EPROTO},
        {"INT32_MIN", error_message(INT32_MIN, 5, 900), EPROTO},
        {"a positive number", error_message(1, 5, 900), EPROTO},
        {"16 bytes: no error number", head(error_message(-EPERM, 5, 900), 16), EPROTO},
        {"19 bytes", head(error_message(-EPERM, 5, 900), 19), EPROTO},
        {"20 bytes: the number alone", head(error_message(-EPERM, 5, 900), 20), EPERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // head() shortens the bytes but leaves nlmsg_len at the full size. The copy gets the
        // matching length in its first four bytes, so these cases test the room for the number and
        // not a cut message.
        bytes data = c.data;
        // nlmsg_len as long as what arrived.
        std::memcpy(data.data(), le32(static_cast<uint32_t>(data.size())).data(), 4);
        received_bytes in(data);
        EXPECT_EQ(error_of(in.buf, static_cast<ssize_t>(in.size)), c.error);
    }
    // Cut by the receive: nlmsg_len says 36 and 19 bytes arrived; the byte
    // after them is not read as part of the number.
    received_bytes cut(head(error_message(-EPERM, 5, 900), 19));
    cut.buf[19] = 0xFF; // what a read past them would take for -EPERM's last byte
    EXPECT_EQ(error_of(cut.buf, 19), EPROTO);
}

TEST(ChannelAnswers, MatchedBySequenceAndPort)
{
    // The port is at offset 12 of the netlink header, after length, type, flags and sequence. The
    // message is taken by value, so the change stays in the returned copy.
    const auto with_port = [](bytes m, uint32_t port) {
        std::memcpy(m.data() + 12, le32(port).data(), 4);
        return m;
    };
    const auto error_msg = [](int32_t error, uint32_t seq) {
        return error_message(error, seq, 900);
    };
    // An answer is ours when sequence 5 and port 900 both match; one alone gives
    // answer_kind::other. The match needs only the 16-byte header, so a reply cut to 16 bytes
    // still counts, while 15 bytes do not. NLMSG_DONE is no answer even when both match.
    const struct {
        const char *name;
        bytes data;
        answer_kind kind;
        int error;
    } cases[] = {
        {"the reply", with_port(message(0x30, 2, {}, {}, 0, 5), 900), answer_kind::reply, 0},
        {"another sequence", with_port(message(0x30, 2, {}, {}, 0, 6), 900), answer_kind::other, 0},
        {"another port", with_port(message(0x30, 2, {}, {}, 0, 5), 901), answer_kind::other, 0},
        {"the acknowledgement", error_msg(0, 5), answer_kind::ack, 0},
        {"an error", error_msg(-EPERM, 5), answer_kind::error, EPERM},
        // Ours, and unreadable: an error all the same, not something to wait past.
        {"an error without its number", head(error_msg(-EPERM, 5), 16), answer_kind::error, EPROTO},
        {"a reply cut by the buffer",
         head(with_port(message(0x30, 2, bytes(40, 1), {}, 0, 5), 900), 16), answer_kind::reply, 0},
        {"a nonsense error", error_msg(5, 5), answer_kind::error, EPROTO},
        {"done", with_port(message(NLMSG_DONE, 0, {}, {}, 0, 5), 900), answer_kind::other, 0},
        {"shorter than a header", head(message(0x30, 2, {}, {}, 0, 5), 15), answer_kind::other, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received_bytes in(c.data);
        int error = 0;
        EXPECT_EQ(read_answer(in.buf, static_cast<ssize_t>(in.size), 5, 900, &error), c.kind);
        // The error number is compared only for answer_kind::error; for the other kinds the
        // table's 0 is a filler.
        if (c.kind == answer_kind::error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(ChannelTexts, EveryValueHasItsOwn)
{
    // These loops rely on enumerators that follow one another without gaps, as a gap would give
    // the "unknown" text and fail. An enumerator added after the last one named here is not
    // covered until the loop's bound is moved.
    for (int v = GENL_STEP_NONE; v <= GENL_STEP_JOIN; ++v) {
        EXPECT_STRNE(genl_open_step_text(static_cast<genl_open_step>(v)), "unknown step");
    }
    for (int v = GENL_REPLY_OK; v <= GENL_REPLY_MALFORMED_GROUP; ++v) {
        EXPECT_STRNE(genl_reply_reason_text(static_cast<genl_reply_reason>(v)), "unknown reason");
    }
    for (int v = GENL_EVENT_TIMEOUT; v <= GENL_EVENT_CONTROLLER_NOTICE; ++v) {
        EXPECT_STRNE(genl_event_kind_text(static_cast<genl_event_kind>(v)), "unknown event");
    }
    for (int v = GENL_REFUSAL_NONE; v <= GENL_REFUSAL_ERROR; ++v) {
        EXPECT_STRNE(genl_refusal_text(static_cast<genl_refusal>(v)), "unknown refusal");
    }
    // The loops only show that a text is not the fallback. These two are compared word for word,
    // so a change of their wording has to be made here too.
    EXPECT_STREQ(genl_reply_reason_text(GENL_REPLY_ERROR), "the controller answered an error");
    EXPECT_STREQ(genl_event_kind_text(GENL_EVENT_OVERRUN), "overrun: messages were lost");
    // Values no enumerator has (a newer library's, a caller's cast), as far as
    // C++ can hold them; C callers pass any int (CHeaders.TextsOfAnyValue).
    EXPECT_STREQ(genl_open_step_text(static_cast<genl_open_step>(GENL_STEP_JOIN + 1)),
                 "unknown step");
    // Every value of genl_event_kind's range (0 to 7) has its enumerator: the
    // values past it are C's alone (CHeaders.TextsOfAnyValue).
    EXPECT_STREQ(genl_refusal_text(static_cast<genl_refusal>(GENL_REFUSAL_ERROR + 1)),
                 "unknown refusal");
}

} // namespace
