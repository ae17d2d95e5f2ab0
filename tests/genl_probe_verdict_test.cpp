// The reason-giving checks behind beeperkit-genl, on plain bytes: why the
// probe takes or refuses a controller reply, a driver's message and a number,
// what it reads of a family, and its words for the controller's errors and
// for each failed step of an open.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "genl/internal/genl_message.h"
#include "toolkit/netlink_bytes.h"
#include "tool/genl_probe.h"

namespace {

using genl::message_verdict;
using genl::reply_verdict;

// Gives the bytes of a single group entry, not of the attribute around it. Callers wrap it in
// CTRL_ATTR_MCAST_GROUPS themselves or leave that to family_reply_bytes.
bytes groups_of(uint32_t id, const std::string &name)
{
    return group_entry(id, name);
}

// A reply of the kernel's layout with `attrs` in place of its attributes.
bytes reply_with(const bytes &attrs)
{
    return message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attrs);
}

// Five attributes of 8 bytes each, 40 in all: the 2-byte id is padded to 4, so its attribute is as
// long as the others. The cases below cut by these offsets: 16 bytes keep the first two, 24 keep
// three, and size() - 8 drops the fifth. A change of any payload's length moves those cuts.
const bytes five_plain =
    concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("drv")), attr(CTRL_ATTR_FAMILY_ID, le16(0x30)),
            attr(3, le32(1)), attr(4, le32(0)), attr(5, le32(7))});

// Positions count attributes from 0, and -1 stands where the verdict points at no attribute. An
// accepted reply has the position of its groups, which is 5 when they follow the five plain
// attributes.
struct reply_case {
    const char *name;
    bytes data;
    reply_verdict verdict;
    int position;
    const char *text; // the words of the verdict, or nullptr when accepted
};

