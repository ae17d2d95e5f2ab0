/*
 * Checks parse_long and parse_ulong against tables that give, for each text, the value expected
 * from either parser or its failure. Each row goes through expect_case, which hands both parsers
 * to one shared template, so the two are held to the same rules for the result code, the stored
 * value and errno. Limits are built as decimal text from this platform's own long, with a separate
 * table of literal 32-bit limits. Further tests cover explicit bases, unsupported bases and the
 * errno left by an overflow.
 */
#include "util/parse.h"
#include "toolkit/test_case.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The table is written in terms of this platform's long, so that it holds
// where long is 32 bits wide as well as where it is 64.
std::string decimal(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lu", value);
    return text;
}

// The decimal text one above `text`: for the values just past ULONG_MAX.
std::string plus_one(std::string text)
{
    // Adds with carry from the last digit: "199" becomes "200", while "99" turns to "00" and gets
    // a leading 1. Working on text allows values that no unsigned long can hold.
    for (auto digit = text.rbegin(); digit != text.rend(); ++digit) {
        if (*digit != '9') {
            ++*digit;
            return text;
        }
        *digit = '0';
    }
    return "1" + text;
}

const std::string long_max = decimal(LONG_MAX);
// The cast comes before the addition, since LONG_MAX + 1 would overflow as a signed long.
const std::string long_max_plus_one = decimal(static_cast<unsigned long>(LONG_MAX) + 1);
const std::string ulong_max = decimal(ULONG_MAX);
// Depends on ulong_max, which is initialized first because it is defined above in the same file.
const std::string ulong_max_plus_one = plus_one(ulong_max);

// An empty optional means that the parser must reject the text.
struct parse_case {
    std::string text;
    std::optional<long> as_long;
    std::optional<unsigned long> as_ulong;
};

constexpr std::nullopt_t fails = std::nullopt;
// No table expects 7, so a value that was never stored cannot pass for a correct result.
constexpr long sentinel = 7;

std::string printable(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return "\"" + out + "\"";
}

// One check for both parsers: the expected value, or a failure that leaves
// the sentinel in place.
template <typename Value>
void expect_parse(int (*parse)(const char *, int, Value *), const char *parser,
                  const std::string &text, int base, const std::optional<Value> &expected)
{
    Value value = static_cast<Value>(sentinel);
    // Set to a nonzero value so that the check for 0 after a success proves that the parser
    // cleared errno itself.
    errno = EIO;
    const int result = parse(text.c_str(), base, &value);
    if (expected) {
        EXPECT_EQ(result, 0) << parser;
        EXPECT_EQ(value, *expected) << parser;
        EXPECT_EQ(errno, 0) << parser;
    } else {
        EXPECT_EQ(result, -1) << parser;
        EXPECT_EQ(value, static_cast<Value>(sentinel))
            << "a failed " << parser << " changed its result";
    }
}

void expect_case(const parse_case &c, int base)
{
    SCOPED_TRACE(printable(c.text) + " base " + std::to_string(base));
    expect_parse(parse_long, "parse_long", c.text, base, c.as_long);
    expect_parse(parse_ulong, "parse_ulong", c.text, base, c.as_ulong);
}

TEST(Parse, BaseZeroTable)
{
    // A minus sign does not make parse_ulong fail: the value is negated modulo ULONG_MAX + 1, so
    // "-42" gives ULONG_MAX - 41 and minus ULONG_MAX gives 1. Only a magnitude above ULONG_MAX is
    // rejected. Leading white space is skipped, but anything left after the number fails, as in
    // "08", where the leading 0 selects octal and 8 is no octal digit.
    const parse_case cases[] = {
        {"42", 42, 42ul},
        {"   42", 42, 42ul},
        {"\t42", 42, 42ul},
        {" \n\v\f\r42", 42, 42ul},
        {"+42", 42, 42ul},
        {"-42", -42, ULONG_MAX - 41},
        {"0x1F", 31, 31ul},
        {"0X1f", 31, 31ul},
        {"-0x10", -16, ULONG_MAX - 15},
        {"017", 15, 15ul},
        {"0", 0, 0ul},
        {"+0", 0, 0ul},
        {"-0", 0, 0ul},
        {long_max, LONG_MAX, static_cast<unsigned long>(LONG_MAX)},
        {long_max_plus_one, fails, static_cast<unsigned long>(LONG_MAX) + 1},
        {"-" + long_max_plus_one, LONG_MIN, static_cast<unsigned long>(LONG_MIN)},
        {"-" + plus_one(long_max_plus_one), fails, static_cast<unsigned long>(LONG_MAX)},
        {ulong_max, fails, ULONG_MAX},
        {"0x" + std::string(sizeof(long) * 2, 'F'), fails, ULONG_MAX},
        {ulong_max_plus_one, fails, fails},
        {"-1", -1, ULONG_MAX},
        {"-" + ulong_max, fails, 1ul},
        {"-" + ulong_max_plus_one, fails, fails},
        {"", fails, fails},
        {"   ", fails, fails},
        {"+", fails, fails},
        {"-", fails, fails},
        {"+ 42", fails, fails},
        {"- 42", fails, fails},
        {"08", fails, fails},
        {"0x", fails, fails},
        {"0xg", fails, fails},
        {"0x-10", fails, fails},
        {"42 ", fails, fails},
        {"42\n", fails, fails},
        {"42abc", fails, fails},
        {"1.5", fails, fails},
        {"1e3", fails, fails},
    };
    for (const parse_case &c : cases) {
        expect_case(c, 0);
    }
}

