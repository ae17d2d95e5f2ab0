#include "util/parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The platform conversions, called through functions of our own: the address
// of a standard library function is not one that C++ promises.
long convert_long(const char *text, char **end, int base)
{
    return std::strtol(text, end, base);
}

unsigned long convert_ulong(const char *text, char **end, int base)
{
    return std::strtoul(text, end, base);
}

// One rule set for both conversions: only the platform conversion and the
// value that an overflow clamps to differ.
template <typename Value, Value (*convert)(const char *, char **, int)>
int parse_strict(const char *text, int base, Value *result, bool (*is_clamped)(Value))
{
    // strtol reports overflow only through errno, and never clears it.
    errno = 0;
    char *end = nullptr;
    const Value value = convert(text, &end, base);
    const int error = errno;
    if (error == ERANGE && is_clamped(value)) {
        return -1;
    }
    // A bad base gives EINVAL with 0, before any position can be trusted.
    if (error != 0 && value == 0) {
        return -1;
    }
    if (end == text || *end != '\0') {
        return -1;
    }
    *result = value;
    return 0;
}

bool is_long_extreme(long value)
{
    return value == LONG_MAX || value == LONG_MIN;
}

bool is_ulong_extreme(unsigned long value)
{
    return value == ULONG_MAX;
}

} // namespace

extern "C" int parse_long(const char *text, int base, long *result)
{
    return parse_strict<long, convert_long>(text, base, result, is_long_extreme);
}

extern "C" int parse_ulong(const char *text, int base, unsigned long *result)
{
    return parse_strict<unsigned long, convert_ulong>(text, base, result, is_ulong_extreme);
}