TEST(ProbeReplyVerdicts, EachRefusalOfTheReaderHasItsReason)
{
    // Everything in this reply is in order, so the cases made from it by head() are refused for
    // their missing bytes alone.
    const bytes good = family_reply_bytes("drv", 0x30, groups_of(9, "events"));
    // Longer than the library reads: whole groups, and more after them.
    const bytes long_reply =
        reply_with(concat({five_plain, attr(CTRL_ATTR_MCAST_GROUPS, groups_of(9, "events")),
                           attr(8, bytes(GENL_REPLY_MAX))}));
    // The error travels as a negative number, so ENOENT becomes 0xfffffffe in the 32-bit field.
    // The 16 zero bytes after it take the place of the echoed request header. The number in the
    // expected words is the ENOENT handed to describe_reply_refusal below.
    const bytes error =
        message(NLMSG_ERROR, 0, concat({le32(static_cast<uint32_t>(-ENOENT)), bytes(16)}));
    // Each case breaks one thing and keeps what is checked before it intact. The third argument of
    // attr() overrides the length the attribute declares; 2 or 3 is less than the attribute's own
    // 4-byte header. At "bad length at 2" only four attributes are there, yet the bad length is
    // reported, not the low count. The 16-letter name has its NUL as byte 17, so none is found
    // within 16 bytes; 15 letters would still fit.
    const std::vector<reply_case> cases = {
        {"accepted", good, reply_verdict::accepted, 5, nullptr},
        {"groups at 6", family_reply_bytes("drv", 0x30, groups_of(9, "events"), true),
         reply_verdict::accepted, 6, nullptr},
        {"15 bytes", head(good, 15), reply_verdict::not_a_message, -1,
         "malformed: not a whole netlink message"},
        {"longer than is read", long_reply, reply_verdict::cut, -1, nullptr},
        {"cut", head(good, good.size() - 4), reply_verdict::cut, -1, "malformed: cut short"},
        {"error", error, reply_verdict::error_message, -1,
         "no family of that name is registered (the controller answered error 2, "},
        {"headers only", reply_with({}), reply_verdict::no_attributes, -1,
         "malformed: no attributes"},
        {"other command", message(GENL_ID_CTRL, CTRL_CMD_DELFAMILY, five_plain),
         reply_verdict::other_command, -1, "not a family reply: command 2"},
        {"four attributes", reply_with(head(five_plain, five_plain.size() - 8)),
         reply_verdict::too_few_attributes, -1, "malformed: fewer than 5 attributes"},
        {"bad length at 2",
         reply_with(concat({head(five_plain, 16), attr(3, le32(1), 2), attr(4, le32(0))})),
         reply_verdict::malformed_attribute, 2, "malformed: attribute 2 has a bad length"},
        {"bad length at 6", reply_with(concat({five_plain, attr(6, le32(1)), attr(7, le32(1), 3)})),
         reply_verdict::malformed_attribute, 6, "malformed: attribute 6 has a bad length"},
        {"short family id",
         reply_with(
             concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("drv")), attr(CTRL_ATTR_FAMILY_ID, {0x30}),
                     bytes(five_plain.begin() + 16, five_plain.end())})),
         reply_verdict::short_family_id, 1, "malformed: the family id is shorter than 2 bytes"},
        {"groups at 3 only",
         reply_with(
             concat({head(five_plain, 24), attr(CTRL_ATTR_MCAST_GROUPS, groups_of(9, "events")),
                     bytes(five_plain.begin() + 24, five_plain.end()), attr(6, le32(0))})),
         reply_verdict::groups_not_searched, 3,
         "the groups come at position 3, and the reply is searched for them from position 5 on"},
        {"no groups", reply_with(concat({five_plain, attr(6, le32(0)), attr(8, le32(0))})),
         reply_verdict::no_groups, -1, "no multicast group"},
        {"name before id",
         reply_with(concat(
             {five_plain, attr(CTRL_ATTR_MCAST_GROUPS,
                               attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events")),
                                               attr(CTRL_ATTR_MCAST_GRP_ID, le32(9))})))})),
         reply_verdict::no_group_id, 5,
         "malformed: the first group entry does not start with its id"},
        {"id without name",
         reply_with(concat({five_plain, attr(CTRL_ATTR_MCAST_GROUPS,
                                             attr(1, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(9)),
                                                             attr(3, text_z("events"))})))})),
         reply_verdict::no_group_name, 5,
         "malformed: the group id is not followed by the group name"},
        {"16-character name", family_reply_bytes("drv", 0x30, groups_of(9, std::string(16, 'g'))),
         reply_verdict::group_name_unterminated, 5,
         "malformed: the first group's name does not end within 16 bytes"},
    };
    // view_reply makes the verdict, and read_family_reply then gets the bytes and the length that
    // the view holds, not the case's own data. Both therefore judge the same input, and a
    // difference between them shows as a failure here.
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.name);
        probe::reply_view view;
        probe::view_reply(c.data.data(), c.data.size(), &view);
        EXPECT_EQ(view.check.verdict, c.verdict);
        EXPECT_EQ(view.check.position, c.position);
        // The wrapper keeps its result: accepted exactly when the check accepts.
        genl::family_reply out;
        EXPECT_EQ(genl::read_family_reply(view.bytes, view.received, &out),
                  c.verdict == reply_verdict::accepted);
        char text[160];
        // The text is made for accepted replies too, but compared only where the case has words.
        // ENOENT is passed for every case, though only the error message's words name it.
        probe::describe_reply_refusal(view, ENOENT, text, sizeof text);
        // The overlong reply has no words in the table although it is refused, because its text
        // contains a length computed at run time. It is checked after the loop.
        if (c.text != nullptr) {
            // Only the start is compared, since the controller's error ends in the system's own
            // text for the number, which is not the same everywhere.
            EXPECT_EQ(std::string(text).rfind(c.text, 0), 0u) << text;
        }
    }
    // The last attribute alone has a payload of GENL_REPLY_MAX bytes, so with the headers and the
    // groups before it the reply must exceed the limit. The words have to name the full length
    // that arrived, not the 8192 bytes that were kept, so the view must still know it after the
    // cut.
    probe::reply_view view;
    probe::view_reply(long_reply.data(), long_reply.size(), &view);
    char text[160];
    probe::describe_reply_refusal(view, 0, text, sizeof text);
    EXPECT_EQ(std::string(text), "the reply is " + std::to_string(long_reply.size()) +
                                     " bytes, above the 8192 that are read");
}

