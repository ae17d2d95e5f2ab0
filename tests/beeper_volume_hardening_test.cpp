// The real beeper-volume under beeper-sim, given what no user should give it
// and made to fail at each of its system calls. (Every ordinary class of
// refused argument is in beeper_volume_test.cpp; the sanitizer builds run
// both files with the command sanitized too.)
//
// The kernel takes one argument of at most 128 KiB, its terminating zero
// included, and refuses to start a program with a longer one (E2BIG), so the
// largest arguments here are one byte short of that.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beeper_volume_fixture.h"

namespace {

using CommandHardening = BeeperVolumeCommand;

constexpr size_t LARGEST_ARGUMENT = 128 * 1024 - 1;

TEST_F(CommandHardening, ArgumentsOfAnySizeAndByte)
{
    const std::vector<std::string> refused = {
        std::string(LARGEST_ARGUMENT, '9'),
        std::string(LARGEST_ARGUMENT, 'x'),
        std::string(LARGEST_ARGUMENT - 3, ' ') + "16x",
        std::string(LARGEST_ARGUMENT - 2, '0') + "8",
        "\xff",
        "\x80",
        "16\xff",
        "\xc2\xa0"
        "16",                       // no-break space
        "\xef\xbc\x91\xef\xbc\x96", // fullwidth digits one and six
        "1\xe2\x80\x8b"
        "6", // zero-width space
        "\xe2\x88\x92"
        "16", // minus sign
    };
    for (const std::string &arg : refused) {
        SCOPED_TRACE(arg.size() > 16 ? std::to_string(arg.size()) + " bytes" : "\"" + arg + "\"");
        const process_result result = run({arg}).process;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, REFUSED);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(device_bytes().empty()) << "a refused argument reached the device";
    }
    // White space of any length before a number is white space.
    const process_result spaced = run({std::string(LARGEST_ARGUMENT - 2, ' ') + "16"}).process;
    EXPECT_EQ(spaced.exit_status, 0);
    EXPECT_EQ(spaced.out, success_for(16));
}

TEST_F(CommandHardening, MebibyteOfArgumentsIsTheWrongCount)
{
    // 1 MiB in eight arguments: the usage text alone.
    const std::vector<std::string> eight(8, std::string(LARGEST_ARGUMENT, '7'));
    const process_result result = run(eight).process;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, usage_for(BEEPER_VOLUME_PATH));
    EXPECT_TRUE(device_bytes().empty());
}

TEST_F(CommandHardening, EmptyProgramName)
{
    SKIP_UNLESS_ABLE(runs_through_emulator()
                         ? "a program started through an emulator or loader always gets its own "
                           "path as argv[0]; the full ARM system runs this case"
                         : "");
    const struct {
        const char *flag;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"--empty-argv", {}, 1, usage_for("beeper-volume")},
        {"--empty-name", {}, 1, usage_for("beeper-volume")},
        {"--empty-name", {"16", "17"}, 1, usage_for("beeper-volume")},
        {"--empty-name", {"abc"}, 1, REFUSED},
        {"--empty-name", {"16"}, 0, success_for(16)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " with " + std::to_string(c.args.size()) + " arguments");
        device_.empty();
        command_setup setup;
        setup.sim_flag = c.flag;
        const process_result result = run(c.args, setup).process;
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(device_bytes().size(), c.status == 0 ? sizeof(input_event) : 0u);
    }
}

TEST_F(CommandHardening, EverySystemCallOfTheCommandFailsInTurn)
{
    using calls = std::vector<std::string>;
    const calls all = {"open", "write", "close"};
    const struct {
        std::string arg;
        command_fault fault;
        int status;
        std::string out;
        std::string err;
        size_t device_bytes;
        calls made;
    } cases[] = {
        {"16", {}, 0, success_for(16), "", sizeof(input_event), all},
        {"16", {1, EACCES}, 1, START, OPEN_FAILED + std::strerror(EACCES) + "\n", 0, {"open"}},
        {"16", {2, EIO}, 1, will_change(16), WRITE_FAILED + std::strerror(EIO) + "\n", 0, all},
        {"16",
         {2, 0, "short"},
         1,
         will_change(16),
         WRITE_FAILED + "short write\n",
         sizeof(input_event) / 2,
         all},
        // A write that takes nothing, errno naming something else: still a short write.
        {"16", {2, EIO, "empty"}, 1, will_change(16), WRITE_FAILED + "short write\n", 0, all},
        {"16", {3, EIO}, 0, success_for(16), "", sizeof(input_event), all},
        {"abc", {}, 1, REFUSED, "", 0, {"open", "close"}},
        {"abc", {1, ENOENT}, 1, START, OPEN_FAILED + std::strerror(ENOENT) + "\n", 0, {"open"}},
        {"abc", {2, EIO}, 1, REFUSED, "", 0, {"open", "close"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg + ", call " + std::to_string(c.fault.at) + " fails (" + c.fault.kind +
                     " " + std::to_string(c.fault.error) + ")");
        device_.empty();
        const command_result seen = run_traced({c.arg}, c.fault);
        SKIP_UNLESS_ABLE(fault_plan_unloaded("beeper-volume", seen.traced));
        EXPECT_EQ(seen.process.exit_status, c.status);
        EXPECT_EQ(seen.process.out, c.out);
        EXPECT_EQ(seen.process.err, c.err);
        EXPECT_EQ(device_bytes().size(), c.device_bytes);
        EXPECT_EQ(seen.calls, c.made);
        EXPECT_EQ(seen.fds_left, 0) << "the device was left open";
        // The device is opened read-write, blocking, with no other flag (no
        // O_TRUNC, O_APPEND, O_CREAT or O_NONBLOCK).
        char open_line[64];
        std::snprintf(open_line, sizeof open_line, "open /dev/input/beeper0 0x%x", O_RDWR);
        EXPECT_EQ(seen.call_lines.at(0), open_line);
    }
}

} // namespace

