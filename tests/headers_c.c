/* Compiled as C11: the public headers must be plain C with C linkage. */
#include "genl/genl.h"
#include "util/parse.h"
#include "util/value_file.h"

int c_parse_long_twice(const char *text, long *result);

int c_parse_long_twice(const char *text, long *result)
{
    long value = 0;
    if (parse_long(text, 10, &value) != 0) {
        return -1;
    }
    *result = 2 * value;
    return 0;
}
