// beeperkit-genl run for real: against the running kernel's controller, held
// against what genl_open_channel really does, against messages that a second
// socket of the test sends to its channel, and with the fault plan preloaded.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "genl/internal/genl_message.h"
#include "toolkit/fault_plan.h"
#include "toolkit/files.h"
#include "toolkit/netlink.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/probe_command.h"
#include "toolkit/process.h"
#include "toolkit/running_program.h"
#include "toolkit/test_case.h"
#include "tool/genl_probe.h"

namespace {

TEST(ProbeCommand, HelpAndUsageErrors)
{
    for (const char *help : {"--help", "-h"}) {
        const process_result result = run_process(probe_command({help}));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out.rfind("usage: beeperkit-genl list\n", 0), 0u) << result.out;
        EXPECT_NE(result.out.find("Exit status: 0 success"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }

    // Each usage error names what is wrong, then the usage.
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--help", "list"}, "--help takes no arguments"},
        {{"list", "extra"}, "list takes no arguments, not extra"},
        {{"check"}, "check: FAMILY is missing"},
        {{"check", ""}, "check: FAMILY is empty"},
        {{"check", "nlctrl", "extra"}, "check takes one FAMILY, not also extra"},
        {{"check", "--timeout-ms=100"}, "unknown option --timeout-ms=100"},
        {{"check", "-"}, "check: - is no FAMILY (nothing is read from standard input)"},
        {{"listen", "-"}, "listen: - is no FAMILY (nothing is read from standard input)"},
        {{"listen", "-", "1", "1", "--timeout-ms", "0"},
         "listen: - is no FAMILY (nothing is read from standard input)"},
        {{"listen", "nlctrl", "-", "1"}, "COMMAND is a number from 0 to 255, not -"},
        {{"listen"}, "listen: FAMILY is missing"},
        {{"listen", ""}, "listen: FAMILY is empty"},
        {{"listen", "nlctrl", "1"}, "listen: ATTRS is missing after COMMAND"},
        {{"listen", "nlctrl", "1", "2", "3"}, "too many arguments for listen: 3"},
        {{"listen", "nlctrl", "256", "1", "--timeout-ms", "0"},
         "COMMAND is a number from 0 to 255, not 256"},
        {{"listen", "nlctrl", "-1", "1"}, "unknown option -1"},
        {{"listen", "nlctrl", "1", "65", "--timeout-ms", "0"},
         "ATTRS is a number from 0 to 64, not 65"},
        {{"listen", "nlctrl", "1", "x"}, "ATTRS is a number from 0 to 64, not x"},
        {{"listen", "nlctrl", "--count", "0"}, "--count takes a number of messages, 1 or more"},
        {{"listen", "nlctrl", "--timeout-ms"},
         "--timeout-ms takes a number of milliseconds, 0 or more"},
        {{"listen", "nlctrl", "--timeout-ms", "-1"},
         "--timeout-ms takes a number of milliseconds, 0 or more"},
        {{"listen", "nlctrl", "--timeout-ms=100"}, "unknown option --timeout-ms=100"},
        {{"listen", "nlctrl", "-x"}, "unknown option -x"},
    };
    for (const auto &[args, what] : wrong) {
        std::vector<std::string> argv = target_command(BEEPERKIT_GENL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        const process_result result = run_process(argv);
        SCOPED_TRACE(what);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "beeperkit-genl: " + what +
                                  "\nusage: beeperkit-genl list\n"
                                  "       beeperkit-genl check FAMILY [--group NAME]\n"
                                  "       beeperkit-genl listen FAMILY [COMMAND ATTRS] "
                                  "[--group NAME] [--timeout-ms N] [--count N]\n"
                                  "       beeperkit-genl dump FAMILY COMMAND\n"
                                  "       beeperkit-genl --help\n");
    }
}

// Every line is written whole, its newline included: up to 8192 bytes as it
// is, a longer one (only a name given on the command line makes one) cut to
// 8192 bytes that end in "[...]" and the newline.
TEST(ProbeCommand, EveryLineIsWrittenWholeEvenForAVeryLongName)
{
    constexpr size_t most = 8192;
    const auto cut = [&](const std::string &line) {
        return line.size() <= most ? line : line.substr(0, most - 6) + "[...]\n";
    };
    // check's line for a name too long for the request.
    const auto refusal = [](const std::string &name) {
        return name + ": refused: the name has " + std::to_string(name.size()) +
               " characters, at most " + std::to_string(genl::MAX_FAMILY_NAME) +
               " fit the request (a family name has at most 15)\n";
    };
    size_t exact = 8000;
    while (refusal(std::string(exact, 'n')).size() < most) {
        ++exact;
    }
    ASSERT_EQ(refusal(std::string(exact, 'n')).size(), most);
    for (const size_t len : {exact, exact + 1, size_t{9000}}) {
        SCOPED_TRACE(len);
        const std::string name(len, 'n');
        const process_result result = run_process(probe_command({"check", name}));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, cut(refusal(name)));
        EXPECT_EQ(result.out.size(), most);
        EXPECT_EQ(result.err, "");
    }
    // A report on standard error, as long.
    const std::string unknown(9000, 'x');
    const process_result result = run_process(probe_command({unknown}));
    EXPECT_EQ(result.exit_status, 2);
    const std::string first = result.err.substr(0, result.err.find('\n') + 1);
    EXPECT_EQ(first, cut("beeperkit-genl: unknown command " + unknown + "\n"));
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
    if (family.groups_position < 0) {
        return "refused: no multicast group";
    }
    if (family.groups_position < 5) {
        return "refused: the groups come at position " + std::to_string(family.groups_position);
    }
    return "";
}

