/* A C program that knows the library only through its installed headers and pkg-config. */
#include <stdio.h>

#include <util/parse.h>

int main(void)
{
    long value = 0;
    if (parse_long("0x2a", 0, &value) != 0 || value != 42) {
        fprintf(stderr, "parse_long gave %ld\n", value);
        return 1;
    }
    puts("consumer ok");
    return 0;
}
