/*
 * Calls helpers compiled as C and checks their results from C++, so the public headers are proved
 * usable from both languages. The helpers do the library calls on the C side and hand back plain
 * numbers. For the records, each language fills an array of eight sizes and offsets, and both must
 * list them in the same order.
 */
#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "genl/channel.h"

// These prototypes repeat the C definitions by hand. With C linkage the linker sees no parameter
// types, so a mismatch would go unreported.
extern "C" int c_parse_long_twice(const char *text, long *result);
extern "C" int c_attr_u32_plus_one(const uint8_t *payload, uint16_t len, uint32_t *result);
extern "C" void c_channel_layout(size_t layout[8]);
extern "C" int c_close_channel_never_opened(void);
extern "C" int c_texts_of_any_value(int value);

TEST(CHeaders, LibraryIsCallableFromC)
{
    long result = 0;
    ASSERT_EQ(c_parse_long_twice("21", &result), 0);
    EXPECT_EQ(result, 42);

    const uint8_t payload[8] = {41, 0, 0, 0, 0, 0, 0, 0};
    uint32_t value = 0;
    ASSERT_EQ(c_attr_u32_plus_one(payload, 4, &value), 0);
    EXPECT_EQ(value, 42u);
    // The low four bytes are still 41, but a payload of 8 bytes is no 32-bit number.
    EXPECT_EQ(c_attr_u32_plus_one(payload, 8, &value), -1);

    // Descriptor 0 stays open: the closed channel's sockets are -1, not 0.
    EXPECT_EQ(c_close_channel_never_opened(), 1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    genl_channel channel = GENL_CHANNEL_INIT;
    EXPECT_EQ(genl_channel_close(&channel), 0);
}

TEST(CHeaders, TextsOfAnyValue)
{
    for (const int value : {-1, 10, 1000, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(c_texts_of_any_value(value), 1);
    }
}

TEST(CHeaders, ChannelRecordsHaveOneLayoutInCAndCxx)
{
    size_t c_layout[8] = {};
    c_channel_layout(c_layout);
    const size_t cxx_layout[8] = {sizeof(genl_channel),
                                  offsetof(genl_channel, family_id),
                                  offsetof(genl_channel, group_name),
                                  sizeof(genl_event),
                                  offsetof(genl_event, length),
                                  sizeof(genl_attr),
                                  sizeof(genl_attr_out),
                                  sizeof(genl_open_error)};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(c_layout[i], cxx_layout[i]) << "field " << i;
    }
}
