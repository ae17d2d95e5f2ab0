// What differs between the board's kernels for a program of this build, on
// the emulated board only: the 32-bit kernel runs armhf programs natively,
// the 64-bit kernel armhf ones through its compat layer and arm64 ones
// natively. evdev takes the size of an input_event record from the process
// that writes it, each call, and uname tells an armhf process of a 64-bit
// kernel the kernel's machine.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "genl/genl.h"
#include "model_access.h"

namespace {

constexpr int32_t NO_MESSAGE_US = 300000;
constexpr int32_t MESSAGE_US = 2000000;

// The kernel the board booted, as the host wrote it: "armmp" or "arm64".
std::string board_kernel()
{
    return first_line("/board/kernel");
}

// The three fields that follow a record's time stamp, as the kernel reads them.
void put_event(uint8_t *at, uint16_t type, uint16_t code, int32_t value)
{
    std::memcpy(at, &type, sizeof type);
    std::memcpy(at + 2, &code, sizeof code);
    std::memcpy(at + 4, &value, sizeof value);
}

// The model's event node, and a channel to its family opened before each write.
class EvdevRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel_ = genl_open_channel(BEEPER_FAMILY_NAME, &family_id_, group_name_, &group_id_);
        ASSERT_GE(channel_, 0);
        node_ = open(BEEPER_DEVICE_LINK, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(node_, 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (node_ >= 0) {
            close(node_);
        }
        if (channel_ >= 0) {
            genl_close_channel(channel_);
        }
    }

    // The level of the next volume message, or -1 with none within `timeout_us`.
    int64_t next_level(int32_t timeout_us)
    {
        volume_message message;
        return receive_volume(channel_, family_id_, timeout_us, &message) == 1 ? message.level : -1;
    }

    int channel_ = -1;
    int node_ = -1;
    int32_t family_id_ = -1;
    char group_name_[GENL_NAMSIZ] = "";
    uint32_t group_id_ = 0;
};

// This process's own record goes through whole on either kernel: 16 bytes for
// an armhf process (both time layouts), 24 for an arm64 one.
TEST_F(EvdevRecord, NativeRecordIsTakenWhole)
{
    input_event event{};
    event.type = EV_SND;
    event.code = BEEPER_MODEL_VOLUME_CODE;
    event.value = 41;
    EXPECT_EQ(sizeof event, sizeof(long) == 8 ? 24U : 16U);
    EXPECT_EQ(write(node_, &event, sizeof event), ssize_t(sizeof event));
    EXPECT_EQ(next_level(MESSAGE_US), 41);
}

// The record of the other width: an armhf process that writes a 64-bit
// record (24 bytes) gets a short write of 16, and evdev reads the record's
// microseconds as its type, code and value; an arm64 process that writes a
// 32-bit record (16 bytes) is refused.
TEST_F(EvdevRecord, OtherWidthIsMisreadOrRefused)
{
    uint8_t record[24] = {};
    // Where a 16-byte record has its event, a 24-byte one has microseconds.
    put_event(record + 8, EV_SND, BEEPER_MODEL_VOLUME_CODE, 51);
    put_event(record + 16, EV_SND, BEEPER_MODEL_VOLUME_CODE, 52);
    if (sizeof(long) == 4) {
        EXPECT_EQ(write(node_, record, 24), 16);
        EXPECT_EQ(next_level(MESSAGE_US), 51);
    } else {
        errno = 0;
        EXPECT_EQ(write(node_, record, 16), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(next_level(NO_MESSAGE_US), -1);
}

// What uname says to this process, by kernel: the 64-bit kernel names its
// own machine to armhf processes too.
TEST(BoardMachine, UnameNamesTheKernelsMachine)
{
    struct machine_case {
        const char *kernel;
        size_t long_bits;
        const char *machine;
    };
    const machine_case cases[] = {
        {"armmp", 32, "armv7l"},
        {"arm64", 32, "aarch64"},
        {"arm64", 64, "aarch64"},
    };
    const std::string kernel = board_kernel();
    ASSERT_FALSE(kernel.empty()) << "no /board/kernel: not on the board";
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    bool matched = false;
    for (const machine_case &c : cases) {
        if (kernel == c.kernel && sizeof(long) * 8 == c.long_bits) {
            EXPECT_STREQ(names.machine, c.machine) << kernel << ", " << c.long_bits << "-bit";
            matched = true;
        }
    }
    EXPECT_TRUE(matched) << "no case for a " << sizeof(long) * 8 << "-bit program on " << kernel;
}

} // namespace
