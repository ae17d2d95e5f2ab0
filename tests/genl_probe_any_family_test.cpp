// beeperkit-genl for families of any shape: the kernel's policies read and
// nests shown on plain bytes, then the command's --group and dump against
// the running kernel's families, in private network namespaces.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <linux/ethtool_netlink.h>

#include "toolkit/netlink.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/probe_command.h"
#include "toolkit/process.h"
#include "toolkit/running_program.h"
#include "toolkit/test_case.h"
#include "tool/genl_probe.h"

namespace {

// ---- Policies and nests on plain bytes ---------------------------------------

bytes nested(uint16_t type, const bytes &payload)
{
    return attr(static_cast<uint16_t>(type | NLA_F_NESTED), payload);
}

// One attribute of policy `table`, as the controller's policy dump gives it.
bytes policy_attribute(uint32_t table, uint16_t type, uint32_t kind, const bytes &more = {})
{
    return message(
        GENL_ID_CTRL, CTRL_CMD_GETPOLICY,
        concat({attr(CTRL_ATTR_FAMILY_ID, le16(0x30)),
                nested(CTRL_ATTR_POLICY,
                       nested(static_cast<uint16_t>(table),
                              nested(type, concat({attr(NL_POLICY_TYPE_ATTR_TYPE, le32(kind)),
                                                   more}))))}));
}

bytes op_policy(uint8_t command, uint32_t do_policy, uint32_t dump_policy)
{
    return message(
        GENL_ID_CTRL, CTRL_CMD_GETPOLICY,
        concat(
            {attr(CTRL_ATTR_FAMILY_ID, le16(0x30)),
             nested(CTRL_ATTR_OP_POLICY,
                    nested(command, concat({attr(CTRL_ATTR_POLICY_DO, le32(do_policy)),
                                            attr(CTRL_ATTR_POLICY_DUMP, le32(dump_policy))})))}));
}

// A family of 0x30 whose command 2 is done under policy 0 and dumped under
// policy 3: in 0, type 1 nests under policy 1 and type 4 is an array of
// nests under policy 2; in 1, type 2 nests without a policy of its own; in 3,
// type 5 nests.
probe::family_policy sample_policy()
{
    probe::family_policy policy;
    probe::clear_policy(&policy);
    const std::vector<bytes> dump = {
        op_policy(2, 0, 3),
        policy_attribute(0, 1, NL_ATTR_TYPE_NESTED, attr(NL_POLICY_TYPE_ATTR_POLICY_IDX, le32(1))),
        policy_attribute(0, 3, NL_ATTR_TYPE_U32),
        policy_attribute(0, 4, NL_ATTR_TYPE_NESTED_ARRAY,
                         attr(NL_POLICY_TYPE_ATTR_POLICY_IDX, le32(2))),
        policy_attribute(1, 2, NL_ATTR_TYPE_NESTED),
        policy_attribute(3, 5, NL_ATTR_TYPE_NESTED),
    };
    for (const bytes &msg : dump) {
        EXPECT_TRUE(probe::read_policy_message(msg.data(), msg.size(), &policy));
    }
    return policy;
}

TEST(ProbePolicyReader, TakesEachCommandsPoliciesAndTheirNests)
{
    const probe::family_policy policy = sample_policy();
    EXPECT_EQ(policy.do_policy[2], 0u);
    EXPECT_EQ(policy.dump_policy[2], 3u);
    EXPECT_EQ(policy.do_policy[1], probe::NO_POLICY);
    ASSERT_EQ(policy.nest_count, 4u) << "the u32 is no nest";
    const probe::policy_nest &first = policy.nests[0];
    EXPECT_EQ(first.policy, 0u);
    EXPECT_EQ(first.type, 1u);
    EXPECT_FALSE(first.array);
    EXPECT_EQ(first.inner, 1u);
    EXPECT_TRUE(policy.nests[1].array);
    EXPECT_EQ(policy.nests[1].inner, 2u);
    EXPECT_EQ(policy.nests[2].inner, probe::NO_POLICY);

    // What is not a policy message, or a malformed one, adds nothing.
    const bytes good = policy_attribute(7, 9, NL_ATTR_TYPE_NESTED);
    bytes bad_inside = good;
    bad_inside[bad_inside.size() - 8] = 3; // the type field's nla_len, below a header
    // A sound nest, then a malformed attribute in the same table.
    const bytes half_sound = message(
        GENL_ID_CTRL, CTRL_CMD_GETPOLICY,
        nested(
            CTRL_ATTR_POLICY,
            nested(7, concat({nested(9, attr(NL_POLICY_TYPE_ATTR_TYPE, le32(NL_ATTR_TYPE_NESTED))),
                              attr(10, {}, 2)}))));
    const std::vector<std::pair<const char *, bytes>> refused = {
        {"sound, then malformed", half_sound},
        {"another command",
         message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, bytes(good.begin() + 20, good.end()))},
        {"another family", message(0x30, CTRL_CMD_GETPOLICY, bytes(good.begin() + 20, good.end()))},
        {"malformed deep inside", bad_inside},
        {"cut", head(good, good.size() - 4)},
        {"headers only", head(good, 19)},
    };
    for (const auto &[name, msg] : refused) {
        SCOPED_TRACE(name);
        probe::family_policy after = sample_policy();
        EXPECT_FALSE(probe::read_policy_message(msg.data(), msg.size(), &after));
        EXPECT_EQ(after.nest_count, 4u);
    }

