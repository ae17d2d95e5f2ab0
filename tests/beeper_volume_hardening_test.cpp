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

#include "toolkit/beeper_volume_fixture.h"

namespace {

using CommandHardening = BeeperVolumeCommand;

constexpr size_t LARGEST_ARGUMENT = 128 * 1024 - 1;

// The sanitizer builds build the command sanitized too; its runtime needs
// descriptors of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool COMMAND_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool COMMAND_SANITIZED = true;
#else
constexpr bool COMMAND_SANITIZED = false;
#endif
#else
constexpr bool COMMAND_SANITIZED = false;
#endif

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
        setup.sim_flags = {c.flag};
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
// finds it by the device's descriptor (0, 1 or 2) and moves the device off
// that number, leaving the stream closed: the device receives the one record
// (or the part of it that a short write takes) and none of the texts. The
// texts of the open streams, their order and the exit status are those of any
// other run; nothing but the device is opened, and nothing stays open.
TEST_F(CommandHardening, ClosedStandardStreamsNeverBecomeTheDevice)
{
    using calls = std::vector<std::string>;
    // The device's open, the close of the number it took, the write, its close.
    const calls moved = {"open", "close", "write", "close"};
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
    } cases[] = {
        {{1}, {}, 0, "", "", whole, moved},
        {{1}, short_write, 1, "", WRITE_FAILED + "short write\n", whole / 2, moved},
        {{1}, {3, EIO}, 1, "", WRITE_FAILED + std::strerror(EIO) + "\n", 0, moved},
        {{2}, short_write, 1, will_change(16), "", whole / 2, moved},
        {{2}, {3, EIO}, 1, will_change(16), "", 0, moved},
        {{0}, {}, 0, success_for(16), "", whole, moved},
        {{1, 2}, short_write, 1, "", "", whole / 2, moved},
        {{0, 1, 2}, {}, 0, "", "", whole, moved},
        // The device cannot be opened: its reason is reported, on a closed
        // standard output as on any other.
        {{1}, {1, ENOENT}, 1, "", OPEN_FAILED + std::strerror(ENOENT) + "\n", 0, {"open"}},
        // The number it took is closed even when that close fails.
        {{1}, {2, EIO}, 0, "", "", whole, moved},
    };
    char device_open[64];
    std::snprintf(device_open, sizeof device_open, "open /dev/input/beeper0 0x%x", O_RDWR);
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
        ASSERT_FALSE(seen.call_lines.empty());
        EXPECT_EQ(seen.call_lines[0], device_open);
        if (seen.call_lines.size() > 1) {
            // The number that the device took first, lowest of the closed ones.
            EXPECT_EQ(seen.call_lines[1], "close " + std::to_string(c.closed.front()));
        }
        EXPECT_EQ(seen.fds_left, 0);
    }
}

// With its streams open the guard costs nothing: the device stays where it
// was opened, and the command makes only the calls of its work.
TEST_F(CommandHardening, OpenStandardStreamsCostNoCall)
{
    const command_result seen = run_traced({"16"}, {});
    SKIP_UNLESS_ABLE(fault_plan_unloaded("beeper-volume", seen.traced));
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"open", "write", "close"}));
}

// A root without /dev/null (a bare chroot, an early initramfs) takes nothing
// from the command: with standard output and error closed it writes the one
// record and succeeds.
TEST_F(CommandHardening, ClosedStreamsWithoutDevNull)
{
    for (const std::vector<int> &closed : {std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(std::to_string(closed.size()) + " streams closed");
        device_.empty();
        command_setup setup;
        setup.sim_flags = {"--no-dev-null"};
        for (const int fd : closed) {
            setup.starts.push_back({fd, ""});
        }
        const process_result result = run({"16"}, setup).process;
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(device_bytes().size(), sizeof(input_event));
    }
    // /dev/null really is missing there: beeper-sim's decoder, run inside,
    // cannot open it.
    std::vector<std::string> look = target_command(BEEPER_SIM_PATH);
    look.insert(look.end(), {"--device", device_.sim_device(), "--no-dev-null", "--"});
    const std::vector<std::string> decode = target_command(BEEPER_SIM_PATH);
    look.insert(look.end(), decode.begin(), decode.end());
    look.insert(look.end(), {"--decode", "/dev/null"});
    const process_result inside = run_process(look);
    EXPECT_EQ(inside.exit_status, 1);
    EXPECT_EQ(inside.err, std::string("beeper-sim: /dev/null: ") + std::strerror(ENOENT) + "\n");
}

// With no number above 2 free for it (a limit of 3 open files), the device
// cannot leave the closed stream's number: the command says so, writes
// nothing to the device and fails, before any text could reach it.
TEST_F(CommandHardening, DeviceThatCannotLeaveAClosedStreamIsNotWritten)
{
    SKIP_UNLESS_ABLE(runs_through_emulator() &&
                             target_command("x").front().find("qemu-") != std::string::npos
                         ? "qemu-user needs descriptors of its own above the limit; the full ARM "
                           "system runs this case"
                         : "");
    SKIP_UNLESS_ABLE(COMMAND_SANITIZED ? "the sanitizer's runtime in the command needs "
                                         "descriptors of its own above the limit"
                                       : "");
    command_setup setup;
    setup.sim_flags = {"--open-files", "3"};
    setup.starts.push_back({STDOUT_FILENO, ""});
    const process_result result = run({"16"}, setup).process;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("Could not keep the beeper device off a closed standard "
                                      "stream: ") +
                              std::strerror(EINVAL) + "\n");
    EXPECT_EQ(device_bytes().size(), 0u);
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