// attr_count is how many attributes the caller asks for, and count is what the check reports back:
// the number found when the message is accepted or has the wrong number, the position from 0 when
// an attribute is malformed, and 0 for the refusals that come before the attributes are walked.
struct message_case {
    const char *name;
    bytes data;
    int32_t attr_count;
    message_verdict verdict;
    int32_t count;
    const char *text;
};

TEST(ProbeMessageVerdicts, EachRefusalOfTheReceiverHasItsReason)
{
    // Each attribute takes 8 bytes: 4 of header and 4 of payload, the 3 bytes of "ab" with its NUL
    // being padded. With 20 bytes of headers the good message is 36 bytes long, the nlmsg_len that
    // one of the texts below names.
    const bytes two = concat({attr(1, le32(16)), attr(2, text_z("ab"))});
    const bytes good = message(0x30, 2, two);
    // The attributes take 256 and 24 bytes, so the datagram is 20 + 280 = 300 bytes. The first one
    // ends at byte 276, exactly where the record is full. What fits is thus a row of whole
    // attributes, and the cut can't be noticed from a broken attribute, only from the lengths.
    const bytes big = message(0x30, 2, concat({attr(1, bytes(252)), attr(2, bytes(20))}));
    // The fourth argument of message() overrides nlmsg_len. With 16 it agrees with the 16 bytes
    // that arrive, so the missing command is the only reason left to refuse; with 12 all 36 bytes
    // arrive and the declared length itself is wrong. In "three for two" the third attribute has
    // no payload and still counts. Family ids are printed in decimal: 0x31 is 49 and 0x30 is 48.
    const std::vector<message_case> cases = {
        {"accepted", good, 2, message_verdict::accepted, 2, "accepted"},
        {"no attributes", message(0x30, 2, {}), 0, message_verdict::accepted, 0, "accepted"},
        {"15 bytes", head(good, 15), 2, message_verdict::cut_short, 0,
         "cut short: 15 bytes, less than a netlink header"},
        {"16 bytes, no command", head(message(0x30, 2, {}, 16), 16), 0, message_verdict::cut_short,
         0, "cut short: 16 bytes, no command"},
        {"nlmsg_len past the datagram", head(good, good.size() - 1), 2, message_verdict::cut_short,
         0, "cut short: nlmsg_len 36, 35 bytes arrived"},
        {"datagram past the record", big, 2, message_verdict::cut_short, 0,
         "cut short: the datagram is 300 bytes and the record holds 276"},
        {"nlmsg_len 12", message(0x30, 2, two, 12), 2, message_verdict::bad_length, 0,
         "malformed: nlmsg_len 12 is below 16"},
        {"another family", message(0x31, 2, two), 2, message_verdict::other_family, 0,
         "another family (49, not 48)"},
        {"another command", message(0x30, 3, two), 2, message_verdict::other_command, 0,
         "another command (3, not 2)"},
        {"malformed at 1", message(0x30, 2, concat({attr(1, le32(16)), attr(2, {}, 3)})), 2,
         message_verdict::malformed_attribute, 1, "a malformed attribute at position 1"},
        {"three for two", message(0x30, 2, concat({two, attr(3, {})})), 2,
         message_verdict::attribute_count, 3, "3 attributes where 2 were asked"},
        {"two for four", good, 4, message_verdict::attribute_count, 2,
         "2 attributes where 4 were asked"},
    };
    for (const message_case &c : cases) {
        SCOPED_TRACE(c.name);
        genl_msg msg;
        const ssize_t received = load(&msg, c.data);
        // Room for MAX_ATTRS whatever the case asks for, as the message may hold more attributes
        // than were asked: one case has three for two.
        genl::attr_ref spans[genl::MAX_ATTRS];
        const genl::message_check check =
            genl::check_driver_message(msg, received, 0x30, 2, c.attr_count, spans);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.count, c.count);
        // The yes-or-no form is run on the same record and must agree with the detailed check, so
        // that the reason shown for a message is never at odds with whether it was taken.
        EXPECT_EQ(genl::accept_driver_message(msg, received, 0x30, 2, c.attr_count, spans),
                  c.verdict == message_verdict::accepted);
        char text[160];
        // Takes the datagram's full size beside the length that load returned. The words for a
        // datagram that doesn't fit need both sides, 300 bytes sent and 276 held.
        probe::describe_message_refusal(check, msg, static_cast<ssize_t>(c.data.size()), received,
                                        0x30, 2, c.attr_count, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST(ProbePayloadNumbers, OnlyTheWidthsOfANumber)
{
    struct signed_case {
        uint64_t value;
        size_t width;
        int64_t reading;
    };
    // The values sit on both sides of each width's sign bit. 0x7f in one byte stays 127, while
    // 0x80 is 128 - 256 = -128; 0xfffffffe in four bytes is -2. The width decides, not the value:
    // 0x10 in eight bytes is simply 16.
    const std::vector<signed_case> signed_cases = {
        {0x7f, 1, 127},
        {0x80, 1, -128},
        {0xff, 1, -1},
        {0x7fff, 2, 32767},
        {0x8000, 2, -32768},
        {0xfffffffe, 4, -2},
        {0x7fffffff, 4, 2147483647},
        {0x8000000000000000, 8, INT64_MIN},
        {0x10, 8, 16},
    };
    for (const signed_case &c : signed_cases) {
        EXPECT_EQ(probe::signed_reading(c.value, c.width), c.reading) << c.value << "/" << c.width;
    }

    // The eight bytes all differ, so a wrong byte order or width gives a wrong number. The first
    // byte is the lowest: two bytes read as 0x2010, four as 0x40302010.
    const uint8_t payload[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    const std::map<size_t, uint64_t> numbers = {
        {1, 0x10}, {2, 0x2010}, {4, 0x40302010}, {8, 0x8070605040302010}};
    // Runs through the lengths between the valid widths as well: 0, 3, 5, 6 and 7 are not in the
    // map and must be refused rather than read as a shorter or padded number.
    for (size_t len = 0; len <= 8; ++len) {
        // 7 is none of the expected numbers, so a call that returns true without storing a value
        // is caught. What the value holds after a refusal is not checked.
        uint64_t value = 7;
        const auto expected = numbers.find(len);
        EXPECT_EQ(probe::payload_number(payload, len, &value), expected != numbers.end()) << len;
        if (expected != numbers.end()) {
            EXPECT_EQ(value, expected->second) << len;
        }
    }
}

// A multicast-group nest of entries 1, 2, ... with these ids and names.
bytes group_nest(const std::vector<std::pair<uint32_t, std::string>> &groups)
{
    bytes nest;
    uint16_t entry = 1;
    for (const auto &[id, name] : groups) {
        // Each entry is an attribute whose type is its running number and whose payload is again
        // two attributes, the id and then the name. Entry numbers start from 1 in every nest.
        nest =
            concat({nest, attr(entry++, concat({attr(CTRL_ATTR_MCAST_GRP_ID, le32(id)),
                                                attr(CTRL_ATTR_MCAST_GRP_NAME, text_z(name))}))});
    }
    return nest;
}

// The groups as read: "name (id)" each, "?" for what is missing.
std::string groups_read(const probe::family_info &family)
{
    std::string text;
    // group_count counts the groups in the message and can exceed the array, as with 33 groups of
    // which 32 are listed. Both bounds are needed, or the loop would read past the last element.
    for (uint32_t i = 0; i < family.group_count && i < probe::MAX_LISTED_GROUPS; ++i) {
        const probe::group_info &group = family.groups[i];
        // The "?" for a missing id is put in here, going by has_id. The one for a missing name
        // must already be in the name that the reader stored.
        text += (i == 0 ? "" : ", ") + std::string(group.name) + " (" +
                (group.has_id ? std::to_string(group.id) : "?") + ")";
    }
    return text;
}

// The probe's own reading of a controller message, by type over the whole
// message: what it finds, and where it stops, on plain bytes.
TEST(ProbeFamilyReader, ReadsWhatTheMessageHoldsAndNothingElse)
{
    const bytes name = attr(CTRL_ATTR_FAMILY_NAME, text_z("drv"));
    const bytes id = attr(CTRL_ATTR_FAMILY_ID, le16(0x30));
    const bytes groups = attr(CTRL_ATTR_MCAST_GROUPS, group_nest({{9, "events"}, {12, "more"}}));
    // One list serves both sides of the listing limit. The nest of 33 has to be built before
    // pop_back takes the last group away for the nest of 32.
    std::vector<std::pair<uint32_t, std::string>> many;
    for (uint32_t i = 1; i <= 33; ++i) {
        many.emplace_back(i, "g" + std::to_string(i));
    }
    const bytes thirty_three = attr(CTRL_ATTR_MCAST_GROUPS, group_nest(many));
    many.pop_back();
    const bytes thirty_two = attr(CTRL_ATTR_MCAST_GROUPS, group_nest(many));
    // Expected for both nests: with 33 groups the count rises to 33, but the list still ends at
    // "g32 (32)".
    std::string listed_32;
    for (uint32_t i = 1; i <= 32; ++i) {
        listed_32 +=
            (i == 1 ? "" : ", ") + ("g" + std::to_string(i)) + " (" + std::to_string(i) + ")";
    }
    // An attribute whose payload ends the message without its padding.
    const bytes unpadded_attrs = concat({id, groups, attr(CTRL_ATTR_FAMILY_NAME, text_z("dr"))});
    // "dr" and its NUL are 3 bytes and get 1 byte of padding, which the - 1 takes off again. The
    // same length goes into nlmsg_len and into the cut, so the message is whole by its own
    // account. Rounding the last attribute up to 4 would end one byte past it, and the reader must
    // neither reject the name for that nor step on.
    const uint32_t unpadded_len = static_cast<uint32_t>(20 + unpadded_attrs.size() - 1);
    const bytes unpadded =
        head(message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, unpadded_attrs, unpadded_len), unpadded_len);
    struct reader_case {
        const char *name;
        bytes data;
        bool read;
        std::string family;
        int32_t id;
        uint32_t group_count;
        std::string groups;
    };
    // A broken attribute ends the walk but not the reading: the result stays true and what came
    // before is kept, which is why the id stands first in those cases. False is for a message that
    // can't be walked at all: another command, 19 bytes where the headers need 20, or 24 bytes of
    // a message that declares 36. An id of one byte counts as absent and gives -1, and "drvx"
    // without a NUL gives "?".
    const std::vector<reader_case> cases = {
        {"whole", reply_with(concat({name, id, groups})), true, "drv", 0x30, 2,
         "events (9), more (12)"},
        {"unterminated name",
         reply_with(concat({attr(CTRL_ATTR_FAMILY_NAME, {'d', 'r', 'v', 'x'}), id})), true, "?",
         0x30, 0, ""},
        {"empty name and id",
         reply_with(concat({attr(CTRL_ATTR_FAMILY_NAME, {}), attr(CTRL_ATTR_FAMILY_ID, {})})), true,
         "?", -1, 0, ""},
        {"one byte of id", reply_with(concat({name, attr(CTRL_ATTR_FAMILY_ID, {0x30})})), true,
         "drv", -1, 0, ""},
        {"no family id", reply_with(concat({name, groups})), true, "drv", -1, 2,
         "events (9), more (12)"},
        {"a group without an id",
         reply_with(concat({name, id,
                            attr(CTRL_ATTR_MCAST_GROUPS,
                                 attr(1, attr(CTRL_ATTR_MCAST_GRP_NAME, text_z("events"))))})),
         true, "drv", 0x30, 1, "events (?)"},
        {"a group without a name",
         reply_with(concat(
             {name, id,
              attr(CTRL_ATTR_MCAST_GROUPS, attr(1, attr(CTRL_ATTR_MCAST_GRP_ID, le32(9))))})),
         true, "drv", 0x30, 1, "? (9)"},
        // Past the message's end: the walk stops, the name after it is not read.
        {"overlong attribute",
         reply_with(concat({id, attr(CTRL_ATTR_VERSION, le32(1), 200), name})), true, "?", 0x30, 0,
         ""},
        {"overlong name", reply_with(concat({id, attr(CTRL_ATTR_FAMILY_NAME, text_z("drv"), 200)})),
         true, "?", 0x30, 0, ""},
        {"attribute shorter than its header",
         reply_with(concat({id, attr(CTRL_ATTR_VERSION, le32(1), 3), name})), true, "?", 0x30, 0,
         ""},
        {"unpadded last attribute", unpadded, true, "dr", 0x30, 2, "events (9), more (12)"},
        {"padded to the next one",
         reply_with(concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("dr")), id})), true, "dr", 0x30, 0,
         ""},
        {"two group nests: the first",
         reply_with(concat(
             {name, id, groups, attr(CTRL_ATTR_MCAST_GROUPS, group_nest({{20, "second"}}))})),
         true, "drv", 0x30, 2, "events (9), more (12)"},
        {"32 groups", reply_with(concat({name, id, thirty_two})), true, "drv", 0x30, 32, listed_32},
        {"33 groups, 32 listed", reply_with(concat({name, id, thirty_three})), true, "drv", 0x30,
         33, listed_32},
        {"another command", message(GENL_ID_CTRL, CTRL_CMD_DELFAMILY, concat({name, id})), false,
         "?", -1, 0, ""},
        {"headers only, cut", head(reply_with({}), 19), false, "?", -1, 0, ""},
        {"nlmsg_len past the bytes", head(reply_with(concat({name, id})), 24), false, "?", -1, 0,
         ""},
    };
    for (const reader_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Plausible bytes after the message, which the reader must not take.
        bytes data = concat({c.data, attr(CTRL_ATTR_FAMILY_NAME, text_z("after"))});
        const size_t len = c.data.size();
        probe::family_info family;
        // Fills the record with junk so that a field the reader leaves alone is noticed. The
        // defaults "?", -1 and 0 are expected after a false result too, so the reader must set
        // them before it can give up.
        std::memset(&family, 0x5a, sizeof family);
        // Only len bytes are offered although data goes on with a well-formed name attribute. If
        // "after" turned up as the family's name, the reader would have gone past the length it
        // was given.
        EXPECT_EQ(probe::read_family_info(data.data(), len, &family), c.read);
        EXPECT_EQ(std::string(family.name), c.family);
        EXPECT_EQ(family.id, c.id);
        EXPECT_EQ(family.group_count, c.group_count);
        EXPECT_EQ(groups_read(family), c.groups);
    }
}