    // Beyond its room, nests are counted as lost, never written past it.
    probe::family_policy full;
    probe::clear_policy(&full);
    for (uint32_t i = 0; i <= probe::MAX_POLICY_NESTS; ++i) {
        const bytes msg = policy_attribute(i, 1, NL_ATTR_TYPE_NESTED);
        probe::read_policy_message(msg.data(), msg.size(), &full);
    }
    EXPECT_EQ(full.nest_count, probe::MAX_POLICY_NESTS);
    EXPECT_TRUE(full.nests_lost);
}

std::string shown(const bytes &area, const probe::attr_layout &layout)
{
    char text[2048];
    const size_t len =
        probe::format_attributes(area.data(), area.size(), layout, text, sizeof text);
    EXPECT_EQ(len, std::strlen(text));
    return text;
}

TEST(ProbeNestDisplay, NestsWhereTheFlagThePolicyOrTheControllerSaySo)
{
    const probe::family_policy policy = sample_policy();
    const probe::attr_layout none{nullptr, probe::NO_POLICY, false};
    const probe::attr_layout done = probe::layout_for(&policy, 0x30, 2, false);
    const probe::attr_layout dumped = probe::layout_for(&policy, 0x30, 2, true);
    const probe::attr_layout controller = probe::layout_for(nullptr, GENL_ID_CTRL, 1, false);
    const bytes u32 = attr(1, le32(7));
    const std::string u32_shown = "0: type 1 len 4 hex 07 00 00 00 = 7";
    struct display_case {
        const char *name;
        bytes area;
        probe::attr_layout layout;
        std::string text;
    };
    const std::vector<display_case> cases = {
        {"flat as ever", concat({attr(1, le32(0xfffffffe)), attr(0x4002, {0x61, 0x62, 0})}), none,
         " | 0: type 1 len 4 hex fe ff ff ff = 4294967294 (signed -2) | 1: type 16386 len 3 hex "
         "61 62 00"},
        {"flagged", nested(3, u32), none, " | 0: type 3 len 8 nest {" + u32_shown + "}"},
        {"flagged nest of nests", nested(3, concat({nested(1, u32), attr(2, {})})), none,
         " | 0: type 3 len 16 nest {0: type 1 len 8 nest {" + u32_shown + "}; 1: type 2 len 0}"},
        {"unflagged, no policy", attr(1, u32), none,
         " | 0: type 1 len 8 hex 08 00 01 00 07 00 00 00 = 30064836616"},
        {"the policy's nest and its own policy's",
         attr(1, concat({attr(2, u32), attr(3, le32(1))})), done,
         " | 0: type 1 len 20 nest {0: type 2 len 8 nest {" + u32_shown +
             "}; 1: type 3 len 4 hex 01 00 00 00 = 1}"},
        {"an array: each element a nest", attr(4, concat({attr(1, u32), attr(2, u32)})), done,
         " | 0: type 4 len 24 nest {0: type 1 len 8 nest {" + u32_shown +
             "}; 1: type 2 len 8 nest {" + u32_shown + "}}"},
        {"the dump's policy", concat({attr(5, u32), attr(1, u32)}), dumped,
         " | 0: type 5 len 8 nest {" + u32_shown +
             "} | 1: type 1 len 8 hex 08 00 01 00 07 00 00 00 = 30064836616"},
        {"the controller's groups", attr(CTRL_ATTR_MCAST_GROUPS, group_entry(9, "ev")), controller,
         " | 0: type 7 len 20 nest {0: type 1 len 16 nest {0: type 2 len 4 hex 09 00 00 00 = 9; 1: "
         "type 1 len 3 hex 65 76 00}}"},
        {"the controller's groups are its own", attr(CTRL_ATTR_MCAST_GROUPS, u32), none,
         " | 0: type 7 len 8 hex 08 00 01 00 07 00 00 00 = 30064836616"},
        {"a malformed nest", nested(3, concat({u32, attr(2, {}, 3)})), none,
         " | 0: type 3 len 12 nest {" + u32_shown + "; 1: malformed}"},
        {"a nest that reaches past its parent", nested(3, attr(1, le32(7), 12)), none,
         " | 0: type 3 len 8 nest {0: malformed}"},
        {"the area goes on after a malformed nest", concat({nested(3, attr(2, {}, 3)), u32}), none,
         " | 0: type 3 len 4 nest {0: malformed} | 1: type 1 len 4 hex 07 00 00 00 = 7"},
        {"malformed after a nest", concat({nested(3, u32), attr(2, {}, 200)}), none,
         " | 0: type 3 len 8 nest {" + u32_shown + "} | 1: malformed"},
    };
    for (const display_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(c.area, c.layout), c.text);
    }

    // A whole message: its own command's do policy when listened to, the
    // dumped command's dump policy in a dump; as far as what arrived.
    const bytes msg = message(0x30, 2, concat({attr(5, u32), attr(1, u32)}));
    const auto message_shown = [&](size_t received, int dumped_command) {
        char text[512];
        probe::format_message(msg.data(), received, msg.size(), &policy, dumped_command, text,
                              sizeof text);
        return std::string(text);
    };
    EXPECT_EQ(
        message_shown(msg.size(), -1),
        "44 bytes, family 48, command 2, 2 attributes | 0: type 5 len 8 hex 08 00 01 00 07 "
        "00 00 00 = 30064836616 | 1: type 1 len 8 nest {0: type 1 len 4 hex 07 00 00 00 = 7}");
    EXPECT_EQ(message_shown(msg.size(), 2),
              "44 bytes, family 48, command 2, 2 attributes | 0: type 5 len 8 nest {" + u32_shown +
                  "} | 1: type 1 len 8 hex 08 00 01 00 07 00 00 00 = 30064836616");
    EXPECT_EQ(message_shown(msg.size() - 4, -1),
              "44 bytes, family 48, command 2, malformed attributes | 0: type 5 len 8 hex 08 00 01 "
              "00 07 00 00 00 = 30064836616 | 1: malformed");
    EXPECT_EQ(message_shown(15, -1), "44 bytes, shorter than a netlink header");

    // Deeper than MAX_NEST_DEPTH: the rest as bytes.
    bytes deep = u32;
    for (int depth = 0; depth <= probe::MAX_NEST_DEPTH; ++depth) {
        deep = nested(1, deep);
    }
    const std::string text = shown(deep, none);
    size_t nests = 0;
    for (size_t at = text.find("nest {"); at != std::string::npos;
         at = text.find("nest {", at + 1)) {
        ++nests;
    }
    EXPECT_EQ(nests, static_cast<size_t>(probe::MAX_NEST_DEPTH)) << text;

    // Cut as snprintf cuts, the whole length said.
    char small[12];
    const bytes area = nested(3, u32);
    EXPECT_EQ(probe::format_attributes(area.data(), area.size(), none, small, sizeof small),
              shown(area, none).size());
    EXPECT_STREQ(small, " | 0: type ");
}

