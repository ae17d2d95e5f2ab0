/* Compiled as C11: a request with a nest built, then its nest walked in order. */
#include <stddef.h>
#include <stdint.h>

#include "genl/channel.h"

int c_build_and_walk(uint8_t *buf, size_t size, uint32_t *sum);
void c_attrs_layout(size_t layout[6]);

/* The records as C lays them out, for the C++ side to compare. */
void c_attrs_layout(size_t layout[6])
{
    layout[0] = sizeof(genl_attr_cursor);
    layout[1] = sizeof(genl_attr_entry);
    layout[2] = offsetof(genl_attr_entry, payload);
    layout[3] = sizeof(genl_builder);
    layout[4] = offsetof(genl_builder, error);
    layout[5] = offsetof(genl_builder, reserved);
}

/* Builds attribute 1 as a nest of three u32 entries of type 1 and a name
   behind it, then walks the nest: the entries seen, or -1 when the request
   did not fit or did not read back. */
int c_build_and_walk(uint8_t *buf, size_t size, uint32_t *sum)
{
    genl_builder b;
    genl_builder_init(&b, buf, size);
    const int nest = genl_builder_nest_begin(&b, 1);
    for (uint32_t value = 1; value <= 3; ++value) {
        genl_builder_put_u32(&b, 1, value);
    }
    genl_builder_nest_end(&b, nest);
    genl_builder_put_string(&b, 2, "beeper");
    if (b.error != 0) {
        return -1;
    }
    /* The headers are the channel's to write; the area after them is read here. */
    const genl_attr area = {buf + 20, (uint16_t)(b.len - 20)};
    genl_attr top[3];
    if (genl_attr_nested(&area, top, 3) != 0 || genl_attr_string(&top[2]) == NULL) {
        return -1;
    }
    genl_attr_cursor cursor;
    genl_attr_cursor_init(&cursor, &top[1]);
    genl_attr_entry entry = GENL_ATTR_ENTRY_INIT;
    int count = 0;
    *sum = 0;
    while (genl_attr_next(&cursor, &entry) == 1) {
        uint32_t value = 0;
        if (entry.type != 1 || genl_attr_u32(&entry.payload, &value) != 0) {
            return -1;
        }
        *sum += value;
        ++count;
    }
    return genl_attr_next(&cursor, &entry) == 0 ? count : -1;
}
