// The one sound event that sets the beeper's volume, made from the command's argument.
#include "tool/volume_event.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VolumeEvent, EveryByteOfTheRecordIsSetWhateverTheTextSays)
{
    const struct {
        const char *text;
        bool made;
        int32_t value; // 0 when refused
    } cases[] = {
        {"16", true, 16},
        {"-1", true, -1},
        {"0x7fffffff", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"010", true, 8},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"16 ", false, 0},
        {"", false, 0},
        {"abc", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A record full of stale bytes: the time fields, padding and all are set anew.
        input_event event;
        std::memset(&event, 0xA5, sizeof event);
        EXPECT_EQ(make_volume_event(c.text, &event), c.made);

        input_event expected;
        std::memset(&expected, 0, sizeof expected);
        expected.type = EV_SND;
        expected.code = BEEPER_VOLUME_CODE;
        expected.value = c.value;
        EXPECT_EQ(std::memcmp(&event, &expected, sizeof event), 0);
        EXPECT_EQ(event.type, 0x12);
        EXPECT_EQ(event.code, 3);
        EXPECT_EQ(event.value, c.value);
    }
}

} // namespace