// ---- The command -------------------------------------------------------------

TEST(ProbeAnyFamilyCommand, UsageErrorsOfGroupsAndDumps)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
        {{"listen", "nlctrl", "--group"}, "--group takes a group NAME"},
        {{"listen", "nlctrl", "--group", ""}, "--group: NAME is empty"},
        {{"listen", "nlctrl", "--group", "a", "--group", "b"},
         "--group is given twice: one group is joined"},
        {{"listen", "--group", "notify"}, "listen: FAMILY is missing"},
        {{"check", "nlctrl", "--group"}, "--group takes a group NAME"},
        {{"check", "--group", "notify"}, "check: FAMILY is missing"},
        {{"check", "nlctrl", "--group", "notify", "extra"},
         "check takes one FAMILY, not also extra"},
        {{"check", "nlctrl", "--group", "a", "--group", "b"},
         "--group is given twice: one group is joined"},
        {{"dump"}, "dump: FAMILY is missing"},
        {{"dump", "nlctrl"}, "dump: COMMAND is missing"},
        {{"dump", ""}, "dump: FAMILY is empty"},
        {{"dump", "-", "3"}, "dump: - is no FAMILY (nothing is read from standard input)"},
        {{"dump", "nlctrl", "256"}, "COMMAND is a number from 0 to 255, not 256"},
        {{"dump", "nlctrl", "x"}, "COMMAND is a number from 0 to 255, not x"},
        {{"dump", "nlctrl", "3", "4"}, "too many arguments for dump: 4"},
        {{"dump", "nlctrl", "--group", "notify"}, "unknown option --group"},
    };
    for (const auto &[args, what] : wrong) {
        SCOPED_TRACE(what);
        const process_result result = run_process(probe_command(args));
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("beeperkit-genl: " + what + "\nusage: beeperkit-genl list\n", 0),
                  0u)
            << result.err;
    }
}