// Started with standard streams closed (`>&-`, `2>&-`, `<&-`), the command
// takes their numbers with /dev/null before it opens the device, so that the
// device never becomes a stream: it receives the one record (or the part of
// it that a short write takes) and none of the texts. The texts of the open
// streams, their order and the exit status are those of any other run.
TEST_F(CommandHardening, ClosedStandardStreamsNeverBecomeTheDevice)
{
    using calls = std::vector<std::string>;
    auto open_line = [](int flags) {
        char line[64];
        std::snprintf(line, sizeof line, "open /dev/null 0x%x", static_cast<unsigned>(flags));
        return std::string(line);
    };
    const std::string null_open = open_line(O_RDONLY);
    const std::string null_write_only = open_line(O_WRONLY);
    const calls filled_once = {"open", "open", "write", "close"};
    const command_fault short_write = {3, 0, "short"};
    const size_t whole = sizeof(input_event);
    const struct {
        std::vector<int> closed;
        command_fault fault;
        int status;
        std::string out;
        std::string err;
        size_t device_bytes;
        calls made;
        std::vector<std::string> null_opens; // the first trace lines
    } cases[] = {
        {{1}, {}, 0, "", "", whole, filled_once, {null_open}},
        {{1},
         short_write,
         1,
         "",
         WRITE_FAILED + "short write\n",
         whole / 2,
         filled_once,
         {null_open}},
        {{1},
         {3, EIO},
         1,
         "",
         WRITE_FAILED + std::strerror(EIO) + "\n",
         0,
         filled_once,
         {null_open}},
        {{2}, short_write, 1, will_change(16), "", whole / 2, filled_once, {null_open}},
        {{2}, {3, EIO}, 1, will_change(16), "", 0, filled_once, {null_open}},
        {{0}, {}, 0, success_for(16), "", whole, filled_once, {null_write_only}},
        {{1, 2},
         {4, 0, "short"},
         1,
         "",
         "",
         whole / 2,
         {"open", "open", "open", "write", "close"},
         {null_open, null_open}},
        {{0, 1, 2},
         {},
         0,
         "",
         "",
         whole,
         {"open", "open", "open", "open", "write", "close"},
         {null_write_only, null_open, null_open}},
        // The device cannot be opened: its reason is reported, on a closed
        // standard output as on any other.
        {{1},
         {2, ENOENT},
         1,
         "",
         OPEN_FAILED + std::strerror(ENOENT) + "\n",
         0,
         {"open", "open"},
         {null_open}},
        // Without /dev/null the command ends before it opens the device.
        {{1},
         {1, ENOENT},
         1,
         "",
         std::string("Could not open /dev/null for a closed standard stream: ") +
             std::strerror(ENOENT) + "\n",
         0,
         {"open"},
         {null_open}},
    };
    for (const auto &c : cases) {
        std::string closed;
        for (const int fd : c.closed) {
            closed += " " + std::to_string(fd) + ">&-";
        }
        SCOPED_TRACE("beeper-volume 16" + closed + ", call " + std::to_string(c.fault.at) +
                     " fails (" + c.fault.kind + " " + std::to_string(c.fault.error) + ")");
        device_.empty();
        command_setup setup;
        for (const int fd : c.closed) {
            setup.starts.push_back({fd, ""});
        }
        const command_result seen = run_traced({"16"}, c.fault, setup);
        SKIP_UNLESS_ABLE(fault_plan_unloaded("beeper-volume", seen.traced));
        EXPECT_EQ(seen.process.exit_status, c.status);
        EXPECT_EQ(seen.process.out, c.out);
        EXPECT_EQ(seen.process.err, c.err);
        EXPECT_EQ(device_bytes().size(), c.device_bytes) << "texts reached the device";
        EXPECT_EQ(seen.calls, c.made);
        ASSERT_GE(seen.call_lines.size(), c.null_opens.size());
        EXPECT_EQ(std::vector<std::string>(seen.call_lines.begin(),
                                           seen.call_lines.begin() +
                                               static_cast<long>(c.null_opens.size())),
                  c.null_opens);
        // What stands in for a closed stream stays open for the process's
        // life; the device never does.
        const bool filled = c.fault.at != 1;
        EXPECT_EQ(seen.fds_left, filled ? static_cast<int>(c.closed.size()) : 0);
    }
}

// Standard output that refuses every write (`>/dev/full`): the buffered start
// line fails to go out before the report, and the report still names why the
// device could not be opened.
TEST_F(CommandHardening, MissingDeviceWithOutputOnDevFull)
{
    command_setup setup = on_device("missing");
    setup.starts.push_back({STDOUT_FILENO, "/dev/full"});
    const process_result result = run({"16"}, setup).process;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, OPEN_FAILED + std::strerror(ENOENT) + "\n");
}