class GenlProbe : public ::testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS_ABLE(generic_netlink_unavailable()); }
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
        const auto expect = [&](bool holds) {
            if (!holds) {
                wrong.push_back(text);
            }
        };
        expect(text.rfind(family.name + ": id " + std::to_string(family.id) + ", reply " +
                              std::to_string(family.reply_size) + " bytes, groups ",
                          0) == 0);
        // The whole group list, every entry.
        std::string groups = family.groups.empty() ? "groups none" : "groups ";
        for (size_t i = 0; i < family.groups.size(); ++i) {
            groups += (i == 0 ? "" : ", ") + family.groups[i].first + " (" +
                      std::to_string(family.groups[i].second) + ")";
        }
        expect(text.find(" bytes, " + groups + "; ") != std::string::npos);

        int32_t family_id = -7;
        char group_name[GENL_NAMSIZ] = "";
        uint32_t group_id = 0;
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        const int channel =
            genl_open_channel(family.name.c_str(), &family_id, group_name, &group_id);
        testing::internal::GetCapturedStdout();
        expect(line->second.opens == (channel >= 0));
        if (channel >= 0) {
            ++opening;
            expect(text.find("; opens, joins " + std::string(group_name) + " (" +
                             std::to_string(group_id) + ")") != std::string::npos);
            genl_close_channel(channel);
        } else if (!expected_refusal(family).empty()) {
            expect(text.find("; " + expected_refusal(family)) != std::string::npos);
        } else {
            // Resolved, but the group admits only some callers.
            ++*joins_refused;
            expect(text.find("; refused: joining " + family.group_name + " (" +
                             std::to_string(family.group_id) +
                             ") fails: " + std::strerror(EPERM)) != std::string::npos);
        }
    }
    if (lines.size() != families.size() ||
        lines_of(result.out).back() != std::to_string(families.size()) + " families, " +
                                           std::to_string(opening) +
                                           (opening == 1 ? " opens" : " open") + " a channel") {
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
        return !wrong.empty() ? 1 : joins_refused > 0 ? 0 : 77;
    });
    SKIP_UNLESS_ABLE(status == 77 ? "no family of this kernel keeps its group from ordinary users"
                                  : "");
    SKIP_UNLESS_ABLE(status == 78 ? std::string("an ordinary user (65534) cannot reach ") +
                                        BEEPERKIT_GENL_PATH +
                                        ": build outside a private directory to run this case"
                                  : "");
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
        const std::string kind = why.substr(0, why.find_first_of("0123456789"));
        if ((why.empty() && family.name == "nlctrl") || (!why.empty() && !kinds.count(kind))) {
            kinds[kind] = family;
        }
    }
    ASSERT_TRUE(kinds.count(""));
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
        EXPECT_NE(result.out.find(why.empty() ? "; opens, joins notify (16)" : "; " + why),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(lines_of(result.out).size(), 1u) << result.out;
    }
}

// A family the controller does not give: its answer, whatever its size, in
// words, on a line that names the family asked for.
TEST_F(GenlProbe, CheckSaysWhyTheControllerRefusesTheName)
{
    const std::string einval =
        std::string(" (the controller answered error 22, ") + std::strerror(EINVAL) + ")\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nosuch-family", "no family of that name is registered (the controller answered "
                          "error 2, " +
                              std::string(std::strerror(ENOENT)) + ")\n"},
        // The kernel takes 15 characters and the zero; from 232 on its
        // error, echoing the request, is longer than the library's record.
        {std::string(16, 'n'), "a family name has at most 15 characters, this one has 16" + einval},
        {std::string(232, 'n'),
         "a family name has at most 15 characters, this one has 232" + einval},
        {std::string(251, 'n'),
         "a family name has at most 15 characters, this one has 251" + einval},
        {std::string(252, 'n'), "the name has 252 characters, at most 251 fit the request (a "
                                "family name has at most 15)\n"},
    };
    for (const auto &[name, why] : cases) {
        SCOPED_TRACE(name.size());
        const process_result result = run_process(probe_command({"check", name}));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, name + ": refused: " + why);
        EXPECT_EQ(result.err, "");
    }
}

// A family that does not open, listened to: one report of why, and no line
// that names an errno the command left itself.
TEST_F(GenlProbe, ListenToAFamilyThatDoesNotOpenSaysWhy)
{
    std::string groupless;
    for (const kernel_family &family : kernel_families()) {
        if (family.groups_position < 0 && groupless.empty()) {
            groupless = family.name;
        }
    }
    std::vector<std::pair<std::string, std::string>> cases = {
        {"nosuch-family", std::string("no such family (the controller answered error 2, ") +
                              std::strerror(ENOENT) + ")"},
        {std::string(16, 'n'), "a family name has 1 to 15 characters, this one has 16"},
    };
    if (!groupless.empty()) {
        cases.emplace_back(groupless, "the family has no multicast group");
    }
    for (const auto &[name, why] : cases) {
        SCOPED_TRACE(name);
        // One stream, a pipe: isatty would leave ENOTTY behind it.
        const process_result result =
            run_process(probe_command({"listen", name, "--timeout-ms", "0"}), true);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "beeperkit-genl: cannot listen to " + name + ": " + why + "\n");
    }
}

// The command with `args`, started as `options` say; its output goes with
// its errors unless `options` send it elsewhere.
start_options probe_options(const std::vector<std::string> &args, start_options options)
{
    options.argv = probe_command(args);
    options.out_with_err = true;
    return options;
}

// The command started and left running, for tests that act on it while it
// runs; output() reads what it has written so far.
class running_probe : public running_program {
public:
    explicit running_probe(const std::vector<std::string> &args, start_options options = {})
        : running_program(probe_options(args, std::move(options)))
    {
    }

    std::string output() const { return err(); }