class GenlProbeAnyFamily : public ::testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS_ABLE(generic_netlink_unavailable()); }
};

// The names of the families that iproute2's genl lists; where it is not
// installed (the boards), those of the toolkit's own decoding of the
// controller's dump.
std::set<std::string> listed_family_names()
{
    std::set<std::string> names;
    const process_result listed = run_process({"/usr/sbin/genl", "ctrl", "list"});
    if (listed.exit_status != 0) {
        for (const kernel_family &family : kernel_families()) {
            names.insert(family.name);
        }
        return names;
    }
    for (const std::string &line : lines_of(listed.out)) {
        if (line.rfind("Name: ", 0) == 0) {
            names.insert(line.substr(6));
        }
    }
    return names;
}

// The family name that a line of `dump nlctrl 3` gives in its first
// attribute (CTRL_ATTR_FAMILY_NAME), from its bytes.
std::string family_named(const std::string &line)
{
    const std::string start = " | 0: type 2 len ";
    const size_t at = line.find(start);
    const size_t hex = line.find(" hex ", at);
    if (at == std::string::npos || hex == std::string::npos) {
        return "";
    }
    std::string name;
    std::istringstream in(line.substr(hex + 5));
    for (std::string byte; in >> byte && byte != "00" && byte != "|";) {
        name += static_cast<char>(std::stoi(byte, nullptr, 16));
    }
    return name;
}

// Where a line shows a message's own attribute of `type` (" | k: type T
// len "), not one inside a nest; npos when it has none.
size_t top_level(const std::string &line, uint16_t type)
{
    const std::string shown = ": type " + std::to_string(type) + " len ";
    for (size_t at = line.find(" | "); at != std::string::npos; at = line.find(" | ", at + 1)) {
        const size_t colon = line.find_first_not_of("0123456789", at + 3);
        if (colon > at + 3 && line.compare(colon, shown.size(), shown) == 0) {
            return at;
        }
    }
    return std::string::npos;
}

