// The real beeper-volume binary, run in a private mount namespace in which
// /dev/input/beeper0 is whatever the case needs.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/input.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/beeper_volume_fixture.h"

namespace {

using BeeperVolume = BeeperVolumeCommand;

// The bytes that the kernel reads: both time fields zero (all bytes before
// the last 8), then EV_SND, code 3 and the level, little-endian. On the
// 32-bit target the record is 16 bytes, also with a 64-bit time_t (glibc's
// input_event keeps the kernel's 32-bit fields there): for 16 that is
// 00 00 00 00 00 00 00 00 12 00 03 00 10 00 00 00.
std::vector<uint8_t> volume_record(int32_t level)
{
    // The length comes from the header's input_event, so the zeros follow the target: a 24-byte
    // record, as on 64-bit Linux, starts with 16 of them, the 16-byte one with 8.
    std::vector<uint8_t> record(sizeof(input_event) - 8, 0);
    // Going through uint32_t keeps the shifts below free of sign extension and gives the two's
    // complement bytes: -5 becomes 0xfffffffb, so the record ends in fb ff ff ff.
    const auto u = static_cast<uint32_t>(level);
    const uint8_t tail[] = {0x12,
                            0x00,
                            0x03,
                            0x00,
                            static_cast<uint8_t>(u),
                            static_cast<uint8_t>(u >> 8),
                            static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 24)};
    record.insert(record.end(), tail, tail + sizeof tail);
    return record;
}

// volume_record() takes its size from the same header, so a different 32-bit layout would change
// the expected bytes silently; this stops the build instead. With an 8-byte long the first operand
// is true and nothing is demanded.
static_assert(sizeof(long) != 4 || sizeof(input_event) == 16, "the 32-bit record is 16 bytes");

TEST_F(BeeperVolume, WrongArgumentCountPrintsUsageAndTouchesNothing)
{
    const std::vector<std::string> counts[] = {{}, {"16", "16"}, {"1", "2", "3"}};
    for (const auto &args : counts) {
        SCOPED_TRACE(args.size());
        // The local hides the fixture's run() from its own initializer onwards, so the call has to
        // go through this->.
        const process_result run = this->run(args).process;
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, usage_for(BEEPER_VOLUME_PATH));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(device_bytes().empty());
    }
}

TEST_F(BeeperVolume, WritesOneRecordForEveryLevelThatConverts)
{
    // The prefix picks the base as in a C literal: 0x10 is 16 and 010 is octal, so 8. The last two
    // rows are the limits of the record's 32-bit value.
    const struct {
        const char *arg;
        int32_t level;
    } cases[] = {
        {"16", 16},
        {"-1", -1},
        {"0", 0},
        {"-5", -5},
        {"0x10", 16},
        {"0X10", 16},
        {"010", 8},
        {" 16", 16},
        {"\t16", 16},
        {"+7", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        // Neighbouring rows can expect the same record (0x10 and 0X10 both give 16), so without
        // emptying the file a run that wrote nothing would pass on the bytes of the one before.
        device_.empty();
        const process_result run = this->run({c.arg}).process;
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, success_for(c.level));
        EXPECT_EQ(run.err, "");
        // Comparing the whole content also catches a second record or stray text after the first.
        EXPECT_EQ(device_bytes(), volume_record(c.level));
    }
}

TEST_F(BeeperVolume, RefusesEveryArgumentThatDoesNotConvert)
{
    // White space is accepted before a number but not after it, 08 fails because 8 is no octal
    // digit, and 2147483648 and -2147483649 lie one step outside the 32-bit range.
    std::vector<std::string> refused = {
        "",
        "abc",
        "12abc",
        "1.5",
        "1e3",
        "16 ",
        "16\n",
        "+",
        "-",
        "- 16",
        "08",
        "0x",
        "0xg",
        "2147483648",
        "-2147483649",
        "4294967296",
        "99999999999999999999999",
    };
    if (sizeof(long) > 4) {
        // Wider than the record's value field: refused, never truncated.
        refused.emplace_back("9223372036854775807");
        refused.emplace_back("-9223372036854775808");
        // This is 2^32 + 16: cut to 32 bits it would pass as the valid level 16.
        refused.emplace_back("0x100000010");
    }
    for (const std::string &arg : refused) {
        SCOPED_TRACE("\"" + arg + "\"");
        const process_result run = this->run({arg}).process;
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, REFUSED);
        EXPECT_EQ(run.err, "");
        // The file is not emptied between arguments, so a byte written for one of them fails the
        // later ones too.
        EXPECT_TRUE(device_bytes().empty()) << "a refused level reached the device";
    }
}

TEST_F(BeeperVolume, MissingDeviceIsReportedBeforeTheArgumentIsExamined)
{
    // Both arguments must give the same output: abc would add the refusal line to START if it were
    // examined before the open.
    for (const char *arg : {"16", "abc"}) {
        SCOPED_TRACE(arg);
        const process_result run = this->run({arg}, on_device("missing")).process;
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, START);
        EXPECT_EQ(run.err, OPEN_FAILED + std::strerror(ENOENT) + "\n");
    }
}

TEST_F(BeeperVolume, FailedWriteIsReportedAsFailure)
{
    const process_result run = this->run({"16"}, on_device("full")).process;
    EXPECT_EQ(run.exit_status, 1);
    // The announcement of the new level is expected although the write fails, since it is printed
    // before the write.
    EXPECT_EQ(run.out, will_change(16));
    EXPECT_EQ(run.err, WRITE_FAILED + std::strerror(ENOSPC) + "\n");
}

// With both streams on one pipe (`2>&1 | tee log`), the lines come in the
// order the run makes them, on every path that writes standard error.
TEST_F(BeeperVolume, OutputOnOneStreamComesInTheOrderItIsMade)
{
    const struct {
        const char *name;
        std::string device;
        command_fault fault; // on the command's calls: open, write, close
        std::string arg;
        std::string lines;
    } cases[] = {
        {"missing device", "missing", {}, "16", START + OPEN_FAILED + std::strerror(ENOENT) + "\n"},
        {"open refused", "", {1, EACCES}, "16", START + OPEN_FAILED + std::strerror(EACCES) + "\n"},
        {"write to /dev/full",
         "full",
         {},
         "16",
         will_change(16) + WRITE_FAILED + std::strerror(ENOSPC) + "\n"},
        {"short write",
         "",
         {2, 0, "short"},
         "16",
         will_change(16) + WRITE_FAILED + "short write\n"},
        {"write of nothing",
         "",
         {2, EIO, "empty"},
         "16",
         will_change(16) + WRITE_FAILED + "short write\n"},
        {"success", "", {}, "16", success_for(16)},
        {"refused level", "", {}, "abc", REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        command_setup setup = on_device(c.device);
        // Standard error then arrives in process.out, so the one comparison below checks both the
        // texts and their order.
        setup.one_stream = true;
        // A fault whose call number is 0 means none is planned, and the command runs untraced.
        const command_result seen =
            c.fault.at > 0 ? run_traced({c.arg}, c.fault, setup) : run({c.arg}, setup);
        if (c.fault.at > 0) {
            SKIP_UNLESS_ABLE(fault_plan_unloaded("beeper-volume", seen.traced));
        }
        // The expected status is derived from the text: the success row alone expects 0.
        EXPECT_EQ(seen.process.exit_status, c.lines == success_for(16) ? 0 : 1);
        EXPECT_EQ(seen.process.out, c.lines);
    }
}

} // namespace