    // The port id of its channel once it listens, or 0 after ten seconds.
    uint32_t wait_until_listening() const
    {
        for (int tries = 0; tries < 1000; ++tries) {
            const std::string text = output();
            const size_t port = text.find(", port ");
            if (port != std::string::npos && text.find('\n', port) != std::string::npos) {
                return static_cast<uint32_t>(std::stoul(text.substr(port + 7)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
};

// The port that the kernel would give the first socket of process `pid`,
// taken before the process makes one, so that the one it gets differs from
// its process id; given back at the end.
struct taken_port {
    int fd = -1;

    void take(pid_t pid)
    {
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        sockaddr_nl own{};
        own.nl_family = AF_NETLINK;
        own.nl_pid = static_cast<uint32_t>(pid);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own), 0)
            << std::strerror(errno);
    }
    ~taken_port()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

TEST_F(GenlProbe, ListenShowsEachMessageAndWhetherReceptionTakesIt)
{
    datagram_sender driver;
    const std::string why_not = driver.cannot_send();
    SKIP_UNLESS_ABLE(why_not);
    const bytes two = concat({attr(1, le32(16)), attr(2, text_z("ab"))});
    const std::vector<std::pair<bytes, std::string>> messages = {
        {message(GENL_ID_CTRL, 1, two),
         "message 1: 36 bytes, family 16, command 1, 2 attributes | 0: type 1 len 4 hex 10 00 00 "
         "00 = 16 | 1: type 2 len 3 hex 61 62 00 | accepted"},
        {message(0x30, 1, two), "refused: another family (48, not 16)"},
        {message(GENL_ID_CTRL, 2, two), "refused: another command (2, not 1)"},
        {message(GENL_ID_CTRL, 1, concat({two, attr(3, {})})),
         "3 attributes | 0: type 1 len 4 hex 10 00 00 00 = 16 | 1: type 2 len 3 hex 61 62 00 | 2: "
         "type 3 len 0 | refused: 3 attributes where 2 were asked"},
        {message(GENL_ID_CTRL, 1, concat({attr(1, le32(16)), attr(2, {}, 2)})),
         "malformed attributes | 0: type 1 len 4 hex 10 00 00 00 = 16 | 1: malformed | refused: "
         "a malformed attribute at position 1"},
        {message(GENL_ID_CTRL, 1, concat({attr(1, bytes(252)), attr(2, bytes(20))})),
         "message 6: 300 bytes, family 16, command 1"},
        {head(message(GENL_ID_CTRL, 1, {}), 16),
         "message 7: 16 bytes, family 16, 0 attributes | refused: cut short: 16 bytes, no "
         "command"},
        {message(GENL_ID_CTRL, 1, two, 40), "refused: cut short: nlmsg_len 40, 36 bytes arrived"},
        {head(message(GENL_ID_CTRL, 1, {}), 8),
         "message 9: 8 bytes, shorter than a netlink header | refused: cut short: 8 bytes, less "
         "than a netlink header"},
        // Each width's signed reading beside the unsigned one, where they differ.
        {message(GENL_ID_CTRL, 1,
                 concat({attr(1, le32(0xfffffffe)), attr(2, {0x80}), attr(3, le16(0x7fff)),
                         attr(4, concat({le32(0xffffffff), le32(0xffffffff)}))})),
         "4 attributes | 0: type 1 len 4 hex fe ff ff ff = 4294967294 (signed -2) | 1: type 2 len "
         "1 hex 80 = 128 (signed -128) | 2: type 3 len 2 hex ff 7f = 32767 | 3: type 4 len 8 hex "
         "ff ff ff ff ff ff ff ff = 18446744073709551615 (signed -1) | refused: 4 attributes where "
         "2 were asked"},
    };
    running_probe probe({"listen", "nlctrl", "1", "2", "--count", std::to_string(messages.size()),
                         "--timeout-ms", "20000"});
    const uint32_t port = probe.wait_until_listening();
    ASSERT_NE(port, 0u) << probe.output();
    for (const auto &[data, expected] : messages) {
        ASSERT_EQ(driver.send_to(port, data), 0);
    }
    EXPECT_EQ(probe.finish(), 0) << probe.output();
    const std::vector<std::string> lines = lines_of(probe.output());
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
    EXPECT_EQ(lines.back(), "listen nlctrl: 10 messages, 1 accepted, 9 refused; ended after 10 "
                            "messages");
}

TEST_F(GenlProbe, ListenEndsAtItsTimeOutAndAtAStopSignal)
{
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

    // Also when it was started with them blocked (a mask that a parent
    // passes on across exec): the listen lets them in while it waits.
    for (const bool blocked : {false, true}) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(blocked ? "blocked " : "") + strsignal(signal));
            start_options options;
            if (blocked) {
                options.blocked = {SIGINT, SIGTERM};
            }
            running_probe probe({"listen", "nlctrl"}, options);
            ASSERT_NE(probe.wait_until_listening(), 0u) << probe.output();
            kill(probe.pid(), signal);
            EXPECT_EQ(probe.finish(), 0) << probe.output();
            EXPECT_EQ(lines_of(probe.output()).back(),
                      std::string("listen nlctrl: 0 messages; ended by ") +
                          (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        }
    }
}

// Output that cannot be written is a failure, reported once, whatever the command.
TEST_F(GenlProbe, AFailedWriteOfTheOutputIsReportedAndFails)
{
    const std::string report = std::string("beeperkit-genl: cannot write to standard output: ") +
                               std::strerror(ENOSPC) + "\n";
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"list"},
        {"check", "nlctrl"},
        {"check", "nosuch-family"},
        {"listen", "nlctrl", "--timeout-ms", "0"},
    };
    for (const std::vector<std::string> &args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        start_options options;
        options.out_path = "/dev/full";
        running_probe probe(args, options);
        EXPECT_EQ(probe.finish(), 1);
        EXPECT_EQ(probe.output(), report);
    }
}

// Its output a pipe that nobody reads, the listen still ends at a stop signal.
TEST_F(GenlProbe, AStopSignalEndsAListenWhoseOutputIsBlocked)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Full before it starts, so that its first line cannot be written.
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const char chunk[4096] = {};
    while (write(ends[1], chunk, sizeof chunk) > 0) {
    }
    while (write(ends[1], chunk, 1) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start_options options;
        options.out_fd = ends[1];
        running_probe probe({"listen", "nlctrl"}, options);
        ASSERT_TRUE(probe.wait_until_asleep_catching(SIGTERM)) << probe.output();
        kill(probe.pid(), signal);
        EXPECT_EQ(probe.finish(), 1);
        EXPECT_EQ(probe.output(), "beeperkit-genl: output cut: the stop signal came while "
                                  "standard output was blocked\n");
    }
    close(ends[0]);
    close(ends[1]);
}