// The controller's own dump of its families is the list that genl shows,
// with the groups and operations shown nested, entry by entry.
TEST_F(GenlProbeAnyFamily, DumpOfTheControllerListsTheFamiliesGenlLists)
{
    std::set<std::string> expected;
    process_result result;
    SKIP_UNLESS_ABLE(in_private_netns([&] {
        expected = listed_family_names();
        result = run_process(probe_command({"dump", "nlctrl", std::to_string(CTRL_CMD_GETFAMILY)}));
    }));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    std::set<std::string> dumped;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string &line = lines[i];
        SCOPED_TRACE(line.substr(0, 120));
        EXPECT_EQ(line.rfind("message " + std::to_string(i + 1) + ": ", 0), 0u);
        EXPECT_NE(line.find(" bytes, family 16, command 1, "), std::string::npos);
        dumped.insert(family_named(line));
        // Each group an entry nest of id and name; each operation one of id and flags.
        const size_t groups = top_level(line, CTRL_ATTR_MCAST_GROUPS);
        if (groups != std::string::npos) {
            EXPECT_NE(line.find(" nest {0: type 1 len ", groups), std::string::npos);
            EXPECT_NE(line.find(" nest {0: type 2 len 4 hex ", groups), std::string::npos);
        }
        const size_t ops = top_level(line, CTRL_ATTR_OPS);
        if (ops != std::string::npos) {
            EXPECT_NE(line.find(" nest {0: type 1 len 16 nest {0: type 1 len 4 hex ", ops),
                      std::string::npos);
        }
    }
    EXPECT_EQ(dumped, expected);
    EXPECT_NE(result.out.find(" | 6: type 7 len 24 nest {0: type 1 len 20 nest {0: type 2 len 4 "
                              "hex 10 00 00 00 = 16; 1: type 1 len 7 hex 6e 6f 74 69 66 79 00}}"),
              std::string::npos)
        << "nlctrl's notify group, entry by entry";
    EXPECT_EQ(lines.back(), "dump nlctrl 3: " + std::to_string(lines.size() - 1) + " messages");
}

TEST_F(GenlProbeAnyFamily, ADumpTheFamilyRefusesOrOfNoFamilySaysWhy)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"dump", "nosuch-family", "1"},
         std::string(
             "cannot dump nosuch-family: no such family (the controller answered error 2, ") +
             std::strerror(ENOENT) + ")"},
        {{"dump", "nlctrl", "200"},
         std::string("dump nlctrl 200 failed: ") + std::strerror(EOPNOTSUPP)},
    };
    for (const auto &[args, report] : cases) {
        SCOPED_TRACE(report);
        const process_result result = run_process(probe_command(args));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "beeperkit-genl: " + report + "\n");
    }
}

// Whether the controller knows `family`.
bool registered(const std::string &family)
{
    return run_process(probe_command({"check", family})).out.find(": id ") != std::string::npos;
}

// ethtool's request that `lo` stop segmenting TCP itself: a change of its
// features, which ethtool's monitor group is told of.
bytes lo_stops_segmenting(uint16_t ethtool)
{
    const bytes bit = nested(ETHTOOL_A_BITSET_BITS_BIT,
                             attr(ETHTOOL_A_BITSET_BIT_NAME, text_z("tx-tcp-segmentation")));
    return message(
        ethtool, ETHTOOL_MSG_FEATURES_SET,
        concat({nested(ETHTOOL_A_FEATURES_HEADER, attr(ETHTOOL_A_HEADER_DEV_NAME, text_z("lo"))),
                nested(ETHTOOL_A_FEATURES_WANTED, nested(ETHTOOL_A_BITSET_BITS, bit))}),
        {}, NLM_F_REQUEST | NLM_F_ACK, 1);
}

