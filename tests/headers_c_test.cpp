#include <gtest/gtest.h>

extern "C" int c_parse_long_twice(const char *text, long *result);

TEST(CHeaders, LibraryIsCallableFromC)
{
    long result = 0;
    ASSERT_EQ(c_parse_long_twice("21", &result), 0);
    EXPECT_EQ(result, 42);
}