// --timeout-ms N lasts N from the start of the listen, however many messages
// arrive meanwhile; 0 ends at once. COMMAND 255 and ATTRS 64 are the bounds.
TEST_F(GenlProbe, ListenLastsItsTimeOutAlsoWhileMessagesArrive)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    constexpr int64_t timeout_ms = 400;
    running_probe probe({"listen", "nlctrl", "--timeout-ms", std::to_string(timeout_ms)});
    const uint32_t port = probe.wait_until_listening();
    ASSERT_NE(port, 0u) << probe.output();
    // Messages keep coming until it ends, or for 25 times its time-out.
    const auto sending_since = std::chrono::steady_clock::now();
    while (probe.running() &&
           std::chrono::steady_clock::now() - sending_since < std::chrono::milliseconds(10000)) {
        const int error = driver.send_to(port, message(GENL_ID_CTRL, 1, attr(1, le32(16))));
        if (error == ECONNREFUSED) {
            break; // it ended and closed its channel since it was seen running
        }
        ASSERT_EQ(error, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(probe.finish(), 0) << probe.output();
    EXPECT_GE(probe.run_ms(), timeout_ms);
    // Room for a slow start (an emulated board), far below the sending's end.
    EXPECT_LT(probe.run_ms(), timeout_ms + 5000);
    const std::vector<std::string> lines = lines_of(probe.output());
    ASSERT_GE(lines.size(), 3u) << probe.output();
    EXPECT_EQ(lines.back(), "listen nlctrl: " + std::to_string(lines.size() - 2) +
                                " messages; ended at the time-out of 400 ms");

    running_probe at_once({"listen", "nlctrl", "255", "64", "--timeout-ms", "0"});
    EXPECT_EQ(at_once.finish(), 0) << at_once.output();
    EXPECT_LT(at_once.run_ms(), 2000);
    EXPECT_EQ(lines_of(at_once.output()).back(),
              "listen nlctrl: 0 messages, 0 accepted, 0 refused; ended at the time-out of 0 ms");

    running_probe one({"listen", "nlctrl", "0", "0", "--count", "1", "--timeout-ms", "20000"});
    const uint32_t one_port = one.wait_until_listening();
    ASSERT_NE(one_port, 0u) << one.output();
    ASSERT_EQ(driver.send_to(one_port, message(GENL_ID_CTRL, 0, {})), 0);
    EXPECT_EQ(one.finish(), 0) << one.output();
    EXPECT_EQ(lines_of(one.output()).back(),
              "listen nlctrl: 1 message, 1 accepted, 0 refused; ended after 1 message");
}

// The netlink sockets of process `pid`, by port id, with their groups (the
// first 32), from the kernel's own table.
std::map<uint32_t, uint32_t> netlink_ports_of(pid_t pid)
{
    std::vector<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = opendir(fd_dir.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            char target[64] = {};
            const std::string path = fd_dir + "/" + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind("socket:[", 0) == 0) {
                inodes.push_back(std::string(target).substr(8, std::strlen(target) - 9));
            }
        }
        closedir(dir);
    }
    std::map<uint32_t, uint32_t> ports;
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, protocol, port, groups, rmem, wmem, dump, locks, drops, inode;
        fields >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >>
            inode;
        for (const std::string &own : inodes) {
            if (own == inode && protocol == std::to_string(NETLINK_GENERIC)) {
                ports[static_cast<uint32_t>(std::stoul(port))] =
                    static_cast<uint32_t>(std::stoul(groups, nullptr, 16));
            }
        }
    }
    return ports;
}

// A family that opens here whose id differs from its group's (and whose
// group has a bit in /proc/net/netlink); an empty name when there is none.
kernel_family family_with_a_group_of_its_own()
{
    kernel_family chosen;
    for (const kernel_family &family : kernel_families()) {
        int32_t family_id = -1;
        char group_name[GENL_NAMSIZ];
        uint32_t group_id = 0;
        const std::string quiet = captured_stdout([&] {
            const int channel =
                genl_open_channel(family.name.c_str(), &family_id, group_name, &group_id);
            if (channel >= 0) {
                genl_close_channel(channel);
            }
        });
        if (quiet.empty() && family_id != static_cast<int32_t>(group_id) && group_id <= 32) {
            chosen = family;
            break;
        }
    }
    return chosen;
}

// The announce line gives the family's id, its group's own id and the port
// of the very socket that joined the group.
TEST_F(GenlProbe, ListenAnnouncesTheFamilyItsGroupAndTheRealPort)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    const kernel_family chosen = family_with_a_group_of_its_own();
    SKIP_UNLESS_ABLE(chosen.name.empty()
                         ? "no family of this kernel opens with a group id apart from its own"
                         : "");
    taken_port taken;
    start_options options;
    options.before_exec = [&](pid_t pid) { taken.take(pid); };
    running_probe probe({"listen", chosen.name, "--count", "1", "--timeout-ms", "20000"}, options);
    const uint32_t port = probe.wait_until_listening();
    ASSERT_NE(port, 0u) << probe.output();
    EXPECT_EQ(lines_of(probe.output())[0],
              "listening to " + chosen.name + ": family " + std::to_string(chosen.id) + ", group " +
                  chosen.group_name + " (" + std::to_string(chosen.group_id) + "), port " +
                  std::to_string(port));
    const std::map<uint32_t, uint32_t> ports = netlink_ports_of(probe.pid());
    ASSERT_EQ(ports.count(port), 1u) << testing::PrintToString(ports);
    EXPECT_NE(port, static_cast<uint32_t>(probe.pid()));
    EXPECT_NE(ports.at(port) & (1u << (chosen.group_id - 1)), 0u) << ports.at(port);
    ASSERT_EQ(driver.send_to(port, message(chosen.id, 1, {})), 0);
    EXPECT_EQ(probe.finish(), 0) << probe.output();
}

