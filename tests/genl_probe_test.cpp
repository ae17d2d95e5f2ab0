// beeperkit-genl and the reason-giving checks behind it: the verdicts on plain
// bytes, then the command against the running kernel's controller, held
// against what genl_open_channel really does, and against messages that a
// second socket of the test sends to its channel.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "genl/message.h"
#include "genl_bytes.h"
#include "genl_kernel.h"
#include "run_process.h"
#include "tool/genl_probe.h"

namespace {

using genl::message_verdict;
using genl::reply_verdict;

// ---- Verdicts on plain bytes -------------------------------------------------

bytes groups_of(uint32_t id, const std::string &name)
{
    // The payload of a groups attribute with one entry in it; callers wrap it in
    // attr(CTRL_ATTR_MCAST_GROUPS, ...) themselves.
    return group_entry(id, name);
}

// A reply of the kernel's layout with `attrs` in place of its attributes.
bytes reply_with(const bytes &attrs)
{
    return message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attrs);
}

// Five attributes of 8 bytes each, 40 in all: the name is 4 + 4 bytes, the id is 4 + 2 and padded
// to 8. The tests cut this array at fixed offsets: 16 is the end of the id, 24 the end of
// attribute 3, and size() - 8 drops the last one. A change to the length of the name or of any
// payload here moves those cuts into the middle of an attribute.
const bytes five_plain =
    concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("drv")), attr(CTRL_ATTR_FAMILY_ID, le16(0x30)),
            attr(3, le32(1)), attr(4, le32(0)), attr(5, le32(7))});

// One reply and what the check must say of it.
struct reply_case {
    const char *name;
    bytes data;
    reply_verdict verdict;
    // The zero-based place of the attribute that the verdict is about, or of the groups when the
    // reply is accepted; -1 when the verdict points at no attribute.
    int position;
    const char *text; // the words of the verdict, or nullptr when accepted
};

// Each case goes through view_reply, and the bytes kept in the view are then given to
// read_family_reply and to describe_reply_refusal, so the verdict, the yes or no of the library
// and the printed reason are all held against the same input.
TEST(ProbeReplyVerdicts, EachRefusalOfTheReaderHasItsReason)
{
    // The groups follow five other attributes here, at position 5, the first place where they are
    // looked for. The true passed in the second case moves them to 6.
    const bytes good = family_reply_bytes("drv", 0x30, groups_of(9, "events"));
    // Longer than the library reads: whole groups, and more after them.
    const bytes long_reply =
        reply_with(concat({five_plain, attr(CTRL_ATTR_MCAST_GROUPS, groups_of(9, "events")),
                           attr(8, bytes(GENL_REPLY_MAX))}));
    // Only the first words of the error text are compared, so the number that follows them is not
    // checked by this case.
    const bytes error =
        message(NLMSG_ERROR, 0, concat({le32(static_cast<uint32_t>(-ENOENT)), bytes(16)}));
    // Positions follow from how the pieces are joined. In "bad length at 2" the first 16 bytes are
    // attributes 0 and 1, so the next one, whose length of 2 is less than its own 4-byte header,
    // is number 2. In "groups at 3 only" the first 24 bytes are attributes 0 to 2, the groups come
    // at 3, and the rest fills 4 to 6 without another groups attribute. In the last case 16
    // letters leave no room for the ending zero within 16 bytes.
    const std::vector<reply_case> cases = {
        {"accepted", good, reply_verdict::accepted, 5, nullptr},
        {"groups at 6", family_reply_bytes("drv", 0x30, groups_of(9, "events"), true),
         reply_verdict::accepted, 6, nullptr},
        {"15 bytes", head(good, 15), reply_verdict::not_a_message, -1,
         "malformed: not a whole netlink message"},
        {"longer than is read", long_reply, reply_verdict::cut, -1, nullptr},
        {"cut", head(good, good.size() - 4), reply_verdict::cut, -1, "malformed: cut short"},
        {"error", error, reply_verdict::error_message, -1, "the controller answered error"},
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
         "the groups come at position 3, where the reply is not searched (from position 5 on)"},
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
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.name);
        probe::reply_view view;
        probe::view_reply(c.data.data(), c.data.size(), &view);
        // Verdict and position are compared separately, since two cases share the verdict
        // malformed_attribute and differ only in the position, 2 and 6.
        EXPECT_EQ(view.check.verdict, c.verdict);
        EXPECT_EQ(view.check.position, c.position);
        // The wrapper keeps its result: accepted exactly when the check accepts.
        genl::family_reply out;
        // Reads view.received bytes rather than c.data.size(), so the library sees what the view
        // holds and not the whole of a reply that is longer than the buffer.
        EXPECT_EQ(genl::read_family_reply(view.bytes, view.received, &out),
                  c.verdict == reply_verdict::accepted);
        char text[160];
        probe::describe_reply_refusal(view, ENOENT, text, sizeof text);
        // Compares a prefix: rfind with start 0 can match only at the beginning, so a text may go
        // on with details after the words in the table.
        if (c.text != nullptr) {
            EXPECT_EQ(std::string(text).rfind(c.text, 0), 0u) << text;
        }
    }
    // The reason for the long reply contains its size, which is computed from GENL_REPLY_MAX and
    // the attributes before it. The table therefore leaves its text null, although the reply is
    // refused, and the whole sentence is checked here.
    probe::reply_view view;
    probe::view_reply(long_reply.data(), long_reply.size(), &view);
    char text[160];
    probe::describe_reply_refusal(view, 0, text, sizeof text);
    EXPECT_EQ(std::string(text), "the reply is " + std::to_string(long_reply.size()) +
                                     " bytes, above the 8192 that are read");
}

