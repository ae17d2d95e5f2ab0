/* A C program that knows the library only through its installed headers and pkg-config. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <genl/genl.h>
#include <util/parse.h>

int main(void)
{
    long value = 0;
    /* Base 0 lets the prefix choose the base: 0x2a is 2 * 16 + 10 = 42. */
    if (parse_long("0x2a", 0, &value) != 0 || value != 42) {
        fprintf(stderr, "parse_long gave %ld\n", value);
        return 1;
    }

    int32_t family_id = -1;
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    const int channel = genl_open_channel("nlctrl", &family_id, group_name, &group_id);
    if (channel < 0) {
        /* A kernel without generic netlink is no fault of the installation. Compiling, linking and
           parse_long have already been proven by now, so this counts as success. */
        if (errno == EPROTONOSUPPORT) {
            puts("consumer ok (no generic netlink here: channel not tried)");
            return 0;
        }
        return 1;
    }
    uint8_t payload[252];
    const int received = genl_receive(channel, family_id, CTRL_CMD_NEWFAMILY, 0, 1, payload);
    /* The controller's id and group name are fixed by the kernel, and with time-out 0 and nothing
       waiting the receive gives 0. The close is reached only when the other checks hold. */
    if (family_id != GENL_ID_CTRL || strcmp(group_name, "notify") != 0 || received != 0 ||
        genl_close_channel(channel) != 0) {
        fprintf(stderr, "channel: family %d group %s/%u receive %d\n", (int)family_id, group_name,
                (unsigned)group_id, received);
        return 1;
    }
    puts("consumer ok");
    return 0;
}