// Fills the receive queue of every socket of this network namespace that
// joined the controller's group (with `count` notices of 224 bytes about no
// family). An empty text, or why it could not.
std::string flood_controller_group(int count)
{
    const int sender = bound_netlink_socket();
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1u << (GENL_ID_CTRL - 1);
    const bytes notice = message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(1, bytes(200)));
    std::string failure;
    for (int i = 0; i < count && failure.empty(); ++i) {
        if (sendto(sender, notice.data(), notice.size(), 0, reinterpret_cast<sockaddr *>(&group),
                   sizeof group) < 0) {
            failure = std::string("multicast refused: ") + std::strerror(errno);
        }
    }
    close(sender);
    return failure;
}

// True once the probe's output holds `text`, or false after ten seconds.
bool wait_for_output(const running_probe &probe, const std::string &text)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (probe.output().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A listen stopped while a burst overruns its queue (SIGSTOP, then SIGCONT),
// as when a reload of the driver hides among lost messages: `meanwhile`
// runs once it has resynchronised; then it is stopped with SIGTERM. In a
// network namespace of its own, where the multicast reaches no one else.
struct overrun_run {
    std::string why_not; // empty: it ran
    std::string failure; // what went wrong on the way
    int status = -2;
    std::vector<std::string> lines;
};

overrun_run run_through_an_overrun(const std::vector<std::string> &args,
                                   const std::function<void(running_probe &, uint32_t)> &meanwhile,
                                   const start_options &options = {})
{
    overrun_run run;
    run.why_not = in_private_netns([&] {
        running_probe probe(args, options);
        const uint32_t port = probe.wait_until_listening();
        if (port == 0 || !probe.wait_until_asleep_catching(SIGTERM)) {
            run.failure = "not listening: " + probe.output();
            return;
        }
        kill(probe.pid(), SIGSTOP);
        run.failure = flood_controller_group(5000);
        kill(probe.pid(), SIGCONT);
        if (run.failure.empty() && !wait_for_output(probe, "\nresync: ")) {
            run.failure = "no resync: " + probe.output();
        }
        if (run.failure.empty() && meanwhile) {
            meanwhile(probe, port);
        }
        kill(probe.pid(), SIGTERM);
        run.status = probe.finish();
        run.lines = lines_of(probe.output());
    });
    return run;
}

// The first line at or after `from` that starts with `prefix`; lines.size()
// when there is none.
size_t find_line(const std::vector<std::string> &lines, const std::string &prefix, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    return lines.size();
}

// Messages lost to a full receive queue: the overrun's line comes before the
// messages that were queued, as the socket reports it. Once they are read,
// the channel resolves and joins its family again (the lost datagrams may
// have held the controller's notices) and says what changed; the listen
// goes on and shows what comes after.
TEST_F(GenlProbe, AnOverrunIsShownAndTheChannelResynchronisedOnceItIsRead)
{
    const bytes later = message(GENL_ID_CTRL, 1, attr(1, le32(16)));
    const overrun_run run = run_through_an_overrun(
        {"listen", "nlctrl", "--timeout-ms", "20000"}, [&](running_probe &probe, uint32_t port) {
            datagram_sender driver;
            EXPECT_EQ(driver.send_to(port, later), 0);
            EXPECT_TRUE(wait_for_output(probe, ": 28 bytes, family 16")) << probe.output();
        });
    SKIP_UNLESS_ABLE(run.why_not);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 0) << testing::PrintToString(run.lines);
    const std::vector<std::string> &lines = run.lines;
    ASSERT_GE(lines.size(), 6u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1],
              std::string("overrun: the channel lost messages (") + std::strerror(ENOBUFS) + ")");
    const size_t resync = find_line(lines, "resync: ");
    ASSERT_LT(resync, lines.size());
    EXPECT_EQ(lines[resync], "resync: nlctrl unchanged: family 16, group notify (16)");
    EXPECT_EQ(find_line(lines, "resync: ", resync + 1), lines.size()) << "resynchronised twice";
    // Every queued message before it, the later one after it.
    ASSERT_GE(resync, 3u);
    for (size_t i = 2; i < resync; ++i) {
        EXPECT_NE(lines[i].find(": 224 bytes, family 16, command 1, 1 attribute"),
                  std::string::npos)
            << lines[i];
    }
    ASSERT_LT(resync + 1, lines.size());
    EXPECT_NE(lines[resync + 1].find(": 28 bytes, family 16, command 1, 1 attribute | 0: type 1 "
                                     "len 4 hex 10 00 00 00 = 16"),
              std::string::npos)
        << lines[resync + 1];
    EXPECT_EQ(lines.back().rfind("listen nlctrl: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(" messages; ended by SIGTERM"), std::string::npos) << lines.back();
}

// Started without standard input or output, the command's sockets never take
// their numbers: a closed output fails as closed, and is reported as such,
// instead of the lines going into the channel's socket.
TEST_F(GenlProbe, ClosedStandardStreamsNeverBecomeItsSockets)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    start_options no_input;
    no_input.close_in = true;
    running_probe probe({"listen", "nlctrl", "--count", "1", "--timeout-ms", "20000"}, no_input);
    const uint32_t port = probe.wait_until_listening();
    ASSERT_NE(port, 0u) << probe.output();
    char input[64] = {};
    const std::string input_link = "/proc/" + std::to_string(probe.pid()) + "/fd/0";
    EXPECT_GT(readlink(input_link.c_str(), input, sizeof input - 1), 0);
    EXPECT_EQ(std::string(input), "/dev/null");
    ASSERT_EQ(driver.send_to(port, message(GENL_ID_CTRL, 1, {})), 0);
    EXPECT_EQ(probe.finish(), 0) << probe.output();
    EXPECT_EQ(lines_of(probe.output()).back(), "listen nlctrl: 1 message; ended after 1 message");

    // Output closed, and input with it: the channel's two sockets would take
    // both numbers, and the lines would go into the second, so that the
    // listen would run on instead of ending at its first line.
    for (const bool input_too : {false, true}) {
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"listen", "nlctrl", "--timeout-ms", "20000"}, {"list"}}) {
            SCOPED_TRACE(args[0] + (input_too ? ", input closed too" : ""));
            start_options no_output;
            no_output.close_out = true;
            no_output.close_in = input_too;
            running_probe closed(args, no_output);
            EXPECT_EQ(closed.finish(), 1);
            EXPECT_LT(closed.run_ms(), 10000);
            EXPECT_EQ(closed.output(),
                      std::string("beeperkit-genl: cannot write to standard output: ") +
                          std::strerror(EBADF) + "\n");
        }
    }
}