// The controller's error message is read whole whatever its size, and its
// error worded for the name that was asked for.
TEST(ProbeControllerErrors, TheErrorOfAnyLengthInWordsForTheNameAsked)
{
    // A netlink header, then the error and the request it answers.
    const auto error_message = [](int error, size_t echoed) {
        // These messages have no command header: the error follows the 16-byte netlink header
        // directly, at bytes 16 to 19, and the echoed bytes come after it.
        const bytes body = concat({le32(static_cast<uint32_t>(-error)), bytes(echoed, 0x5a)});
        return concat({le32(static_cast<uint32_t>(16 + body.size())), le16(NLMSG_ERROR), le16(0),
                       le32(1), le32(0), body});
    };
    struct error_case {
        const char *name;
        bytes data;
        int error;
        size_t len = 0; // of the data, those that arrived; 0: all
    };
    // A positive result is the error with its sign turned back, 0 is an acknowledgement, and -1
    // means the message is no error message at all. With 18 bytes the type can be read but the
    // number, which ends at byte 20, can't; that gives 0 as well.
    const std::vector<error_case> cases = {
        {"ENOENT", error_message(ENOENT, 16), ENOENT},
        // The controller echoes the request: past the record's 276 bytes for a long name.
        {"EINVAL, 300 bytes", error_message(EINVAL, 276), EINVAL},
        {"an acknowledgement", error_message(0, 16), 0},
        {"no room for the error", error_message(ENOENT, 0), 0, 18},
        {"a family reply", family_reply_bytes("drv", 0x30, group_entry(9, "events")), -1},
        {"shorter than a header", head(error_message(ENOENT, 16), 15), -1},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe::controller_error(c.data.data(), c.len != 0 ? c.len : c.data.size()),
                  c.error);
    }

    struct words_case {
        int error;
        const char *asked;
        std::string text;
    };
    // 251 letters and the NUL make a payload of 252 bytes; with 4 bytes of attribute header and 20
    // of message headers that is 276, the size of the record. The table below keeps only a pointer
    // to these letters, so the string has to outlive it.
    const std::string longest(251, 'n');
    const std::string einval =
        std::string(" (the controller answered error 22, ") + std::strerror(EINVAL) + ")";
    // The name's length is blamed only when the error is EINVAL, a name was given and it is longer
    // than 15 characters. ENOENT has its own words, and other errors are given by number and
    // system text.
    const std::vector<words_case> words = {
        {ENOENT, "nosuch",
         std::string("no family of that name is registered (the controller answered error 2, ") +
             std::strerror(ENOENT) + ")"},
        {EINVAL, "sixteen-letters!",
         "a family name has at most 15 characters, this one has 16" + einval},
        {EINVAL, longest.c_str(),
         "a family name has at most 15 characters, this one has 251" + einval},
        // At 15 characters the name is not why.
        {EINVAL, "fifteen-letters",
         "the controller answered error 22 (" + std::string(std::strerror(EINVAL)) + ")"},
        {EINVAL, nullptr,
         "the controller answered error 22 (" + std::string(std::strerror(EINVAL)) + ")"},
        {EPERM, "nlctrl",
         "the controller answered error 1 (" + std::string(std::strerror(EPERM)) + ")"},
        {0, "nlctrl", "the controller answered with an acknowledgement, not a family"},
    };
    for (const words_case &c : words) {
        char text[200];
        probe::describe_controller_error(c.error, c.asked, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
    }
}

