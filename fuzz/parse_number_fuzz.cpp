// parse_long and parse_ulong on arbitrary text and any base, each held against
// a model of the strict conversion written here without the C library's
// conversions: its own white space, sign, prefix, digit and range rules. Any
// disagreement in the result, the value, errno, or the untouched destination
// of a failed call is a finding. The text ends exactly at the end of a heap
// block, so that a read past its terminating zero is reported.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "guarded_record.h"
#include "util/parse.h"

namespace {

struct model_result {
    bool ok = false;
    int error = 0;
    unsigned long long magnitude = 0;
    bool negative = false;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of `c` as a digit in any base up to 36; 99 for no digit.
int digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

// `limit_positive` and `limit_negative` are the largest magnitudes the type
// takes with each sign.
model_result convert(const char *text, int base, unsigned long long limit_positive,
                     unsigned long long limit_negative)
{
    model_result r;
    if (base != 0 && (base < 2 || base > 36)) {
        r.error = EINVAL;
        return r;
    }
    const char *p = text;
    while (is_space(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        r.negative = *p == '-';
        ++p;
    }
    // A prefix counts only when a digit of its base follows it.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38))
    // From glibc 2.38 on, with _GNU_SOURCE, the C2x binary prefix.
    else if ((base == 0 || base == 2) && p[0] == '0' && (p[1] == 'b' || p[1] == 'B') &&
             digit_value(p[2]) < 2) {
        p += 2;
        base = 2;
    }
#endif
    else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const unsigned long long limit = r.negative ? limit_negative : limit_positive;
    bool digits = false;
    bool overflow = false;
    for (; digit_value(*p) < base; ++p) {
        digits = true;
        const auto d = static_cast<unsigned long long>(digit_value(*p));
        if (r.magnitude > (limit - d) / static_cast<unsigned long long>(base)) {
            overflow = true;
        } else {
            r.magnitude = r.magnitude * static_cast<unsigned long long>(base) + d;
        }
    }
    if (overflow) {
        r.error = ERANGE;
        return r;
    }
    r.ok = digits && *p == '\0';
    return r;
}

void check_long(const char *text, int base)
{
    const model_result m =
        convert(text, base, LONG_MAX, static_cast<unsigned long long>(LONG_MAX) + 1);
    long value = 0x5EED;
    errno = EDOM;
    const int rc = parse_long(text, base, &value);
    const int error = errno;
    FUZZ_CHECK((rc == 0) == m.ok);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(error == m.error);
    if (m.ok) {
        const long expected =
            m.negative ? static_cast<long>(0 - m.magnitude) : static_cast<long>(m.magnitude);
        FUZZ_CHECK(value == expected);
    } else {
        FUZZ_CHECK(value == 0x5EED);
    }
}

void check_ulong(const char *text, int base)
{
    // A minus sign negates the magnitude modulo ULONG_MAX + 1: both signs take it whole.
    const model_result m = convert(text, base, ULONG_MAX, ULONG_MAX);
    unsigned long value = 0x5EED;
    errno = EDOM;
    const int rc = parse_ulong(text, base, &value);
    const int error = errno;
    FUZZ_CHECK((rc == 0) == m.ok);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(error == m.error);
    if (m.ok) {
        const auto magnitude = static_cast<unsigned long>(m.magnitude);
        FUZZ_CHECK(value == (m.negative ? 0 - magnitude : magnitude));
    } else {
        FUZZ_CHECK(value == 0x5EED);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader input(data, size);
    const auto base = static_cast<int8_t>(input.take(1));
    const size_t length = strnlen(reinterpret_cast<const char *>(input.rest()), input.rest_size());
    char *text = static_cast<char *>(std::malloc(length + 1));
    std::memcpy(text, input.rest(), length);
    text[length] = '\0';
    check_long(text, base);
    check_ulong(text, base);
    std::free(text);
    return 0;
}