// In a root without /dev/null (beeper-sim hides it): with its streams open
// the command needs none; with one closed it cannot keep its sockets off it,
// says so and fails before it writes a line.
TEST_F(GenlProbe, WithoutDevNullOnlyAClosedStreamIsRefused)
{
    std::vector<std::string> argv = target_command(BEEPER_SIM_PATH);
    argv.insert(argv.end(), {"--device", "missing", "--no-dev-null", "--"});
    const std::vector<std::string> probe = probe_command({"check", "nlctrl"});
    argv.insert(argv.end(), probe.begin(), probe.end());
    const process_result open_streams = run_process(argv);
    ASSERT_NE(open_streams.exit_status, 125) << open_streams.err;
    EXPECT_EQ(open_streams.exit_status, 0) << open_streams.err;
    EXPECT_EQ(open_streams.out.rfind("nlctrl: id 16, ", 0), 0u) << open_streams.out;

    const process_result closed_input = run_process(argv, false, {{STDIN_FILENO, ""}});
    EXPECT_EQ(closed_input.exit_status, 1);
    EXPECT_EQ(closed_input.out, "");
    EXPECT_EQ(closed_input.err,
              std::string("beeperkit-genl: cannot open /dev/null for a closed standard stream: ") +
                  std::strerror(ENOENT) + "\n");
}

// A run of the command with the fault plan preloaded: call `fail_at` (from
// 1; 0 for none) fails with `error`.
struct traced_run {
    int status = -1;
    std::string output;             // both streams
    std::vector<std::string> trace; // the calls made, one a line
};

// Runs it to its end; `meanwhile` acts on it while it runs.
// The fault plan's environment: call `fail_at` fails with `error` as
// `kind` (counting only the calls named `only`, when given).
std::vector<std::string> fault_environment(const std::string &trace_path, unsigned fail_at,
                                           int error, const std::string &kind = "error",
                                           const std::string &only = "")
{
    std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "BEEPERKIT_FAULT_TRACE=" + trace_path,
        "BEEPERKIT_FAULT_AT=" + std::to_string(fail_at),
        "BEEPERKIT_FAULT_ERRNO=" + std::to_string(error), "BEEPERKIT_FAULT_KIND=" + kind};
    if (!only.empty()) {
        environment.push_back("BEEPERKIT_FAULT_ONLY=" + only);
    }
    return environment;
}

traced_run run_traced(const std::vector<std::string> &args, unsigned fail_at, int error,
                      const std::function<void(running_probe &)> &meanwhile = {},
                      const std::string &kind = "error", const std::string &only = "")
{
    const scratch_dir scratch;
    const std::string trace_path = scratch.file("trace");
    start_options options;
    options.environment = fault_environment(trace_path, fail_at, error, kind, only);
    traced_run run;
    {
        running_probe probe(args, options);
        if (meanwhile) {
            meanwhile(probe);
        }
        run.status = probe.finish();
        run.output = probe.output();
    }
    std::ifstream in(trace_path);
    for (std::string line; std::getline(in, line);) {
        run.trace.push_back(line);
    }
    return run;
}

// The number (from 1) of the `nth` call in `trace` whose line starts with
// `call`; 0 when there is none.
unsigned call_number(const std::vector<std::string> &trace, const std::string &call, int nth = 1)
{
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].rfind(call, 0) == 0 && --nth == 0) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return 0;
}

// How many sends a listen makes before its first line.
int sends_before_listening(const std::vector<std::string> &trace)
{
    int sends = 0;
    for (const std::string &line : trace) {
        if (line.rfind("write 1 ", 0) == 0) {
            break;
        }
        sends += line.rfind("sendto ", 0) == 0 ? 1 : 0;
    }
    return sends;
}

