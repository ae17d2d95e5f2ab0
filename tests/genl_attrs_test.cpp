// Attributes in order, nests by type and requests built with nests, on plain
// bytes: the cursor and the nest reader against forged areas, the builder's
// bytes against the tests' own message builder, and a C11 caller of both.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/ethtool_netlink.h>

#include "genl/channel.h"
#include "genl/internal/builder.h"
#include "toolkit/netlink.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/test_case.h"

// Compiled as C, so the header is also exercised without C++. The result is the number of entries
// walked, with their values added into sum, or -1 when the request does not fit in size bytes.
extern "C" int c_build_and_walk(uint8_t *buf, size_t size, uint32_t *sum);
// Fills six sizes and offsets as the C compiler sees them, in the same order as cxx_layout in
// UsableFromC; the two lists must be changed together.
extern "C" void c_attrs_layout(size_t layout[6]);

namespace {

// `data` in a 4-byte aligned buffer, with chosen bytes after it so that a
// read past the area shows up as a wrong value, not as zeros.
struct area_bytes {
    // data may hold at most 512 bytes, the size of buf, since the copy does not check. size keeps
    // the real length, so area() never covers the 0x5C filler behind it.
    explicit area_bytes(const bytes &data) : size(data.size())
    {
        std::memset(buf, 0x5C, sizeof buf);
        // An empty vector may give a null data(), which memcpy must not be handed even for a
        // length of zero.
        if (!data.empty()) {
            std::memcpy(buf, data.data(), data.size());
        }
    }
    // The result points into buf, so this object has to outlive each genl_attr made from it and
    // whatever was read out of that. That is why the tests name their area_bytes instead of using
    // a temporary.
    genl_attr area() const { return genl_attr{buf, static_cast<uint16_t>(size)}; }
    alignas(4) uint8_t buf[512];
    size_t size;
};

// One cursor step in comparable form. The payload is kept as an offset, not a pointer, so expected
// values can be written as plain numbers.
struct seen {
    uint16_t type;
    uint16_t flags;
    size_t offset; // of the payload in the area
    uint16_t len;
    // EXPECT_EQ on two vectors of seen needs this; a field added to the struct must be compared
    // here too, or a difference in it goes unnoticed.
    bool operator==(const seen &other) const
    {
        return type == other.type && flags == other.flags && offset == other.offset &&
               len == other.len;
    }
};

// Walks the whole area: what the cursor yielded and how it ended.
std::vector<seen> walk(const genl_attr &area, int *last)
{
    genl_attr_cursor cursor;
    // Filled with junk first, so that a cursor field which init forgets to set spoils the walk
    // instead of happening to be zero.
    std::memset(&cursor, 0xA5, sizeof cursor);
    genl_attr_cursor_init(&cursor, &area);
    std::vector<seen> out;
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    // Each return value goes to the caller through last: 1 for an entry, 0 for a clean end, -1 for
    // a malformed attribute. The loop ends on the first that is not 1.
    while ((*last = genl_attr_next(&cursor, &entry)) == 1) {
        out.push_back(seen{entry.type, entry.flags,
                           static_cast<size_t>(entry.payload.data - area.data), entry.payload.len});
        // The areas walked here come from a 512-byte buffer, which holds at most 128 attributes of
        // 4 bytes, so a sound walk cannot get this far. Breaking out leaves *last at 1, which
        // fails the callers' checks for 0 or -1.
        if (out.size() > 200) {
            break; // a walk that never ends
        }
    }
    return out;
}

// Checks the first n slots of a table for the absent state, a null pointer and length 0. Callers
// fill the table with 0xA5 beforehand, so a slot that was merely left alone fails.
void expect_cleared(const genl_attr *table, size_t n)
{
    for (size_t type = 0; type < n; ++type) {
        EXPECT_EQ(table[type].data, nullptr) << type;
        EXPECT_EQ(table[type].len, 0) << type;
    }
}

// Each case gives an area, the entries to expect before the walk stops, and the final return.
// Offsets count 4 bytes of header and padding to 4: in the repeated case the attributes start at
// 0, 8, 16 and 20, so their payloads are at 4, 12, 20 and 24.
TEST(AttrCursor, EveryAttributeInOrderAndMalformedLengthsReported)
{
    // Being constexpr keeps NESTED | ORDER a constant expression; the int it promotes to could not
    // otherwise initialise a uint16_t field inside braces.
    constexpr uint16_t NESTED = NLA_F_NESTED;
    constexpr uint16_t ORDER = NLA_F_NET_BYTEORDER;
    const struct {
        const char *name;
        bytes area;
        std::vector<seen> expected;
        // Final return of the cursor: 0 at a sound end, -1 when the remaining bytes are no valid
        // attribute. Entries before the bad one are still expected, those after it are not.
        int last;
    } cases[] = {
        {"empty", {}, {}, 0},
        {"repeated types in order",
         concat({attr(1, le32(7)), attr(2, le16(1)), attr(1, {}), attr(1, bytes{9})}),
         {{1, 0, 4, 4}, {2, 0, 12, 2}, {1, 0, 20, 0}, {1, 0, 24, 1}},
         0},
        {"flag bits apart from the type",
         concat({attr(NESTED | 3, attr(1, le32(1))), attr(ORDER | 4, le32(2)),
                 attr(NESTED | ORDER | 0x3FFF, {})}),
         {{3, NESTED, 4, 8}, {4, ORDER, 16, 4}, {0x3FFF, NESTED | ORDER, 24, 0}},
         0},
        {"unpadded last", head(attr(2, bytes{7}), 5), {{2, 0, 4, 1}}, 0},
        {"nla_len 0", attr(1, le32(1), 0), {}, -1},
        {"nla_len 3 after a good one",
         concat({attr(5, le32(1)), attr(1, {}, 3), attr(2, le32(1))}),
         {{5, 0, 4, 4}},
         -1},
        {"nla_len past the area", attr(1, le32(1), 9), {}, -1},
        {"one stray byte", concat({attr(1, le32(1)), bytes{4}}), {{1, 0, 4, 4}}, -1},
        {"two stray bytes", concat({attr(1, le32(1)), bytes{4, 0}}), {{1, 0, 4, 4}}, -1},
        {"three stray bytes", concat({attr(1, le32(1)), bytes{4, 0, 1}}), {{1, 0, 4, 4}}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const area_bytes in(c.area);
        // 7 is no return value of the cursor, so a walk that failed to store its result would
        // show.
        int last = 7;
        // EDOM serves as a marker that the code under test has no reason to set. It must survive a
        // sound walk, and a malformed one must replace it with EPROTO.
        errno = EDOM;
        EXPECT_EQ(walk(in.area(), &last), c.expected);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(errno, c.last < 0 ? EPROTO : EDOM);
    }
}

// Calls the cursor again after its end. Both a clean end and a malformed one must be final:
// repeating the call gives the same answer and an emptied entry, never a resumed walk or old data.
TEST(AttrCursor, StaysWhereItEndedAndChecksTheRecordSize)
{
    // The first area is one sound attribute of 8 bytes. The second adds a header whose nla_len of
    // 2 is shorter than the header itself, 12 bytes in all.
    for (const bytes &data : {attr(1, le32(1)), concat({attr(1, le32(1)), attr(2, {}, 2)})}) {
        const area_bytes in(data);
        const genl_attr area = in.area();
        genl_attr_cursor cursor;
        genl_attr_cursor_init(&cursor, &area);
        genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
        ASSERT_EQ(genl_attr_next(&cursor, &entry), 1);
        // The area's size tells the cases apart: 8 bytes end cleanly with 0, 12 bytes end at the
        // bad header with -1.
        const int end = data.size() == 8 ? 0 : -1;
        for (int again = 0; again < 3; ++again) {
            // The entry is made dirty before each call, so the zeros checked below were written by
            // that call. entry.size is left alone because the cursor reads it as input.
            entry.type = 9;
            entry.flags = 9;
            entry.payload = area;
            EXPECT_EQ(genl_attr_next(&cursor, &entry), end);
            EXPECT_EQ(entry.size, sizeof entry);
            EXPECT_EQ(entry.type, 0);
            EXPECT_EQ(entry.flags, 0);
            EXPECT_EQ(entry.payload.data, nullptr);
            EXPECT_EQ(entry.payload.len, 0);
        }
    }
    // A size left unset is refused, the walk and the entry untouched.
    const area_bytes in(attr(1, le32(1)));
    const genl_attr area = in.area();
    genl_attr_cursor cursor;
    genl_attr_cursor_init(&cursor, &area);
    genl_attr_entry unset;
    std::memset(&unset, 0, sizeof unset);
    // One byte less than the real record is as unacceptable as zero: the cursor refuses with
    // EINVAL before it writes anything.
    unset.size = sizeof unset - 1;
    EXPECT_EQ(genl_attr_next(&cursor, &unset), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(unset.type, 0);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    // The same cursor, not initialised again, still yields the first attribute, which proves that
    // the refused call did not advance it.
    EXPECT_EQ(genl_attr_next(&cursor, &entry), 1);
    EXPECT_EQ(entry.type, 1);
    // Nothing to walk: no area, or one with data NULL.
    const genl_attr none{nullptr, 12};
    // The none area claims 12 bytes with a null pointer; the length must be ignored, so both
    // inputs end at once with 0, not as malformed.
    for (const genl_attr *empty : {static_cast<const genl_attr *>(nullptr), &none}) {
        genl_attr_cursor_init(&cursor, empty);
        EXPECT_EQ(genl_attr_next(&cursor, &entry), 0);
    }
}

// genl_message_attrs trusts nlmsg_len only between the 20 bytes of headers and the bytes really
// held. The two attributes take 8 bytes each with padding, so the plain message is 36 bytes long
// with an area of 16.
TEST(AttrMessageArea, CheckedAgainstItsLength)
{
    // message()'s last argument here replaces nlmsg_len. With 24 the area is 24 - 20 = 4 bytes,
    // whatever follows; 37 is one more than the 36 bytes present, and 19 one less than the
    // headers.
    const bytes two = concat({attr(1, le32(1)), attr(2, le16(2))});
    const struct {
        const char *name;
        bytes data;
        int result;
        int error;
        uint16_t len;
    } cases[] = {
        {"a message", message(0x30, 1, two), 0, 0, 16},
        {"only its nlmsg_len", concat({message(0x30, 1, two, 24), bytes(8, 0x77)}), 0, 0, 4},
        {"headers alone", message(0x30, 1, {}), 0, 0, 0},
        {"a second message after it", concat({message(0x30, 1, two), message(0x30, 1, two)}), 0, 0,
         16},
        {"nlmsg_len past the bytes", message(0x30, 1, two, 37), -1, EPROTO, 0},
        {"nlmsg_len below the headers", message(0x30, 1, two, 19), -1, EPROTO, 0},
        {"shorter than a netlink header", head(message(0x30, 1, {}), 15), -1, EPROTO, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const area_bytes in(c.data);
        // Starts with a plausible pointer and a length of 99, so that failure has to clear the
        // area and success has to overwrite it.
        genl_attr area{in.buf, 99};
        errno = EDOM;
        EXPECT_EQ(genl_message_attrs(in.buf, in.size, &area), c.result);
        EXPECT_EQ(errno, c.result == 0 ? EDOM : c.error);
        EXPECT_EQ(area.data, c.result == 0 ? in.buf + 20 : nullptr);
        EXPECT_EQ(area.len, c.len);
    }
    genl_attr area{nullptr, 3};
    EXPECT_EQ(genl_message_attrs(nullptr, 100, &area), -1);
    EXPECT_EQ(errno, EPROTO);

    // The largest area genl_attr holds, and one byte more.
    static uint8_t big[20 + 65536];
    // 65535 is the most the 16-bit len can say. 65536 would wrap to 0 and pass for an empty area,
    // so it must fail with EMSGSIZE instead.
    for (const uint32_t size : {65535u, 65536u}) {
        SCOPED_TRACE(size);
        // Only nlmsg_len is written; the rest of the buffer stays zero, which is enough because
        // the attributes themselves are not read here.
        const uint32_t len = 20 + size;
        std::memcpy(big, &len, sizeof len);
        EXPECT_EQ(genl_message_attrs(big, sizeof big, &area), size == 65535 ? 0 : -1);
        EXPECT_EQ(area.len, size == 65535 ? 65535 : 0);
        if (size != 65535) {
            EXPECT_EQ(errno, EMSGSIZE);
        }
    }
}

TEST(AttrNested, NestsReadByTypeToAnyDepth)
{
    // A header nest holding a name, an index and a nest of its own, beside a
    // flat attribute; the inner nest holds repeated entries.
    const bytes inner = concat({attr(1, le32(10)), attr(1, le32(11)), attr(2, text_z("x"))});
    const bytes header = concat({attr(NLA_F_NET_BYTEORDER | 1, text_z("lo")), attr(2, le32(1)),
                                 attr(9, le32(5)), attr(NLA_F_NESTED | 3, inner)});
    const area_bytes in(concat({attr(NLA_F_NESTED | 1, header), attr(2, le32(77))}));
    const genl_attr area = in.area();
    // A table of n slots is indexed by type and holds types 0 to n - 1. Higher types are skipped
    // without an error, as attribute 9 is in the next table.
    genl_attr top[3];
    ASSERT_EQ(genl_attr_nested(&area, top, 3), 0);
    ASSERT_NE(top[1].data, nullptr);
    EXPECT_EQ(top[1].len, header.size());

    genl_attr fields[4];
    // Junk beforehand shows that slots of absent types are cleared: type 0 does not occur in the
    // header, so fields[0] must come back null.
    std::memset(fields, 0xA5, sizeof fields);
    ASSERT_EQ(genl_attr_nested(&top[1], fields, 4), 0);
    EXPECT_STREQ(genl_attr_string(&fields[1]), "lo") << "flag bits masked";
    uint32_t index = 0;
    EXPECT_EQ(genl_attr_u32(&fields[2], &index), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fields[0].data, nullptr);
    ASSERT_NE(fields[3].data, nullptr) << "type 9 passed over, the nest found";

    genl_attr deeper[3];
    ASSERT_EQ(genl_attr_nested(&fields[3], deeper, 3), 0);
    EXPECT_EQ(genl_attr_u32(&deeper[1], &index), 0);
    EXPECT_EQ(index, 11u) << "the last of a type wins";
    EXPECT_STREQ(genl_attr_string(&deeper[2]), "x");
    // The cursor visits both entries of type 1 in the same nest.
    int last = 0;
    // Offsets are relative to the nest's own payload, not to the message. The table above kept
    // just the second entry of type 1, the one at offset 12.
    EXPECT_EQ(walk(fields[3], &last),
              (std::vector<seen>{{1, 0, 4, 4}, {1, 0, 12, 4}, {2, 0, 20, 2}}));
    EXPECT_EQ(last, 0);
}

// In each case the outer area is sound and the fault lies one level down, so reading the outer
// level succeeds and reading the nest must fail with an emptied table.
TEST(AttrNested, MalformedNestsClearTheTable)
{
    const struct {
        const char *name;
        bytes nest; // the nest attribute, then a sound attribute after it
    } cases[] = {
        // The inner attribute's length reaches into the nest's sibling: it
        // fits the message, not its nest.
        {"reaching past its parent",
         concat({le16(8), le16(NLA_F_NESTED | 1), le16(8), le16(1), attr(2, le32(3))})},
        {"zero length inside", attr(NLA_F_NESTED | 1, attr(1, le32(1), 0))},
        {"stray bytes ending it", attr(NLA_F_NESTED | 1, concat({attr(1, le32(1)), bytes{1, 2}}))},
        {"past the nest", attr(NLA_F_NESTED | 1, attr(1, le32(1), 12))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sound attribute added here puts real bytes behind the nest. An inner length that
        // runs over is then caught only by the nest's own bound, not by the end of the message.
        const area_bytes in(concat({c.nest, attr(3, le32(4))}));
        const genl_attr area = in.area();
        genl_attr top[4];
        ASSERT_EQ(genl_attr_nested(&area, top, 4), 0) << "the outer area is sound";
        genl_attr inner[2];
        // In the stray bytes case a sound attribute of type 1 comes before the fault; even so,
        // neither it nor the 0xA5 filler may remain in the table.
        std::memset(inner, 0xA5, sizeof inner);
        errno = EDOM;
        EXPECT_EQ(genl_attr_nested(&top[1], inner, 2), -1);
        EXPECT_EQ(errno, EPROTO);
        expect_cleared(inner, 2);
        int last = 0;
        walk(top[1], &last);
        EXPECT_EQ(last, -1) << "the cursor says so too";
    }
    // An absent nest reads as an empty one, with result 0, so optional nests need no check first.
    // A null nest pointer is misuse and gives EINVAL. Both clear the table, and a null table is
    // accepted when its size is 0.
    genl_attr table[2];
    std::memset(table, 0xA5, sizeof table);
    const genl_attr absent{nullptr, 0};
    EXPECT_EQ(genl_attr_nested(&absent, table, 2), 0);
    expect_cleared(table, 2);
    std::memset(table, 0xA5, sizeof table);
    EXPECT_EQ(genl_attr_nested(nullptr, table, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    expect_cleared(table, 2);
    EXPECT_EQ(genl_attr_nested(&absent, nullptr, 0), 0);
}

// The request's bytes, headers written as the channel writes them.
bytes finished(genl_builder *b)
{
    // The returned length counts the headers and is 0 on failure, in which case the copy below is
    // empty and cannot equal an expected message.
    const uint32_t len = genl::finish_request(b, 0x30, 2, 77, NLM_F_REQUEST | NLM_F_ACK);
    return bytes(genl::builder_bytes(*b), genl::builder_bytes(*b) + len);
}

TEST(AttrBuilder, BytesOfNestsOfNests)
{
    alignas(4) uint8_t buf[256];
    // The filler makes stray writes visible, and also padding that the builder leaves unwritten,
    // since the whole request is compared byte for byte.
    std::memset(buf, 0xEE, sizeof buf);
    genl_builder b;
    ASSERT_EQ(genl_builder_init(&b, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0xEE) << "the headers wait for the send";
    // Three bytes need one byte of padding: nla_len must say 7 while the next attribute starts 8
    // bytes on.
    const uint8_t raw[3] = {1, 2, 3};
    EXPECT_EQ(genl_builder_put(&b, 1, raw, 3), 0);
    // The handle has to be given back to genl_builder_nest_end, inner nests first. A negative one
    // means that the builder has failed.
    const int outer = genl_builder_nest_begin(&b, 2);
    EXPECT_GE(outer, 0);
    EXPECT_EQ(genl_builder_put_string(&b, 1, "lo"), 0);
    const int inner = genl_builder_nest_begin(&b, 3);
    EXPECT_EQ(genl_builder_put_u8(&b, 1, 0xAB), 0);
    EXPECT_EQ(genl_builder_put_u16(&b, 2, 0x1234), 0);
    EXPECT_EQ(genl_builder_put_u64(&b, 3, 0x0102030405060708), 0);
    EXPECT_EQ(genl_builder_put(&b, 4, nullptr, 0), 0) << "a flag";
    EXPECT_EQ(genl_builder_nest_end(&b, inner), 0);
    const int empty = genl_builder_nest_begin(&b, 4);
    EXPECT_EQ(genl_builder_nest_end(&b, empty), 0) << "an empty nest";
    EXPECT_EQ(genl_builder_nest_end(&b, outer), 0);
    EXPECT_EQ(genl_builder_put_u32(&b, 5, 0x01020304), 0);
    EXPECT_EQ(b.error, 0);

    constexpr uint16_t NESTED = NLA_F_NESTED;
    // The u64 appears as its low half followed by its high half, the way a little-endian host
    // stores it.
    const bytes deepest =
        concat({attr(1, bytes{0xAB}), attr(2, le16(0x1234)),
                attr(3, concat({le32(0x05060708), le32(0x01020304)})), attr(4, {})});
    const bytes expected =
        message(0x30, 2,
                concat({attr(1, bytes{1, 2, 3}),
                        attr(NESTED | 2, concat({attr(1, text_z("lo")), attr(NESTED | 3, deepest),
                                                 attr(NESTED | 4, {})})),
                        attr(5, le32(0x01020304))}),
                {}, NLM_F_REQUEST | NLM_F_ACK, 77);
    const bytes got = finished(&b);
    EXPECT_EQ(got, expected);
    // The request is 20 bytes of headers, 8 for the raw bytes, 52 for the outer nest and 8 for the
    // last u32, so this looks at buf[88].
    EXPECT_EQ(buf[got.size()], 0xEE) << "written past the request";

    // Read back: the cursor and the nest reader take what the builder made.
    genl_attr area;
    ASSERT_EQ(genl_message_attrs(buf, got.size(), &area), 0);
    genl_attr top[6];
    ASSERT_EQ(genl_attr_nested(&area, top, 6), 0);
    genl_attr second[4];
    ASSERT_EQ(genl_attr_nested(&top[2], second, 4), 0);
    EXPECT_STREQ(genl_attr_string(&second[1]), "lo");
    genl_attr third[5];
    ASSERT_EQ(genl_attr_nested(&second[3], third, 5), 0);
    uint64_t value = 0;
    EXPECT_EQ(genl_attr_u64(&third[3], &value), 0);
    EXPECT_EQ(value, 0x0102030405060708u);
}

TEST(AttrBuilder, NestsToAnyDepth)
{
    // An exact fit: 20 bytes of headers, 4 for each of the 1000 nests and 8 for the u32 in the
    // innermost. One byte too many at any level would make the builder fail.
    static uint8_t buf[20 + 4 * 1000 + 8];
    genl_builder b;
    ASSERT_EQ(genl_builder_init(&b, buf, sizeof buf), 0);
    int handles[1000];
    for (int &h : handles) {
        h = genl_builder_nest_begin(&b, 1);
    }
    EXPECT_EQ(genl_builder_put_u32(&b, 2, 42), 0);
    // Nests close in the reverse of the order they were opened; any other order fails the builder.
    for (int i = 999; i >= 0; --i) {
        EXPECT_EQ(genl_builder_nest_end(&b, handles[i]), 0) << i;
    }
    ASSERT_EQ(b.error, 0);
    ASSERT_EQ(genl::finish_request(&b, 0x30, 2, 1, NLM_F_REQUEST), sizeof buf);
    genl_attr area;
    ASSERT_EQ(genl_message_attrs(buf, sizeof buf, &area), 0);
    for (int depth = 0; depth < 1000; ++depth) {
        genl_attr table[3];
        ASSERT_EQ(genl_attr_nested(&area, table, 3), 0) << depth;
        // The nest at this depth holds the headers of the nests still inside it and the u32: 4 *
        // 999 + 8 = 4004 bytes at depth 0, and 8 at depth 999.
        ASSERT_EQ(table[1].len, 4 * (999 - depth) + 8) << depth;
        // Steps into the nest. table ends with this iteration, but the entry copied from it points
        // into buf, which stays.
        area = table[1];
    }
    genl_attr table[3];
    ASSERT_EQ(genl_attr_nested(&area, table, 3), 0);
    uint32_t value = 0;
    EXPECT_EQ(genl_attr_u32(&table[2], &value), 0);
    EXPECT_EQ(value, 42u);
}

TEST(AttrBuilder, BoundedByTheBufferAndStickyOnFailure)
{
    alignas(4) uint8_t buf[64];
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    genl_builder b;
    // Exact fit, and one byte short: 20 + 12 bytes for a 5-byte payload.
    for (const size_t size : {size_t{32}, size_t{31}}) {
        SCOPED_TRACE(size);
        std::memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(genl_builder_init(&b, buf, size), 0);
        errno = EDOM;
        // The attribute is 4 + 5 = 9 bytes, padded to 12. With 31 bytes only the padding would not
        // fit, and the put must still fail.
        EXPECT_EQ(genl_builder_put(&b, 1, payload, 5), size == 32 ? 0 : -1);
        EXPECT_EQ(errno, size == 32 ? EDOM : EMSGSIZE);
        EXPECT_EQ(b.len, size == 32 ? 32u : 20u);
        // buf[20] is the low byte of nla_len, which counts the 9 bytes without their padding.
        EXPECT_EQ(buf[20], size == 32 ? 9 : 0xEE) << "a failed put writes nothing";
    }
    // Sticky: a put that would fit fails as the first failure did, and so
    // does everything after it; the request is never finished.
    EXPECT_EQ(genl_builder_put(&b, 1, nullptr, 0), -1);
    EXPECT_EQ(genl_builder_nest_begin(&b, 1), -1);
    // Passing on the -1 of a failed nest_begin is allowed: the first error, EMSGSIZE, is reported
    // again and not EINVAL. Callers can therefore build a whole request and check once at the end.
    EXPECT_EQ(genl_builder_nest_end(&b, -1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(b.error, EMSGSIZE);
    EXPECT_EQ(b.len, 20u);
    EXPECT_EQ(genl::finish_request(&b, 0x30, 2, 1, NLM_F_REQUEST), 0u);
    EXPECT_EQ(buf[0], 0xEE);

    // A nest's header in 3 bytes left, and in 4.
    for (const size_t size : {size_t{23}, size_t{24}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(genl_builder_init(&b, buf, size), 0);
        // The first nest's handle is 20, the offset of its header in the buffer, right after the
        // message headers.
        EXPECT_EQ(genl_builder_nest_begin(&b, 1), size == 24 ? 20 : -1);
        EXPECT_EQ(b.error, size == 24 ? 0 : EMSGSIZE);
    }
    // The headers themselves.
    EXPECT_EQ(genl_builder_init(&b, buf, 19), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // A failed init still leaves a builder that can be called and that refuses every put; the
    // successful init below puts it back in use.
    EXPECT_EQ(genl_builder_put(&b, 1, nullptr, 0), -1);
    EXPECT_EQ(genl_builder_init(&b, buf, 20), 0);
    EXPECT_EQ(genl::finish_request(&b, 0x30, 2, 1, NLM_F_REQUEST), 20u);
    EXPECT_EQ(genl_builder_init(&b, nullptr, 20), -1);
    EXPECT_EQ(errno, EINVAL);

    // Misuse fails the builder too: data NULL with a length, a nest closed
    // out of order, a request finished with a nest open.
    const struct {
        const char *name;
        int (*misuse)(genl_builder *);
        int error;
    } misuses[] = {
        {"no data", [](genl_builder *m) { return genl_builder_put(m, 1, nullptr, 4); }, EINVAL},
        {"no text", [](genl_builder *m) { return genl_builder_put_string(m, 1, nullptr); }, EINVAL},
        {"the outer nest first",
         [](genl_builder *m) {
             const int outer = genl_builder_nest_begin(m, 1);
             genl_builder_nest_begin(m, 2);
             return genl_builder_nest_end(m, outer);
         },
         EINVAL},
        {"no nest open", [](genl_builder *m) { return genl_builder_nest_end(m, 20); }, EINVAL},
        {"a handle never given",
         [](genl_builder *m) {
             return genl_builder_nest_end(m, genl_builder_nest_begin(m, 1) + 4);
         },
         EINVAL},
        {"finished with a nest open",
         [](genl_builder *m) {
             genl_builder_nest_begin(m, 1);
             // finish_request reports failure as a length of 0; it is turned into -1 to suit the
             // table's common check.
             return genl::finish_request(m, 0x30, 2, 1, NLM_F_REQUEST) == 0 ? -1 : 0;
         },
         EINVAL},
    };
    for (const auto &m : misuses) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(genl_builder_init(&b, buf, sizeof buf), 0);
        errno = EDOM;
        EXPECT_EQ(m.misuse(&b), -1);
        EXPECT_EQ(errno, m.error);
        EXPECT_EQ(b.error, m.error);
        EXPECT_EQ(genl_builder_put_u8(&b, 1, 1), -1) << "sticky";
    }
}

// nla_len's 16 bits bound a payload and a nest, whatever the buffer holds.
TEST(AttrBuilder, AttributeAndNestLengthLimits)
{
    static uint8_t payload[65535];
    // Room for two attributes of the largest size, so a failure in this test comes from the 16-bit
    // length and not from the end of the buffer.
    static uint8_t buf[140000];
    genl_builder b;
    // nla_len includes the 4-byte header: 65531 + 4 = 65535 just fits, and one byte more does not.
    for (const size_t len : {size_t{65531}, size_t{65532}}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(genl_builder_init(&b, buf, sizeof buf), 0);
        EXPECT_EQ(genl_builder_put(&b, 1, payload, len), len == 65531 ? 0 : -1);
        EXPECT_EQ(b.error, len == 65531 ? 0 : EMSGSIZE);
    }
    // A nest of 4 + 65528 + 4 bytes is 65536: one byte over; 65532 fits.
    for (const size_t len : {size_t{65524}, size_t{65528}}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(genl_builder_init(&b, buf, sizeof buf), 0);
        const int nest = genl_builder_nest_begin(&b, 1);
        ASSERT_EQ(genl_builder_put(&b, 2, payload, len), 0);
        // The inner put fits by itself in both rounds. The nest's length is known only when it is
        // closed, so that is where the excess is reported.
        EXPECT_EQ(genl_builder_nest_end(&b, nest), len == 65524 ? 0 : -1);
        EXPECT_EQ(b.error, len == 65524 ? 0 : EMSGSIZE);
        if (len == 65524) {
            EXPECT_EQ(get_le16(buf + 20), 65532);
        }
    }
    // An inner nest begun farther than the outer one's length can reach.
    ASSERT_EQ(genl_builder_init(&b, buf, sizeof buf), 0);
    // The outer nest starts at 20 and the put takes 65535 bytes, padded to 65536. The inner nest
    // would start at 20 + 4 + 65536 = 65560, which is 65540 past the outer one and more than 16
    // bits can express.
    genl_builder_nest_begin(&b, 1);
    ASSERT_EQ(genl_builder_put(&b, 2, payload, 65531), 0);
    EXPECT_EQ(genl_builder_nest_begin(&b, 3), -1);
    EXPECT_EQ(b.error, EMSGSIZE);
}

// ethtool's strict checking takes the builder's nest, and its reply reads
// by type and in order three nests down: the loopback device (index 1 in
// every namespace) and, among its active features' repeated bit entries,
// "loopback".
TEST(AttrBuilder, EthtoolTakesANestedHeaderAndAnswersInNests)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    // 0 stands for a family that was not found, and the test is then skipped.
    uint16_t ethtool = 0;
    for (const kernel_family &family : kernel_families()) {
        ethtool = family.name == "ethtool" ? family.id : ethtool;
    }
    SKIP_UNLESS_ABLE(ethtool == 0 ? "no ethtool family in this kernel" : "");
    alignas(4) uint8_t buf[64];
    genl_builder b;
    genl_builder_init(&b, buf, sizeof buf);
    // Results are not checked one by one: the builder remembers its first failure, and
    // finish_request would then return 0 and fail the length check. The expected 32 is 20 for the
    // headers, 4 for the nest and 8 for the padded name.
    const int header = genl_builder_nest_begin(&b, ETHTOOL_A_FEATURES_HEADER);
    genl_builder_put_string(&b, ETHTOOL_A_HEADER_DEV_NAME, "lo");
    genl_builder_nest_end(&b, header);
    const uint32_t len =
        genl::finish_request(&b, ethtool, ETHTOOL_MSG_FEATURES_GET, 1, NLM_F_REQUEST);
    ASSERT_EQ(len, 32u);
    const controller_answer answer = controller_exchange(bytes(buf, buf + len));
    ASSERT_TRUE(answer.sent);
    ASSERT_EQ(answer.replies.size(), 1u);
    const bytes &reply = answer.replies.front();
    // Bytes 4 and 5 are nlmsg_type, the family's id in a real answer. In an error message the
    // negative errno stands at byte 16, where an answer has its command.
    ASSERT_EQ(get_le16(reply.data() + 4), ethtool)
        << "an error: " << -static_cast<int32_t>(get_le32(reply.data() + 16));
    EXPECT_EQ(reply[16], ETHTOOL_MSG_FEATURES_GET_REPLY);

    genl_attr area;
    ASSERT_EQ(genl_message_attrs(reply.data(), reply.size(), &area), 0);
    genl_attr top[ETHTOOL_A_FEATURES_MAX + 1];
    ASSERT_EQ(genl_attr_nested(&area, top, ETHTOOL_A_FEATURES_MAX + 1), 0);
    genl_attr dev[ETHTOOL_A_HEADER_MAX + 1];
    ASSERT_EQ(genl_attr_nested(&top[ETHTOOL_A_FEATURES_HEADER], dev, ETHTOOL_A_HEADER_MAX + 1), 0);
    uint32_t index = 0;
    EXPECT_EQ(genl_attr_u32(&dev[ETHTOOL_A_HEADER_DEV_INDEX], &index), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_STREQ(genl_attr_string(&dev[ETHTOOL_A_HEADER_DEV_NAME]), "lo");

    genl_attr bitset[ETHTOOL_A_BITSET_MAX + 1];
    ASSERT_EQ(genl_attr_nested(&top[ETHTOOL_A_FEATURES_ACTIVE], bitset, ETHTOOL_A_BITSET_MAX + 1),
              0);
    genl_attr_cursor cursor;
    // A cursor and not a table, because the entries share one type and a table would keep only the
    // last. If the nest were absent the walk would be empty and the count below would fail.
    genl_attr_cursor_init(&cursor, &bitset[ETHTOOL_A_BITSET_BITS]);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    std::vector<std::string> names;
    while (genl_attr_next(&cursor, &entry) == 1) {
        EXPECT_EQ(entry.type, ETHTOOL_A_BITSET_BITS_BIT);
        genl_attr bit[ETHTOOL_A_BITSET_BIT_MAX + 1];
        ASSERT_EQ(genl_attr_nested(&entry.payload, bit, ETHTOOL_A_BITSET_BIT_MAX + 1), 0);
        // Null when the entry has no usable name; std::string must not be built from that, so a
        // placeholder is stored.
        const char *name = genl_attr_string(&bit[ETHTOOL_A_BITSET_BIT_NAME]);
        names.emplace_back(name != nullptr ? name : "?");
    }
    // The loop stops at 0 and at -1 alike. Asking once more repeats the final answer and tells a
    // complete walk from one cut short by a malformed entry.
    EXPECT_EQ(genl_attr_next(&cursor, &entry), 0);
    EXPECT_GT(names.size(), 1u) << "repeated entries of one type";
    EXPECT_NE(std::find(names.begin(), names.end(), "loopback"), names.end());
}

TEST(AttrBuilder, UsableFromC)
{
    size_t c_layout[6] = {};
    c_attrs_layout(c_layout);
    // The same six values as the C++ compiler sees them. A difference would mean that C and C++
    // callers disagree about where the fields of a shared record lie.
    const size_t cxx_layout[6] = {
        sizeof(genl_attr_cursor), sizeof(genl_attr_entry),       offsetof(genl_attr_entry, payload),
        sizeof(genl_builder),     offsetof(genl_builder, error), offsetof(genl_builder, reserved)};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(c_layout[i], cxx_layout[i]) << "field " << i;
    }

    alignas(4) uint8_t buf[128];
    uint32_t sum = 0;
    EXPECT_EQ(c_build_and_walk(buf, sizeof buf, &sum), 3) << "three entries in the nest";
    EXPECT_EQ(sum, 1u + 2u + 3u);
    EXPECT_EQ(c_build_and_walk(buf, 40, &sum), -1) << "a request that does not fit";
}

} // namespace