// One datagram, the number of attributes the receiver asks for, and what the check must say of it.
struct message_case {
    const char *name;
    bytes data;
    int32_t attr_count;
    message_verdict verdict;
    // What the count means depends on the verdict: the attributes found when accepted or when
    // their number is wrong, the position of the bad one when malformed, and 0 when the message is
    // refused before its attributes matter.
    int32_t count;
    const char *text;
};

// Each message is checked for family 0x30 and command 2, so each refused case departs from that
// expectation in one respect, and the text must match in full rather than by its beginning.
TEST(ProbeMessageVerdicts, EachRefusalOfTheReceiverHasItsReason)
{
    // Two attributes of 8 bytes each: 4 + 4 for the number, 4 + 3 and one byte of padding for the
    // text. With the netlink header of 16 bytes and the generic header of 4, the message built
    // from them has 36 bytes, the number that the expected texts name.
    const bytes two = concat({attr(1, le32(16)), attr(2, text_z("ab"))});
    const bytes good = message(0x30, 2, two);
    // 256 bytes for the first attribute and 24 for the second, with 20 of headers, make 300. The
    // record holds 276, which ends exactly after the first attribute, so the part that fits looks
    // well formed and only the sizes tell that something was lost.
    const bytes big = message(0x30, 2, concat({attr(1, bytes(252)), attr(2, bytes(20))}));
    // The extra argument of message() replaces nlmsg_len. In "16 bytes, no command" it is set to
    // 16 to agree with the datagram, so that the absent generic header is the only thing wrong; 12
    // is less than the netlink header itself.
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
        // Sized by MAX_ATTRS and not by attr_count, as the check also walks attributes beyond
        // those asked for: "three for two" must report 3.
        genl::attr_span spans[genl::MAX_ATTRS];
        const genl::message_check check =
            genl::check_driver_message(msg, received, 0x30, 2, c.attr_count, spans);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.count, c.count);
        // The yes or no of the library has to agree with the verdict of the check on the same
        // record, as with the replies above.
        EXPECT_EQ(genl::accept_driver_message(msg, received, 0x30, 2, c.attr_count, spans),
                  c.verdict == message_verdict::accepted);
        char text[160];
        // The size of the datagram and the received count are passed separately, so the text can
        // say that 300 bytes came although the record holds 276.
        probe::describe_message_refusal(check, msg, static_cast<ssize_t>(c.data.size()), received,
                                        0x30, 2, c.attr_count, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST(ProbePayloadNumbers, OnlyTheWidthsOfANumber)
{
    // Eight different bytes, so a wrong width or byte order gives a different number. The lowest
    // byte comes first: 0x10 0x20 is 0x2010.
    const uint8_t payload[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    const std::map<size_t, uint64_t> numbers = {
        {1, 0x10}, {2, 0x2010}, {4, 0x40302010}, {8, 0x8070605040302010}};
    // Goes through the lengths in between as well: 0, 3, 5, 6 and 7 are missing from the map and
    // must be refused.
    for (size_t len = 0; len <= 8; ++len) {
        // 7 is none of the expected numbers, so a call that returns true without storing a value
        // fails the comparison below.
        uint64_t value = 7;
        const auto expected = numbers.find(len);
        EXPECT_EQ(probe::payload_number(payload, len, &value), expected != numbers.end()) << len;
        if (expected != numbers.end()) {
            EXPECT_EQ(value, expected->second) << len;
        }
    }
}

// ---- The command ------------------------------------------------------------

std::vector<std::string> probe_command(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv = target_command(BEEPERKIT_GENL_PATH);
    // The arguments of the command go after whatever words target_command puts first.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A newline at the end of the text adds no empty line, so the size of the result can be
    // compared with the number of lines printed. Empty text gives no lines at all.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(ProbeCommand, HelpAndUsageErrors)
{
    const process_result help = run_process(probe_command({"--help"}));
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("usage: beeperkit-genl list\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    // 256 is one more than the 8-bit command of a generic netlink header can hold. The other cases
    // are a missing or extra word, a value out of range or not a number, and an option that is
    // unknown or lacks its value.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"check"},
        {"listen"},
        {"listen", "nlctrl", "1"},
        {"listen", "nlctrl", "256", "1"},
        {"listen", "nlctrl", "1", "65"},
        {"listen", "nlctrl", "1", "x"},
        {"listen", "nlctrl", "--count", "0"},
        {"listen", "nlctrl", "--timeout-ms"},
        {"listen", "nlctrl", "--timeout-ms", "-1"},
        {"listen", "nlctrl", "--frobnicate"},
    };
    for (const std::vector<std::string> &args : wrong) {
        // Built by hand because probe_command takes an initializer list, which cannot be made from
        // a vector at run time.
        std::vector<std::string> argv = target_command(BEEPERKIT_GENL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        const process_result result = run_process(argv);
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " ... " + args.back());
        // 2 is kept for wrong usage; a family that is refused gives 1, as the tests of check and
        // listen expect. Nothing may go to standard output here.
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("beeperkit-genl: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("usage: beeperkit-genl list"), std::string::npos);
    }
}

// What the command says of one family on its line.
struct family_line {
    std::string text;
    bool opens = false;
};

std::map<std::string, family_line> family_lines(const std::string &out)
{
    std::map<std::string, family_line> lines;
    for (const std::string &line : lines_of(out)) {
        // A family's line begins "name: id N", so the text before the mark is the key. The closing
        // line with the totals lacks the mark and is passed over.
        const size_t colon = line.find(": id ");
        if (colon != std::string::npos) {
            lines[line.substr(0, colon)] = {line,
                                            line.find("; opens, joins ") != std::string::npos};
        }
    }
    return lines;
}

// Why the independent decoding expects a family to be refused ("" when not).
std::string expected_refusal(const kernel_family &family)
{
    // This test has to come first, since the negative position that stands for no groups is also
    // below 5.
    if (family.groups_position < 0) {
        return "refused: no multicast group";
    }
    if (family.groups_position < 5) {
        // Only the beginning of the reason: for groups at position 3 this ends in "position 3",
        // and the command goes on to say where it does search. Callers look for it inside the
        // line.
        return "refused: the groups come at position " + std::to_string(family.groups_position);
    }
    return "";
}

// The tests that need the kernel's generic netlink use this fixture; those above it are plain
// TESTs and run without it.
class GenlProbe : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_GENERIC_NETLINK(); }
};

// Where the lines of `list` differ from the independent decoding of the
// controller's dump and from what genl_open_channel really does for each
// family, as this process; empty when they agree. `joins_refused` counts
// the families whose group this caller may not join.
std::vector<std::string> list_mismatches(int *joins_refused)
{
    std::vector<std::string> wrong;
    const std::vector<kernel_family> families = kernel_families();
    const process_result result = run_process(probe_command({"list"}));
    // An early return leaves *joins_refused as it was, so callers set it to 0 beforehand.
    if (families.empty() || result.exit_status != 0 || !result.err.empty()) {
        return {"list: exit status " + std::to_string(result.exit_status) + ", " + result.err};
    }
    const std::map<std::string, family_line> lines = family_lines(result.out);
    int opening = 0;
    *joins_refused = 0;
    for (const kernel_family &family : families) {
        const auto line = lines.find(family.name);
        if (line == lines.end()) {
            wrong.push_back(family.name + ": no line");
            continue;
        }
        const std::string &text = line->second.text;
        // Notes the whole line of the command at each check that fails, so one family can appear
        // several times in the result.
        const auto expect = [&](bool holds) {
            if (!holds) {
                wrong.push_back(text);
            }
        };
        expect(text.rfind(family.name + ": id " + std::to_string(family.id) + ", reply " +
                              std::to_string(family.reply_size) + " bytes, groups ",
                          0) == 0);
        // A family without groups has no name and id to look for, so this holds for it without a
        // search.
        expect(family.groups_position < 0 ||
               text.find("groups " + family.group_name + " (" + std::to_string(family.group_id) +
                         ")") != std::string::npos);

        int32_t family_id = -7;
        char group_name[GENL_NAMSIZ] = "";
        uint32_t group_id = 0;
        // The capture redirects the descriptor under stdout. Text still waiting in the buffer
        // would otherwise be written into the capture and be thrown away with it.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        const int channel =
            genl_open_channel(family.name.c_str(), &family_id, group_name, &group_id);
        // The result is dropped: the capture only keeps what the library prints during the call
        // out of the output of the test.
        testing::internal::GetCapturedStdout();
        expect(line->second.opens == (channel >= 0));
        if (channel >= 0) {
            ++opening;
            expect(text.find("; opens, joins " + std::string(group_name) + " (" +
                             std::to_string(group_id) + ")") != std::string::npos);
            genl_close_channel(channel);
        } else if (!expected_refusal(family).empty()) {
            // A family refused for its layout never reaches the join, so this is asked before a
            // failure is put down to permissions.
            expect(text.find("; " + expected_refusal(family)) != std::string::npos);
        } else {
            // Resolved, but the group admits only some callers.
            ++*joins_refused;
            expect(text.find("; refused: joining " + family.group_name + " (" +
                             std::to_string(family.group_id) +
                             ") fails: " + std::strerror(EPERM)) != std::string::npos);
        }
    }
    // The size is compared first, and that protects back(): if the command printed no lines, the
    // map is empty while families is not, so the right side is not evaluated. Here `opening`
    // counts the channels that this process really opened, not the lines that say so.
    if (lines.size() != families.size() ||
        lines_of(result.out).back() != std::to_string(families.size()) + " families, " +
                                           std::to_string(opening) + " open a channel") {
        wrong.push_back("families counted: " + result.out);
    }
    return wrong;
}

// Every verdict of `list` is what genl_open_channel does with that family.
TEST_F(GenlProbe, ListHoldsEveryVerdictAgainstTheLibrary)
{
    int joins_refused = 0;
    const std::vector<std::string> wrong = list_mismatches(&joins_refused);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

// The same for an ordinary user, to whom some groups are closed: the command
// tries the join as the library would.
TEST_F(GenlProbe, ListHoldsEveryVerdictForAnOrdinaryUser)
{
    // The function hands back nothing but an int, so the outcome is coded in it: 0 for agreement,
    // 1 for mismatches, 77 and 78 for the two reasons to skip. The mismatches themselves go to
    // stderr.
    const int status = run_unprivileged([] {
        // A build tree inside a private directory (mode 0700) cannot be run by that user.
        if (access(BEEPERKIT_GENL_PATH, X_OK) != 0) {
            return 78;
        }
        int joins_refused = 0;
        const std::vector<std::string> wrong = list_mismatches(&joins_refused);
        for (const std::string &line : wrong) {
            std::fprintf(stderr, "mismatch: %s\n", line.c_str());
        }
        // Mismatches win over the skip. Agreement alone is not enough for 0: if no join was
        // refused, the case for which this test exists did not occur.
        return !wrong.empty() ? 1 : joins_refused > 0 ? 0 : 77;
    });
    if (status == 77) {
        GTEST_SKIP() << "no family of this kernel keeps its group from ordinary users";
    }
    if (status == 78) {
        GTEST_SKIP() << "an ordinary user (65534) cannot reach " << BEEPERKIT_GENL_PATH
                     << ": build outside a private directory to run this case";
    }
    EXPECT_EQ(status, 0);
}

// One family of each kind that this kernel has: `check` exits 0 exactly when
// a channel opens, and says why not.
TEST_F(GenlProbe, CheckSaysWhetherAndWhyForEachKindOfFamily)
{
    // The first family of each kind, by the independent decoding; nlctrl
    // for one that opens, since any caller may join its group.
    std::map<std::string, kernel_family> kinds;
    for (const kernel_family &family : kernel_families()) {
        const std::string why = expected_refusal(family);
        // Cutting at the first digit puts positions 3 and 4 into one kind, "refused: the groups
        // come at position ". A reason without digits stays whole, and the empty one stays empty,
        // which is the key for a family that opens.
        const std::string kind = why.substr(0, why.find_first_of("0123456789"));
        if ((why.empty() && family.name == "nlctrl") || (!why.empty() && !kinds.count(kind))) {
            kinds[kind] = family;
        }
    }
    ASSERT_TRUE(kinds.count(""));
    // The expected reason is worked out again from the family, because the key of the map has lost
    // the position.
    for (const auto &[kind, family] : kinds) {
        SCOPED_TRACE(family.name);
        const process_result result = run_process(probe_command({"check", family.name}));
        const std::string why = expected_refusal(family);
        EXPECT_EQ(result.exit_status, why.empty() ? 0 : 1) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind(family.name + ": id " + std::to_string(family.id) + ", reply " +
                                       std::to_string(family.reply_size) + " bytes, ",
                                   0),
                  0u)
            << result.out;
        // The group and its number are written out because nlctrl is the only family stored under
        // the empty reason.
        EXPECT_NE(result.out.find(why.empty() ? "; opens, joins notify (16)" : "; " + why),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(lines_of(result.out).size(), 1u) << result.out;
    }

    const process_result unknown = run_process(probe_command({"check", "nosuch-family"}));
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.out, std::string("nosuch-family: refused: the controller answered error ") +
                               std::to_string(ENOENT) + " (" + std::strerror(ENOENT) + ")\n");
    EXPECT_EQ(unknown.err, "");

    // One character more than fits, so the refusal has to be about the length and not about a
    // family that is unknown.
    const std::string longest(252, 'n');
    const process_result too_long = run_process(probe_command({"check", longest}));
    EXPECT_EQ(too_long.exit_status, 1);
    EXPECT_EQ(too_long.out,
              longest + ": refused: the name has 252 characters, at most 251 fit the request\n");
}

// A family that does not open, listened to: the library's line, the reason,
// then the error, in that order on one stream.
TEST_F(GenlProbe, ListenToAFamilyThatDoesNotOpenSaysWhyInOrder)
{
    // The true merges standard error into out; without it the order between the two streams could
    // not be seen.
    const process_result result =
        run_process(probe_command({"listen", "nosuch-family", "--timeout-ms", "0"}), true);
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(
        lines[0].rfind("Retrieving family and multicast ID from driver failed with error ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("nosuch-family: refused: the controller answered error ", 0), 0u);
    EXPECT_EQ(lines[2], "beeperkit-genl: cannot listen to nosuch-family");
}

// The command started and left running, its two streams on one file, for
// tests that act on it while it runs.
class running_probe {
public:
    // Starts the command at once. After a failed start pid_ is -1 and output() stays empty, so
    // wait_until_listening() returns 0 and the test stops at its assertion.
    explicit running_probe(std::initializer_list<std::string> args)
    {
        std::vector<std::string> argv = probe_command(args);
        std::vector<char *> pointers;
        for (std::string &arg : argv) {
            pointers.push_back(arg.data());
        }
        // posix_spawn needs a null pointer after the last argument. The pointers lead into the
        // strings of argv, which must stay unchanged until the call returns.
        pointers.push_back(nullptr);
        output_ = std::tmpfile();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both streams become copies of one descriptor and share its file offset, so what is
        // written to either lands after the other's text instead of over it.
        posix_spawn_file_actions_adddup2(&actions, fileno(output_), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fileno(output_), STDERR_FILENO);
        if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
            // posix_spawn need not leave a usable value in pid_ when it fails, so it is set to the
            // mark for no child.
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~running_probe()
    {
        // The check matters: kill with -1 would signal every process this one is allowed to
        // signal. After finish() pid_ is -1 too, so a child already waited for is not signalled
        // again under a number that may since belong to another process.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Closing a file made by tmpfile also removes it.
        std::fclose(output_);
    }
    // A copy would kill the same child and close the same file a second time.
    running_probe(const running_probe &) = delete;
    running_probe &operator=(const running_probe &) = delete;

    std::string output() const
    {
        std::string text;
        char chunk[4096];
        ssize_t n;
        // pread takes its own position and leaves the file offset alone. The offset is shared with
        // the running child, so a plain read or a seek here would move the place where the child
        // writes next.
        for (off_t at = 0; (n = pread(fileno(output_), chunk, sizeof chunk, at)) > 0; at += n) {
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }

    // The port id of its channel once it listens, or 0 after ten seconds.
    uint32_t wait_until_listening() const
    {
        for (int tries = 0; tries < 1000; ++tries) {
            const std::string text = output();
            const size_t port = text.find(", port ");
            // Waits for the newline after the number as well, since the file may be read while the
            // line is half written and "port 12" could be the start of "port 1234". The 7 below is
            // the length of ", port ".
            if (port != std::string::npos && text.find('\n', port) != std::string::npos) {
                return static_cast<uint32_t>(std::stoul(text.substr(port + 7)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    pid_t pid() const { return pid_; }

    // Its exit status once it ends.
    int finish()
    {
        int status = 0;
        const pid_t waited = waitpid(pid_, &status, 0);
        pid_ = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    FILE *output_ = nullptr;
    pid_t pid_ = -1;
};

// Sends datagrams straight to the port of a running command that asks for family 16, command 1 and
// 2 attributes, then compares its lines with the messages in the order they were sent.
TEST_F(GenlProbe, ListenShowsEachMessageAndWhetherReceptionTakesIt)
{
    datagram_sender driver;
    const std::string why_not = driver.cannot_send();
    if (!why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const bytes two = concat({attr(1, le32(16)), attr(2, text_z("ab"))});
    // Each text is searched for inside its line. The first payload, 10 00 00 00, is followed by "=
    // 16", as four bytes are the width of a number; the three bytes 61 62 00 are shown in hex
    // only. The seventh message keeps nlmsg_len 20 with 16 bytes sent, and the answer is still "no
    // command", so that reason comes before the comparison of lengths.
    const std::vector<std::pair<bytes, std::string>> messages = {
        {message(GENL_ID_CTRL, 1, two),
         "message 1: 36 bytes, family 16, command 1, 2 attributes | 0: type 1 len 8 hex 10 00 00 "
         "00 = 16 | 1: type 2 len 7 hex 61 62 00 | accepted"},
        {message(0x30, 1, two), "refused: another family (48, not 16)"},
        {message(GENL_ID_CTRL, 2, two), "refused: another command (2, not 1)"},
        {message(GENL_ID_CTRL, 1, concat({two, attr(3, {})})),
         "3 attributes | 0: type 1 len 8 hex 10 00 00 00 = 16 | 1: type 2 len 7 hex 61 62 00 | 2: "
         "type 3 len 4 | refused: 3 attributes where 2 were asked"},
        {message(GENL_ID_CTRL, 1, concat({attr(1, le32(16)), attr(2, {}, 2)})),
         "malformed attributes | 0: type 1 len 8 hex 10 00 00 00 = 16 | 1: malformed | refused: "
         "a malformed attribute at position 1"},
        {message(GENL_ID_CTRL, 1, concat({attr(1, bytes(252)), attr(2, bytes(20))})),
         "message 6: 300 bytes, family 16, command 1"},
        {head(message(GENL_ID_CTRL, 1, {}), 16),
         "message 7: 16 bytes, family 16, 0 attributes | refused: cut short: 16 bytes, no "
         "command"},
        {message(GENL_ID_CTRL, 1, two, 40), "refused: cut short: nlmsg_len 40, 36 bytes arrived"},
    };
    // The count ends the command after the last message. The time-out is there for a message that
    // does not arrive, so that finish() cannot wait for ever.
    running_probe probe({"listen", "nlctrl", "1", "2", "--count", std::to_string(messages.size()),
                         "--timeout-ms", "20000"});
    // Has to come before the first send: the port is the address of the datagrams, and it is known
    // only from the line the command prints.
    const uint32_t port = probe.wait_until_listening();
    ASSERT_NE(port, 0u) << probe.output();
    for (const auto &[data, expected] : messages) {
        ASSERT_EQ(driver.send_to(port, data), 0);
    }
    // 0 although seven of the eight are refused: the exit status depends on how many messages
    // came, not on how many were accepted.
    EXPECT_EQ(probe.finish(), 0) << probe.output();
    const std::vector<std::string> lines = lines_of(probe.output());
    // One line when it starts to listen, one for each message and one with the totals, so 8
    // messages give 10 lines.
    ASSERT_EQ(lines.size(), messages.size() + 2) << probe.output();
    EXPECT_EQ(lines[0],
              "listening to nlctrl: family 16, group notify (16), port " + std::to_string(port));
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(lines[i + 1].rfind("message " + std::to_string(i + 1) + ": ", 0), 0u)
            << lines[i + 1];
        EXPECT_NE(lines[i + 1].find(messages[i].second), std::string::npos) << lines[i + 1];
    }
    EXPECT_NE(lines[6].find("refused: cut short: the datagram is 300 bytes and the record holds "
                            "276"),
              std::string::npos)
        << lines[6];
    EXPECT_EQ(lines.back(), "listen nlctrl: 8 messages, 1 accepted, 7 refused; ended after 8 "
                            "messages");
}

TEST_F(GenlProbe, ListenEndsAtItsTimeOutAndAtAStopSignal)
{
    // Without --count the time-out is an ordinary end and gives 0. Without a command and a number
    // of attributes there is nothing to judge by, so the last line counts no accepted or refused
    // messages.
    const process_result quiet =
        run_process(probe_command({"listen", "nlctrl", "--timeout-ms", "100"}));
    EXPECT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(lines_of(quiet.out).back(),
              "listen nlctrl: 0 messages; ended at the time-out of 100 ms");

    // Fewer messages than --count asked for is a failure.
    const process_result short_of = run_process(
        probe_command({"listen", "nlctrl", "1", "0", "--count", "1", "--timeout-ms", "50"}));
    EXPECT_EQ(short_of.exit_status, 1);
    EXPECT_EQ(lines_of(short_of.out).back(),
              "listen nlctrl: 0 messages, 0 accepted, 0 refused; ended at the time-out of 50 ms");

    for (const int signal : {SIGINT, SIGTERM}) {
        running_probe probe({"listen", "nlctrl"});
        // Besides waiting for the command to be ready, this guards the kill below: a port other
        // than 0 means that the child was started, so pid() is not -1.
        ASSERT_NE(probe.wait_until_listening(), 0u) << probe.output();
        kill(probe.pid(), signal);
        // A signal that simply killed the command would make finish() return -1, so 0 shows that
        // it caught the signal and ended by itself.
        EXPECT_EQ(probe.finish(), 0) << probe.output();
        EXPECT_EQ(lines_of(probe.output()).back(),
                  std::string("listen nlctrl: 0 messages; ended by ") +
                      (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    }
}

} // namespace