// A system call that fails gives one report naming it and its error, and
// exit status 1, with nothing left open.
TEST_F(GenlProbe, AFailedSystemCallGivesOneReportAndFails)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    // Sends one message to the channel once it listens.
    const auto one_message = [&](running_probe &probe) {
        const uint32_t port = probe.wait_until_listening();
        if (port != 0) {
            EXPECT_EQ(driver.send_to(port, message(GENL_ID_CTRL, 1, {})), 0);
        }
    };
    const std::vector<std::string> listen = {"listen", "nlctrl",       "--count",
                                             "1",      "--timeout-ms", "20000"};
    const traced_run plain_list = run_traced({"list"}, 0, 0);
    const traced_run plain_listen = run_traced(listen, 0, 0, one_message);
    SKIP_UNLESS_ABLE(fault_plan_unloaded("beeperkit-genl", !plain_list.trace.empty()));
    ASSERT_EQ(plain_list.status, 0) << plain_list.output;
    ASSERT_EQ(plain_listen.status, 0) << plain_listen.output;
    EXPECT_EQ(plain_list.trace.back(), "descriptors left open: 0");
    // The channel's socket, and the calls made on it while it listens.
    const std::string bind_line = plain_listen.trace[call_number(plain_listen.trace, "bind ") - 1];
    const std::string sock = bind_line.substr(5);
    const unsigned first_write = call_number(plain_listen.trace, "write 1 ");
    const auto after_first_write = [&](const std::string &call) {
        for (size_t i = first_write; i < plain_listen.trace.size(); ++i) {
            if (plain_listen.trace[i].rfind(call, 0) == 0) {
                return static_cast<unsigned>(i + 1);
            }
        }
        return 0u;
    };
    const unsigned channel_wait = after_first_write("ppoll " + sock + " ");
    // The library's receive, which takes the group a datagram came on too.
    const unsigned channel_recv = after_first_write("recvmsg " + sock + " ");
    ASSERT_NE(first_write, 0u);
    ASSERT_NE(channel_wait, 0u) << testing::PrintToString(plain_listen.trace);
    ASSERT_NE(channel_recv, 0u) << testing::PrintToString(plain_listen.trace);

    struct fault_case {
        const char *name;
        std::vector<std::string> args;
        unsigned fail_at;
        int error;
        std::string report;
        bool message;
    };
    const std::string error_text = std::strerror(EACCES);
    const std::vector<fault_case> cases = {
        {"list: bind",
         {"list"},
         call_number(plain_list.trace, "bind "),
         EACCES,
         "binding a generic netlink socket failed: " + error_text,
         false},
        {"list: recv",
         {"list"},
         call_number(plain_list.trace, "recv "),
         ENOMEM,
         std::string("receiving the controller's reply failed: ") + std::strerror(ENOMEM),
         false},
        {"listen: bind", listen, call_number(plain_listen.trace, "bind "), EACCES,
         "cannot listen to nlctrl: binding a generic netlink socket failed: " + error_text, false},
        {"listen: ppoll", listen, channel_wait, ENOMEM,
         std::string("waiting for nlctrl failed: ") + std::strerror(ENOMEM), false},
        {"listen: recv", listen, channel_recv, ENOMEM,
         std::string("receiving from nlctrl failed: ") + std::strerror(ENOMEM), true},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.fail_at, 0u);
        const traced_run run =
            run_traced(c.args, c.fail_at, c.error,
                       c.message ? one_message : std::function<void(running_probe &)>{});
        EXPECT_EQ(run.status, 1) << run.output;
        std::vector<std::string> reports;
        for (const std::string &line : lines_of(run.output)) {
            if (line.rfind("beeperkit-genl: ", 0) == 0) {
                reports.push_back(line);
            }
        }
        EXPECT_EQ(reports, std::vector<std::string>{"beeperkit-genl: " + c.report}) << run.output;
        ASSERT_FALSE(run.trace.empty());
        EXPECT_EQ(run.trace.back(), "descriptors left open: 0");
    }
    // No line of the listen goes anywhere but standard output.
    for (const std::string &line : plain_listen.trace) {
        EXPECT_NE(line.rfind("write " + sock + " ", 0), 0u) << line;
    }
}

// The controller's notices that the family listened to went and came back
// (forged here: a real driver cannot be unloaded on this machine): each is
// shown, and after the return the channel rejoins the family, resolved anew.
TEST_F(GenlProbe, ListenFollowsAForgedRemovalAndReturnOfItsFamily)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    const kernel_family family = family_with_a_group_of_its_own();
    SKIP_UNLESS_ABLE(family.name.empty()
                         ? "no family of this kernel opens with a group id apart from its own"
                         : "");
    const auto notice = [](uint8_t command, const std::string &name, uint16_t id) {
        return message(GENL_ID_CTRL, command,
                       concat({attr(CTRL_ATTR_FAMILY_NAME, text_z(name)),
                               attr(CTRL_ATTR_FAMILY_ID, le16(id))}));
    };
    const std::vector<bytes> datagrams = {
        notice(CTRL_CMD_DELFAMILY, family.name, family.id),
        notice(CTRL_CMD_NEWFAMILY, "otherfamily", 0x7000),
        notice(CTRL_CMD_NEWFAMILY, family.name, family.id),
        message(family.id, 1, attr(1, le32(16))),
    };
    running_probe probe({"listen", family.name, "--count", std::to_string(datagrams.size()),
                         "--timeout-ms", "20000"});
    const uint32_t port = probe.wait_until_listening();
    ASSERT_NE(port, 0u) << probe.output();
    for (const bytes &datagram : datagrams) {
        ASSERT_EQ(driver.send_to(port, datagram), 0);
    }
    EXPECT_EQ(probe.finish(), 0) << probe.output();
    const std::vector<std::string> lines = lines_of(probe.output());
    ASSERT_EQ(lines.size(), 8u) << probe.output();
    const std::string id = std::to_string(family.id);
    EXPECT_EQ(lines[1].rfind("message 1: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "notice: " + family.name + " removed (family " + id + ")");
    EXPECT_EQ(lines[3].rfind("message 2: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("message 3: ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "notice: " + family.name + " added again: family " + id + ", group " +
                            family.group_name + " (" + std::to_string(family.group_id) + ")");
    EXPECT_EQ(lines[6].rfind("message 4: 28 bytes, family " + id + ", command 1, 1 attribute", 0),
              0u)
        << lines[6];
}

// After its family's return the listen resolves it anew (a request of its
// own, after the notice); when that fails, one report, and the listen ends.
TEST_F(GenlProbe, ListenThatCannotRejoinItsFamilySaysWhyAndFails)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    const kernel_family family = family_with_a_group_of_its_own();
    SKIP_UNLESS_ABLE(family.name.empty()
                         ? "no family of this kernel opens with a group id apart from its own"
                         : "");
    const bytes added = message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                                concat({attr(CTRL_ATTR_FAMILY_NAME, text_z(family.name)),
                                        attr(CTRL_ATTR_FAMILY_ID, le16(family.id))}));
    const auto family_returns = [&](running_probe &probe) {
        const uint32_t port = probe.wait_until_listening();
        if (port != 0) {
            EXPECT_EQ(driver.send_to(port, added), 0);
        }
    };
    const std::vector<std::string> listen = {"listen", family.name,    "--count",
                                             "1",      "--timeout-ms", "20000"};
    const traced_run plain = run_traced(listen, 0, 0, family_returns);
    SKIP_UNLESS_ABLE(fault_plan_unloaded("beeperkit-genl", !plain.trace.empty()));
    ASSERT_EQ(plain.status, 0) << plain.output;
    // The requests: the open's and the policy's, then, once it listens, the
    // rejoin's after the notice.
    const unsigned rejoin_send =
        call_number(plain.trace, "sendto ", sends_before_listening(plain.trace) + 1);
    ASSERT_NE(rejoin_send, 0u) << testing::PrintToString(plain.trace);
    const traced_run failed = run_traced(listen, rejoin_send, EACCES, family_returns);
    EXPECT_EQ(failed.status, 1) << failed.output;
    const std::vector<std::string> lines = lines_of(failed.output);
    ASSERT_GE(lines.size(), 3u) << failed.output;
    EXPECT_EQ(lines[2], "beeperkit-genl: cannot follow " + family.name +
                            ", added again as family " + std::to_string(family.id) +
                            ": sending the family request failed: " + std::strerror(EACCES));
    EXPECT_EQ(
        lines.back().rfind("listen " + family.name + ": 1 message; ended by a failed rejoin", 0),
        0u)
        << failed.output;
    EXPECT_EQ(failed.trace.back(), "descriptors left open: 0");
}

