/* Compiled as C11: the channel for any family used from C, and its records'
   layout as C sees it. */
#include <stddef.h>
#include <string.h>

#include "genl/channel.h"

int c_count_families_by_dump(void);
void c_family_layout(size_t layout[10]);

/* Opens nlctrl without a group and counts the families of its dump: the
   count, or -1. */
int c_count_families_by_dump(void)
{
    static uint8_t buf[GENL_DUMP_DATAGRAM_MAX];
    genl_channel channel = GENL_CHANNEL_INIT;
    genl_dump dump;
    genl_attr attrs[CTRL_ATTR_MAX + 1];
    genl_event event;
    int families = 0;
    int result;
    if (genl_channel_open_family(&channel, "nlctrl", NULL) != 0) {
        return -1;
    }
    if (genl_dump_begin(&dump, &channel, CTRL_CMD_GETFAMILY, NULL, buf, sizeof buf) != 0) {
        genl_channel_close(&channel);
        return -1;
    }
    while ((result = genl_dump_next(&dump, 1000000, attrs, CTRL_ATTR_MAX + 1, &event)) == 1) {
        families += genl_attr_string(&attrs[CTRL_ATTR_FAMILY_NAME]) != NULL;
    }
    genl_channel_close(&channel);
    return result == 0 ? families : -1;
}

void c_family_layout(size_t layout[10])
{
    layout[0] = sizeof(genl_group_set);
    layout[1] = offsetof(genl_group_set, names);
    layout[2] = sizeof(genl_receive_info);
    layout[3] = offsetof(genl_receive_info, sender_port);
    layout[4] = sizeof(genl_ack);
    layout[5] = offsetof(genl_ack, message);
    layout[6] = offsetof(genl_ack, missing_nest);
    layout[7] = sizeof(genl_dump);
    layout[8] = offsetof(genl_dump, buf);
    layout[9] = offsetof(genl_dump, reserved);
}
