// The channel's family request and its reading of the groups, on plain bytes:
// the request laid out for a name is the controller's request byte for byte,
// and a group entry is judged as the generic entry reader judges it.
#include "genl/internal/builder.h"
#include "genl/internal/channel_parse.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/netlink_bytes.h"

namespace {

using namespace genl;

// Every name the channel sends, from none to 15 characters (sizes 1 to 16 with
// the terminator), each copied exactly, nothing after it touched.
TEST(FamilyRequest, CopiesEveryNameSizeExactly)
{
    const char source[] = "abcdefghijklmnopqrstuvwxyz";
    for (size_t size = 1; size <= GENL_NAMSIZ; ++size) {
        SCOPED_TRACE(size);
        uint8_t out[GENL_NAMSIZ + 8];
        std::memset(out, 0xEE, sizeof out);
        copy_name(out + 1, source, size);
        EXPECT_EQ(out[0], 0xEE) << "written before the name";
        EXPECT_EQ(std::memcmp(out + 1, source, size), 0);
        EXPECT_EQ(out[1 + size], 0xEE) << "written past the name";
    }
}

// Every name a channel holds, its padding zero whatever the buffer held, and
// nothing written past the request; a buffer one byte short gets nothing.
TEST(FamilyRequest, LaidOutAsTheControllerReadsIt)
{
    for (size_t len = 0; len < GENL_NAMSIZ; ++len) {
        const std::string name = std::string("nlctrl_acpi_evt").substr(0, len);
        for (const uint32_t seq : {1u, 0x80000001u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(name + " seq " + std::to_string(seq));
            const bytes expected =
                message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, attr(CTRL_ATTR_FAMILY_NAME, text_z(name)),
                        {}, NLM_F_REQUEST, seq);
            alignas(4) uint8_t buf[64];
            std::memset(buf, 0xEE, sizeof buf);
            const uint32_t built =
                build_family_request(buf, sizeof buf, seq, name.c_str(), name.size() + 1);
            ASSERT_EQ(built, expected.size());
            EXPECT_EQ(bytes(buf, buf + built), expected);
            EXPECT_EQ(buf[built], 0xEE) << "written past the request";

            std::memset(buf, 0xEE, sizeof buf);
            errno = 0;
            EXPECT_EQ(build_family_request(buf, built - 1, seq, name.c_str(), name.size() + 1), 0u);
            EXPECT_EQ(errno, EMSGSIZE);
            EXPECT_EQ(buf[0], 0xEE) << "written though it did not fit";
        }
    }
}

// The family reader's verdict on one group entry, beside the generic entry
// reader's: both must agree on every entry, and a group found carries its
// name's length.
TEST(FamilyGroupEntry, JudgedAsTheGenericReaderJudges)
{
    const bytes id = attr(CTRL_ATTR_MCAST_GRP_ID, le32(9));
    const bytes name = attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"));
    bytes early_zero = text_z("ab");
    early_zero.insert(early_zero.end(), 20, 'z');
    bytes late_zero(16, 'g');
    late_zero.push_back(0);
    const struct {
        const char *label;
        bytes payload;
        bool accepted;
        uint32_t id;
        const char *name;
    } cases[] = {
        {"id and name", concat({id, name}), true, 9, "events"},
        {"a name ended early in a longer payload",
         concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, early_zero)}), true, 9, "ab"},
        {"a zero at the 17th byte", concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, late_zero)}), false,
         0, nullptr},
        {"an empty name payload", concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, {})}), false, 0,
         nullptr},
        {"an empty name", concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, text_z(""))}), true, 9, ""},
        {"two names: the last", concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("first")), name}),
         true, 9, "events"},
        {"two ids: the last", concat({id, name, attr(CTRL_ATTR_MCAST_GRP_ID, le32(8))}), true, 8,
         "events"},
        {"a good id, then a 2-byte one", concat({id, name, attr(CTRL_ATTR_MCAST_GRP_ID, le16(8))}),
         false, 0, nullptr},
        {"flag bits on both types",
         concat({attr(NLA_F_NET_BYTEORDER | CTRL_ATTR_MCAST_GRP_ID, le32(7)),
                 attr(NLA_F_NESTED | CTRL_ATTR_MCAST_GRP_NAME, text_z("x"))}),
         true, 7, "x"},
        {"other types around them",
         concat({attr(0, le32(1)), id, attr(3, le32(2)), name, attr(0x3FFF, {})}), true, 9,
         "events"},
        {"a stray byte after both", concat({id, name, bytes{1}}), false, 0, nullptr},
        {"an attribute past the entry", concat({id, attr(CTRL_ATTR_MCAST_GRP_NAME, {}, 12)}), false,
         0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const bytes entry = attr(1, c.payload);
        const bytes reply = family_reply_bytes("drv", 0x21, entry);
        alignas(4) uint8_t buf[512];
        ASSERT_LE(reply.size(), sizeof buf);
        std::memset(buf, 0xEE, sizeof buf);
        std::memcpy(buf, reply.data(), reply.size());

        family_found found;
        std::memset(&found, 0xA5, sizeof found);
        const genl_reply_reason reason =
            read_family_by_type(buf, static_cast<ssize_t>(reply.size()), nullptr, &found);
        EXPECT_EQ(reason, c.accepted ? GENL_REPLY_OK : GENL_REPLY_MALFORMED_GROUP);
        EXPECT_EQ(found.group_found, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(found.group_id, c.id);
            ASSERT_NE(found.group_name, nullptr);
            EXPECT_STREQ(found.group_name, c.name);
            EXPECT_EQ(found.group_name_len, std::strlen(c.name));
        }

        // The entry is the last attribute of the reply: its offset is the size less its own.
        const attr_ref ref{static_cast<uint32_t>(reply.size() - entry.size()),
                           static_cast<uint16_t>(entry.size()), 1};
        genl::group_entry generic;
        read_group_entry(buf, ref, &generic);
        const bool generic_accepts = generic.well_formed && generic.has_id &&
                                     generic.name != nullptr &&
                                     std::strlen(generic.name) < GENL_NAMSIZ;
        EXPECT_EQ(generic_accepts, c.accepted) << "the generic reader disagrees";
        if (c.accepted && generic_accepts) {
            EXPECT_EQ(generic.id, found.group_id);
            EXPECT_EQ(generic.name, found.group_name);
        }
    }
}

} // namespace