// A rejoin that finds the family gone (the fault plan misnames its request,
// so the controller really answers that it has no such family) does not
// end the listen: it says so, stays subscribed to the controller, and
// follows the family's return. Both rejoins: after a notice of its return,
// and after an overrun.
TEST_F(GenlProbe, ListenWaitsForAFamilyThatIsGoneWhenItRejoins)
{
    datagram_sender driver;
    SKIP_UNLESS_ABLE(driver.cannot_send());
    // A family apart from the controller, whose notices are then not its
    // messages, and one that a private network namespace has too.
    kernel_family family;
    SKIP_UNLESS_ABLE(in_private_netns([&] { family = family_with_a_group_of_its_own(); }));
    SKIP_UNLESS_ABLE(family.name.empty()
                         ? "no family of this kernel opens with a group id apart from its own"
                         : "");
    const std::string id = std::to_string(family.id);
    const bytes added = message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                                concat({attr(CTRL_ATTR_FAMILY_NAME, text_z(family.name)),
                                        attr(CTRL_ATTR_FAMILY_ID, le16(family.id))}));
    const bytes later = message(family.id, 1, attr(1, le32(16)));
    const std::string gone = family.name +
                             " is gone: no such family (the controller answered error 2, " +
                             std::strerror(ENOENT) + "); waiting for its return";
    const std::string back = "notice: " + family.name + " added again: family " + id + ", group " +
                             family.group_name + " (" + std::to_string(family.group_id) + ")";
    const std::string later_line = ": 28 bytes, family " + id + ", command 1";
    const std::vector<std::string> listen = {"listen", family.name, "--timeout-ms", "20000"};
    // The family's return, announced once the listen is ready; then one of
    // its messages. From a sender of the listen's own network namespace.
    const auto returns = [&](running_probe &probe, uint32_t port) {
        const datagram_sender sender;
        EXPECT_EQ(sender.send_to(port, added), 0);
        EXPECT_TRUE(wait_for_output(probe, back)) << probe.output();
        EXPECT_EQ(sender.send_to(port, later), 0);
        EXPECT_TRUE(wait_for_output(probe, later_line)) << probe.output();
    };
    const auto check = [&](const std::vector<std::string> &lines, const std::string &absent_line) {
        const size_t absent = find_line(lines, absent_line);
        ASSERT_LT(absent, lines.size()) << testing::PrintToString(lines);
        EXPECT_EQ(lines[absent], absent_line + gone);
        const size_t rejoined = find_line(lines, back, absent);
        ASSERT_LT(rejoined, lines.size()) << testing::PrintToString(lines);
        const size_t shown = find_line(lines, "message ", rejoined);
        ASSERT_LT(shown, lines.size()) << testing::PrintToString(lines);
        EXPECT_NE(lines[shown].find(later_line), std::string::npos) << lines[shown];
        EXPECT_NE(lines.back().find("; ended by SIGTERM"), std::string::npos) << lines.back();
    };

    // The sends before it listens (the open's request, the policy's); the
    // rejoin's is the next.
    const traced_run plain = run_traced({"listen", family.name, "--timeout-ms", "0"}, 0, 0);
    SKIP_UNLESS_ABLE(fault_plan_unloaded("beeperkit-genl", !plain.trace.empty()));
    const int rejoin_send = sends_before_listening(plain.trace) + 1;
    // After a notice.
    {
        SCOPED_TRACE("after a notice of its return");
        const traced_run run = run_traced(
            listen, static_cast<unsigned>(rejoin_send), 0,
            [&](running_probe &probe) {
                const uint32_t port = probe.wait_until_listening();
                ASSERT_NE(port, 0u) << probe.output();
                EXPECT_EQ(driver.send_to(port, added), 0);
                EXPECT_TRUE(wait_for_output(probe, "notice: " + family.name + " is gone"))
                    << probe.output();
                returns(probe, port);
                kill(probe.pid(), SIGTERM);
            },
            "misname", "sendto");
        SKIP_UNLESS_ABLE(fault_plan_unloaded("beeperkit-genl", !run.trace.empty()));
        EXPECT_EQ(run.status, 0) << run.output;
        check(lines_of(run.output), "notice: ");
        EXPECT_EQ(run.trace.back(), "descriptors left open: 0");
    }
    // After an overrun: the resynchronising rejoin's request is the same send.
    {
        SCOPED_TRACE("after an overrun");
        const scratch_dir scratch;
        start_options options;
        options.environment = fault_environment(
            scratch.file("trace"), static_cast<unsigned>(rejoin_send), 0, "misname", "sendto");
        const overrun_run run = run_through_an_overrun(listen, returns, options);
        SKIP_UNLESS_ABLE(run.why_not);
        ASSERT_EQ(run.failure, "");
        EXPECT_EQ(run.status, 0) << testing::PrintToString(run.lines);
        check(run.lines, "resync: ");
    }
}

} // namespace
