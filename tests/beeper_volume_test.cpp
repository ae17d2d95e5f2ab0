// The real beeper-volume binary, run in a private mount namespace in which
// /dev/input/beeper0 is whatever the case needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "beeper_volume_fixture.h"
#include "run_process.h"

namespace {

std::string success_for(int32_t level)
{
    return START + "Will change beeper volume to " + std::to_string(level) + " \n" +
           "Finished volume change\n";
}

// The bytes that the kernel reads: both time fields zero, EV_SND, code 3, the
// level in little-endian order. The time fields take all bytes before the last 8.
std::vector<uint8_t> volume_record(int32_t level)
{
    std::vector<uint8_t> bytes(sizeof(input_event) - 8, 0);
    const auto u = static_cast<uint32_t>(level);
    const uint8_t tail[] = {0x12,
                            0x00,
                            0x03,
                            0x00,
                            static_cast<uint8_t>(u),
                            static_cast<uint8_t>(u >> 8),
                            static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 24)};
    bytes.insert(bytes.end(), tail, tail + sizeof tail);
    return bytes;
}

class BeeperVolume : public ::testing::Test {
protected:
    // Runs the command with a regular file as the beeper.
    process_result run_with_file(const std::vector<std::string> &args)
    {
        return run_sandboxed(device_.sim_device(), args);
    }

    process_result run_sandboxed(const std::string &device, const std::vector<std::string> &args,
                                 bool empty_argv = false)
    {
        std::vector<std::string> argv = target_command(BEEPER_SIM_PATH);
        argv.insert(argv.end(), {"--device", device});
        if (empty_argv) {
            argv.emplace_back("--empty-argv");
        }
        argv.emplace_back("--");
        const std::vector<std::string> volume = target_command(BEEPER_VOLUME_PATH);
        argv.insert(argv.end(), volume.begin(), volume.end());
        argv.insert(argv.end(), args.begin(), args.end());
        process_result result = run_process(argv);
        if (result.exit_status == 125) {
            ADD_FAILURE() << "no private mount namespace: " << result.err;
        }
        return result;
    }

    std::vector<uint8_t> device_bytes() const { return device_.bytes(); }

    scratch_device device_;
};

TEST_F(BeeperVolume, WrongArgumentCountPrintsUsageAndTouchesNothing)
{
    const std::vector<std::string> counts[] = {{}, {"16", "16"}, {"1", "2", "3"}};
    for (const auto &args : counts) {
        SCOPED_TRACE(args.size());
        const process_result run = run_with_file(args);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, usage_for(BEEPER_VOLUME_PATH));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(device_bytes().empty());
    }
}

TEST_F(BeeperVolume, EmptyArgumentVectorNamesTheProgram)
{
    if (runs_through_emulator()) {
        GTEST_SKIP() << "a program started through an emulator or loader always gets its own "
                        "path as argv[0]; the full ARM system runs this case";
    }
    const process_result run = run_sandboxed(device_.sim_device(), {}, true);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, usage_for("beeper-volume"));
    EXPECT_TRUE(device_bytes().empty());
}

TEST_F(BeeperVolume, WritesOneRecordForEveryLevelThatConverts)
{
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
        device_.empty();
        const process_result run = run_with_file({c.arg});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, success_for(c.level));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(device_bytes(), volume_record(c.level));
    }
}

TEST_F(BeeperVolume, RecordBytesForSixteenAndMinusOne)
{
    // The tail of the record as the 32-bit target lays it out.
    const uint8_t sixteen[] = {0x12, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00};
    const uint8_t minus_one[] = {0x12, 0x00, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        const char *arg;
        const uint8_t *tail;
    } cases[] = {{"16", sixteen}, {"-1", minus_one}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        device_.empty();
        ASSERT_EQ(run_with_file({c.arg}).exit_status, 0);
        const std::vector<uint8_t> bytes = device_bytes();
        ASSERT_EQ(bytes.size(), sizeof(input_event));
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end() - 8),
                  std::vector<uint8_t>(sizeof(input_event) - 8, 0));
        EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 8, c.tail, 8), 0);
    }
}

// On a 32-bit build the record is the target's own, byte for byte, also with
// a 64-bit time_t (where glibc's input_event keeps the kernel's 32-bit fields).
TEST_F(BeeperVolume, ThirtyTwoBitRecordIsSixteenBytes)
{
    if (sizeof(long) != 4) {
        GTEST_SKIP() << "long is " << sizeof(long) * 8 << " bits wide here; the 32-bit builds "
                     << "run this case";
    }
    EXPECT_EQ(sizeof(input_event), 16u) << "time_t is " << sizeof(time_t) * 8 << " bits";
    const struct {
        const char *arg;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"16", {0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00}},
        {"-1", {0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x00, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        device_.empty();
        ASSERT_EQ(run_with_file({c.arg}).exit_status, 0);
        EXPECT_EQ(device_bytes(), c.bytes);
    }
}

TEST_F(BeeperVolume, RefusesEveryArgumentThatDoesNotConvert)
{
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
        refused.emplace_back("0x100000010");
    }
    for (const std::string &arg : refused) {
        SCOPED_TRACE("\"" + arg + "\"");
        const process_result run = run_with_file({arg});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, REFUSED);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(device_bytes().empty()) << "a refused level reached the device";
    }
}

TEST_F(BeeperVolume, MissingDeviceIsReportedBeforeTheArgumentIsExamined)
{
    for (const char *arg : {"16", "abc"}) {
        SCOPED_TRACE(arg);
        const process_result run = run_sandboxed("missing", {arg});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, START);
        EXPECT_EQ(run.err, "Could not access beeper device\n: No such file or directory\n");
    }
}

TEST_F(BeeperVolume, FailedWriteIsReportedAsFailure)
{
    const process_result run = run_sandboxed("full", {"16"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, START + "Will change beeper volume to 16 \n");
    EXPECT_EQ(run.err, "Could not write volume event: No space left on device\n");
}

} // namespace