// The target's ranges, spelled out: the table above is written in this
// platform's widths, so it would pass a parser stuck at 64 bits on x86_64.
TEST(Parse, ThirtyTwoBitRanges)
{
    SKIP_UNLESS_ABLE(sizeof(long) != 4 ? "long is " + std::to_string(sizeof(long) * 8) +
                                             " bits wide here; the 32-bit builds run this case"
                                       : "");
    // LONG_MIN is written as -2147483647L - 1 because 2147483648 does not fit a 32-bit long. For
    // parse_ulong, "-2147483649" wraps to 4294967296 - 2147483649 = 2147483647.
    const parse_case cases[] = {
        {"2147483647", 2147483647L, 2147483647UL},
        {"2147483648", fails, 2147483648UL},
        {"-2147483648", -2147483647L - 1, 2147483648UL},
        {"-2147483649", fails, 2147483647UL},
        {"4294967295", fails, 4294967295UL},
        {"0xFFFFFFFF", fails, 4294967295UL},
        {"4294967296", fails, fails},
        {"-4294967295", fails, 1UL},
        {"-4294967296", fails, fails},
    };
    for (const parse_case &c : cases) {
        expect_case(c, 0);
    }
}

TEST(Parse, BaseIsPassedThrough)
{
    struct based_case {
        int base;
        parse_case c;
    };
    // "010" is ten in base 10, where base 0 would read octal 8. Base 16 takes the 0x prefix or
    // does without it. In base 36, z in either case is 35, so "zz" is 35 * 36 + 35 = 1295.
    const based_case cases[] = {
        {10, {"010", 10, 10ul}},
        {10, {"0x10", fails, fails}},
        {16, {"1f", 31, 31ul}},
        {16, {"0x1f", 31, 31ul}},
        {2, {"101", 5, 5ul}},
        {2, {"102", fails, fails}},
        {36, {"zz", 35 * 36 + 35, 35ul * 36 + 35}},
        {36, {"Zz", 35 * 36 + 35, 35ul * 36 + 35}},
    };
    for (const based_case &bc : cases) {
        expect_case(bc.c, bc.base);
    }
}

TEST(Parse, UnsupportedBaseFailsWithEinval)
{
    // The supported bases are 0 and 2 to 36, so 1 and 37 lie just outside.
    for (const int base : {1, -1, 37, INT_MIN}) {
        SCOPED_TRACE(base);
        long as_long = sentinel;
        EXPECT_EQ(parse_long("10", base, &as_long), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(as_long, sentinel);
        unsigned long as_ulong = sentinel;
        EXPECT_EQ(parse_ulong("10", base, &as_ulong), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(as_ulong, static_cast<unsigned long>(sentinel));
    }
}

TEST(Parse, OverflowLeavesErange)
{
    long as_long = sentinel;
    EXPECT_EQ(parse_long(long_max_plus_one.c_str(), 0, &as_long), -1);
    EXPECT_EQ(errno, ERANGE);
    unsigned long as_ulong = sentinel;
    // Needs a larger text than parse_long does: LONG_MAX + 1 still fits an unsigned long.
    EXPECT_EQ(parse_ulong(ulong_max_plus_one.c_str(), 0, &as_ulong), -1);
    EXPECT_EQ(errno, ERANGE);
}

} // namespace