// Every failed step of an open in the library's words, which the probe's
// describe_open_error gives for a channel to a family's first group.
TEST(ProbeOpenWords, EachFailedStepInWords)
{
    // Copies the text at once, because a later strerror call may overwrite the buffer it returned.
    const auto error_text = [](int error) { return std::string(std::strerror(error)); };
    // A null group asks for the family's first group, and a null family is a name that was not
    // given.
    struct words_case {
        genl_open_error why;
        const char *family;
        const char *group;
        std::string text;
    };
    // The step picks the sentence, and within some steps the other fields decide. For a wrong
    // argument it is the error: EBUSY means an open channel, EINVAL a bad name. For a reply it is
    // the reason, and the error number matters only with GENL_REPLY_ERROR. The 16-letter name
    // appears twice, once refused before anything is sent and once by the controller, with
    // different words. The last case is one past GENL_STEP_JOIN and must still give a sentence.
    const std::vector<words_case> cases = {
        {{GENL_STEP_NONE, 0, GENL_REPLY_OK}, "beeper", nullptr, "nothing failed"},
        {{GENL_STEP_ARGUMENT, EBUSY, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "the channel is open already"},
        {{GENL_STEP_ARGUMENT, EINVAL, GENL_REPLY_OK}, nullptr, nullptr, "no family name was given"},
        {{GENL_STEP_ARGUMENT, EINVAL, GENL_REPLY_OK},
         "sixteen-letters!",
         nullptr,
         "a family name has 1 to 15 characters, this one has 16"},
        {{GENL_STEP_REPLY, EINVAL, GENL_REPLY_ERROR},
         "sixteen-letters!",
         nullptr,
         "a family name has at most 15 characters, this one has 16 (the controller answered "
         "error 22, " +
             error_text(EINVAL) + ")"},
        {{GENL_STEP_SOCKET, EMFILE, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "creating a generic netlink socket failed: " + error_text(EMFILE)},
        {{GENL_STEP_BIND, EADDRINUSE, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "binding a generic netlink socket failed: " + error_text(EADDRINUSE)},
        {{GENL_STEP_CTRL_GROUP, ENOMEM, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "joining the controller's notification group failed: " + error_text(ENOMEM)},
        {{GENL_STEP_SEND, ECONNREFUSED, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "sending the family request failed: " + error_text(ECONNREFUSED)},
        {{GENL_STEP_RECEIVE, ETIMEDOUT, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "receiving the controller's reply failed: " + error_text(ETIMEDOUT)},
        {{GENL_STEP_REPLY, 0, GENL_REPLY_CUT},
         "beeper",
         nullptr,
         "the controller's reply is refused: malformed: cut short"},
        {{GENL_STEP_REPLY, 0, GENL_REPLY_MALFORMED_GROUP},
         "beeper",
         nullptr,
         "the controller's reply is refused: malformed: a multicast group without its id or a "
         "terminated name"},
        {{GENL_STEP_REPLY, ENOENT, GENL_REPLY_ERROR},
         "beeper",
         nullptr,
         "no such family (the controller answered error 2, " + error_text(ENOENT) + ")"},
        {{GENL_STEP_REPLY, EPERM, GENL_REPLY_ERROR},
         "beeper",
         nullptr,
         "the controller answered error 1 (" + error_text(EPERM) + ")"},
        {{GENL_STEP_REPLY, 0, GENL_REPLY_ERROR},
         "beeper",
         nullptr,
         "the controller answered with an acknowledgement, not a family"},
        {{GENL_STEP_GROUP, ENOENT, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "the family has no multicast group"},
        {{GENL_STEP_GROUP, ENOENT, GENL_REPLY_OK},
         "beeper",
         "volume",
         "the family has no multicast group named volume"},
        {{GENL_STEP_JOIN, EPERM, GENL_REPLY_OK},
         "beeper",
         "volume",
         "joining the multicast group failed: " + error_text(EPERM)},
        {{static_cast<genl_open_step>(GENL_STEP_JOIN + 1), EIO, GENL_REPLY_OK},
         "beeper",
         nullptr,
         "unknown step failed: " + error_text(EIO)},
    };
    for (const words_case &c : cases) {
        SCOPED_TRACE(c.text);
        char text[200];
        std::memset(text, 'x', sizeof text);
        // EDOM is in none of the cases, so an errno set from the described error, or left behind
        // by making the text, would differ from it.
        errno = EDOM;
        // The result is the length without the terminator. The buffer was filled with 'x', so the
        // terminator has to come from the call.
        EXPECT_EQ(genl_open_error_text(&c.why, c.family, c.group, text, sizeof text),
                  static_cast<int>(c.text.size()));
        EXPECT_EQ(errno, EDOM) << "errno untouched";
        EXPECT_EQ(std::string(text), c.text);
        // describe_open_error has no parameter for a group, so it can only match the cases for the
        // first group. The case without a family name is left to the library's function alone.
        if (c.group == nullptr && c.family != nullptr) {
            char probe_text[200];
            probe::describe_open_error(c.why, c.family, probe_text, sizeof probe_text);
            EXPECT_EQ(std::string(probe_text), c.text) << "the probe's words are the library's";
        }
    }

    // As snprintf: the whole length, the text cut and terminated, nothing written for size 0.
    const genl_open_error gone{GENL_STEP_REPLY, ENOENT, GENL_REPLY_ERROR};
    // Holds 7 characters and the terminator, which cuts "no such family ..." right after "no
    // such".
    char small[8];
    std::memset(small, 'x', sizeof small);
    // A null buffer is fine with size 0, and the call still returns the length a caller would
    // need.
    const int whole = genl_open_error_text(&gone, "beeper", nullptr, nullptr, 0);
    // Makes sure the text really is too long for the small buffer; otherwise the next calls would
    // not test a cut.
    EXPECT_GT(whole, static_cast<int>(sizeof small));
    EXPECT_EQ(genl_open_error_text(&gone, "beeper", nullptr, small, sizeof small), whole);
    EXPECT_STREQ(small, "no such");
    // Size 1 leaves room for the terminator only, so the "no such" of the call before must turn
    // into an empty string.
    EXPECT_EQ(genl_open_error_text(&gone, "beeper", nullptr, small, 1), whole);
    EXPECT_STREQ(small, "");
    // Without an error record the text is "nothing failed", 14 characters, of which 7 fit.
    EXPECT_EQ(genl_open_error_text(nullptr, "beeper", nullptr, small, sizeof small), 14);
    EXPECT_STREQ(small, "nothing");
}

} // namespace