// ethtool's monitor group, listened to in a network namespace of its own
// while a setting of its `lo` changes: the features notice's header is
// shown as the nest it is, device index and name.
TEST_F(GenlProbeAnyFamily, ListenShowsTheNestedHeaderOfEthtoolsNotices)
{
    SKIP_UNLESS_ABLE(registered("ethtool") ? "" : "this kernel has no ethtool netlink family");
    std::string failure;
    std::vector<std::string> lines;
    int status = -1;
    SKIP_UNLESS_ABLE(in_private_netns([&] {
        start_options options;
        options.argv = probe_command(
            {"listen", "ethtool", "--group", "monitor", "--count", "1", "--timeout-ms", "20000"});
        running_program probe(options);
        const std::string first = probe.next_line();
        unsigned family = 0;
        if (std::sscanf(first.c_str(), "listening to ethtool: family %u, ", &family) != 1) {
            failure = "not listening: " + first;
            return;
        }
        const datagram_sender ethtool;
        const int sent = ethtool.send_to(0, lo_stops_segmenting(static_cast<uint16_t>(family)));
        if (sent != 0) {
            failure = std::string("the change of lo was not sent: ") + std::strerror(sent);
            return;
        }
        for (std::string line = probe.next_line(); !line.empty(); line = probe.next_line()) {
            lines.push_back(line);
        }
        const int ended = probe.end_within(20000);
        status = ended >= 0 && WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
    }));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(status, 0) << testing::PrintToString(lines);
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    const std::string &notice = lines[0];
    EXPECT_NE(notice.find(", command " + std::to_string(ETHTOOL_MSG_FEATURES_NTF) + ", "),
              std::string::npos)
        << notice;
    // The header: lo's index, 1, then its name and the zero.
    EXPECT_NE(notice.find(" | 0: type " + std::to_string(ETHTOOL_A_FEATURES_HEADER) +
                          " len 16 nest {0: type " + std::to_string(ETHTOOL_A_HEADER_DEV_INDEX) +
                          " len 4 hex 01 00 00 00 = 1; 1: type " +
                          std::to_string(ETHTOOL_A_HEADER_DEV_NAME) + " len 3 hex 6c 6f 00}"),
              std::string::npos)
        << notice;
    EXPECT_EQ(lines[1], "listen ethtool: 1 message; ended after 1 message");
}

// A message that nests without the flag, where the kernel's policy for its
// command says the attribute is a nest: ethtool's link-info header, forged
// by a second socket (a real one carries NLA_F_NESTED), shown nested all
// the same, by the policy the listen asked the controller for; and again
// after a forged return of the family, when the listen asks anew.
TEST_F(GenlProbeAnyFamily, ListenShowsANestThatOnlyThePolicyNames)
{
    SKIP_UNLESS_ABLE(registered("ethtool") ? "" : "this kernel has no ethtool netlink family");
    datagram_sender sender;
    SKIP_UNLESS_ABLE(sender.cannot_send());
    start_options options;
    options.argv = probe_command({"listen", "ethtool", "--count", "3", "--timeout-ms", "20000"});
    running_program probe(options);
    const std::string first = probe.next_line();
    unsigned family = 0;
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(first.c_str(),
                          "listening to ethtool: family %u, group monitor (%*u), port %u", &family,
                          &port),
              2)
        << first;
    const bytes forged =
        message(static_cast<uint16_t>(family), ETHTOOL_MSG_LINKINFO_GET,
                attr(ETHTOOL_A_LINKINFO_HEADER, attr(ETHTOOL_A_HEADER_DEV_INDEX, le32(1))));
    const std::string shown = " bytes, family " + std::to_string(family) + ", command " +
                              std::to_string(ETHTOOL_MSG_LINKINFO_GET) +
                              ", 1 attribute | 0: type " +
                              std::to_string(ETHTOOL_A_LINKINFO_HEADER) +
                              " len 8 nest {0: type 1 len 4 hex 01 00 00 00 = 1}";
    ASSERT_EQ(sender.send_to(port, forged), 0);
    EXPECT_EQ(probe.next_line(), "message 1: 32" + shown);
    const bytes back =
        message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                concat({attr(CTRL_ATTR_FAMILY_NAME, text_z("ethtool")),
                        attr(CTRL_ATTR_FAMILY_ID, le16(static_cast<uint16_t>(family)))}));
    ASSERT_EQ(sender.send_to(port, back), 0);
    EXPECT_EQ(probe.next_line().rfind("message 2: ", 0), 0u);
    EXPECT_EQ(probe.next_line().rfind("notice: ethtool added again: family ", 0), 0u);
    ASSERT_EQ(sender.send_to(port, forged), 0);
    EXPECT_EQ(probe.next_line(), "message 3: 32" + shown);
}

