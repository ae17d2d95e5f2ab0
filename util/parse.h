/* Strict conversion of a whole text to one integer. */
#ifndef BEEPERKIT_UTIL_PARSE_H
#define BEEPERKIT_UTIL_PARSE_H

#include "beeperkit_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Converts the whole of `text` to a long in `base` (0, or 2 to 36), with the
 * syntax of strtol: leading white space, an optional sign, an optional 0x/0X
 * prefix (bases 0 and 16), a leading 0 for octal (base 0).
 *
 * Returns 0 and stores the value in *result when the text is exactly one
 * number within LONG_MIN..LONG_MAX. Returns -1 and leaves *result untouched
 * when the text is empty, holds no digits, has anything after the number
 * (white space included), overflows, or the base is unsupported.
 * errno is cleared before the conversion and then holds what strtol left:
 * 0 after success, ERANGE after an overflow, EINVAL for a bad base.
 * Both pointers must be valid; nothing is kept after the call.
 */
BEEPERKIT_API int parse_long(const char *text, int base, long *result);

/*
 * The unsigned twin of parse_long, over strtoul: range 0..ULONG_MAX. A minus
 * sign is accepted as strtoul accepts it: the magnitude is negated modulo
 * ULONG_MAX + 1, so "-1" gives ULONG_MAX. Results and errno as parse_long.
 */
BEEPERKIT_API int parse_ulong(const char *text, int base, unsigned long *result);

#ifdef __cplusplus
}
#endif

#endif
