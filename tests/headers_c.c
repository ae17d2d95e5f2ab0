/* Compiled as C11: the public headers must be plain C with C linkage. */
#include <stddef.h>
#include <string.h>

#include "genl/channel.h"
#include "genl/genl.h"
#include "util/parse.h"
#include "util/value_file.h"

int c_parse_long_twice(const char *text, long *result);
int c_attr_u32_plus_one(const uint8_t *payload, uint16_t len, uint32_t *result);
void c_channel_layout(size_t layout[8]);
int c_close_channel_never_opened(void);
int c_texts_of_any_value(int value);

int c_parse_long_twice(const char *text, long *result)
{
    long value = 0;
    if (parse_long(text, 10, &value) != 0) {
        return -1;
    }
    *result = 2 * value;
    return 0;
}

int c_attr_u32_plus_one(const uint8_t *payload, uint16_t len, uint32_t *result)
{
    const genl_attr attr = {payload, len};
    uint32_t value = 0;
    if (genl_attr_u32(&attr, &value) != 0) {
        return -1;
    }
    *result = value + 1;
    return 0;
}

/* The records as C lays them out, for the C++ side to compare. */
void c_channel_layout(size_t layout[8])
{
    layout[0] = sizeof(genl_channel);
    layout[1] = offsetof(genl_channel, family_id);
    layout[2] = offsetof(genl_channel, group_name);
    layout[3] = sizeof(genl_event);
    layout[4] = offsetof(genl_event, length);
    layout[5] = sizeof(genl_attr);
    layout[6] = sizeof(genl_attr_out);
    layout[7] = sizeof(genl_open_error);
}

/* A channel initialised as not open closes without touching a descriptor. */
int c_close_channel_never_opened(void)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    return genl_channel_close(&channel) == 0 && channel.sock == -1 && channel.request_sock == -1;
}

/* The texts of a value that no enumerator has, as C lets any int be passed:
   1 when each is the text of an unknown value, and so is the whole failure's. */
int c_texts_of_any_value(int value)
{
    const genl_open_error why = {(genl_open_step)value, 5, (genl_reply_reason)value};
    char text[100];
    genl_open_error_text(&why, "beeper", NULL, text, sizeof text);
    return strcmp(genl_open_step_text((genl_open_step)value), "unknown step") == 0 &&
           strcmp(genl_reply_reason_text((genl_reply_reason)value), "unknown reason") == 0 &&
           strcmp(genl_event_kind_text((genl_event_kind)value), "unknown event") == 0 &&
           strcmp(genl_refusal_text((genl_refusal)value), "unknown refusal") == 0 &&
           strncmp(text, "unknown step failed: ", 21) == 0;
}