// mptcp_pm's events group admits only CAP_NET_ADMIN: checked by that group,
// an ordinary user is told why it does not open, and a listen says the same,
// where the family's first group opens for anyone.
TEST_F(GenlProbeAnyFamily, AGroupClosedToOrdinaryUsersIsTriedByName)
{
    SKIP_UNLESS_ABLE(registered("mptcp_pm") ? "" : "this kernel has no mptcp_pm family");
    const process_result as_root = run_process(probe_command({"check", "mptcp_pm"}));
    // The events group, by name, and its id, from the line's group list.
    const std::string out = as_root.out;
    const size_t name_at = out.find("mptcp_pm_events (");
    SKIP_UNLESS_ABLE(name_at == std::string::npos ? "mptcp_pm has no mptcp_pm_events group here"
                                                  : "");
    const std::string id = out.substr(name_at + 17, out.find(')', name_at) - name_at - 17);
    const std::string prefix = out.substr(0, out.find("; "));

    struct user_case {
        std::vector<std::string> args; // two words: a check that opens
        int status;
        std::string out;
        std::string err;
    };
    const std::string eperm = std::strerror(EPERM);
    const std::vector<user_case> cases = {
        {{"check", "mptcp_pm"}, 0, "", ""},
        {{"check", "mptcp_pm", "--group", "mptcp_pm_events"},
         1,
         prefix + "; refused: joining mptcp_pm_events (" + id + ") fails: " + eperm + "\n",
         ""},
        {{"check", "--group", "nosuch", "mptcp_pm"},
         1,
         prefix + "; refused: the family has no multicast group named nosuch\n",
         ""},
        {{"listen", "mptcp_pm", "--group", "mptcp_pm_events", "--timeout-ms", "0"},
         1,
         "",
         "beeperkit-genl: cannot listen to mptcp_pm: joining the multicast group failed: " + eperm +
             "\n"},
    };
    const int status = run_unprivileged([&] {
        if (access(BEEPERKIT_GENL_PATH, X_OK) != 0) {
            return 78;
        }
        int wrong = 0;
        for (const user_case &c : cases) {
            const process_result result = run_process(probe_command(c.args));
            const bool opens = c.args.size() == 2;
            const bool right = result.exit_status == c.status &&
                               (opens ? result.out.rfind(prefix + "; opens, joins ", 0) == 0
                                      : result.out == c.out) &&
                               result.err == c.err;
            if (!right) {
                std::fprintf(stderr, "%s: status %d, out %s, err %s\n", c.args.back().c_str(),
                             result.exit_status, result.out.c_str(), result.err.c_str());
                ++wrong;
            }
        }
        return wrong == 0 ? 0 : 1;
    });
    SKIP_UNLESS_ABLE(status == 78 ? std::string("an ordinary user (65534) cannot reach ") +
                                        BEEPERKIT_GENL_PATH
                                  : "");
    EXPECT_EQ(status, 0);
    // Root may join it.
    const process_result events =
        run_process(probe_command({"check", "mptcp_pm", "--group", "mptcp_pm_events"}));
    EXPECT_EQ(events.exit_status, 0);
    EXPECT_EQ(events.out, prefix + "; opens, joins mptcp_pm_events (" + id + ")\n");
}

} // namespace
