/*
 * A C program that knows the library only through an installed tree and
 * pkg-config: it parses a number, and opens a channel to the kernel's generic
 * netlink controller, asks it for a message without waiting, and closes it.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <genl/genl.h>
#include <util/parse.h>

static int open_and_close_controller_channel(void)
{
    int32_t family_id = -1;
    char group_name[GENL_NAMSIZ] = "";
    uint32_t group_id = 0;
    const int sock = genl_open_channel("nlctrl", &family_id, group_name, &group_id);
    if (sock < 0) {
        /* A user-mode emulator such as qemu-arm offers no generic netlink sockets. */
        if (errno == EPROTONOSUPPORT) {
            puts("no generic netlink here: channel not tried");
            return 0;
        }
        return -1;
    }
    /* The controller is family 16 with the one group "notify", and never sends a
       message of one attribute: asked without waiting, it gives nothing. */
    uint8_t payload[252];
    const int received = genl_receive(sock, family_id, CTRL_CMD_NEWFAMILY, 0, 1, payload);
    const int as_expected =
        family_id == GENL_ID_CTRL && strcmp(group_name, "notify") == 0 && received == 0;
    if (genl_close_channel(sock) != 0 || !as_expected) {
        fprintf(stderr, "nlctrl: family %d, group %s (%u), receive %d\n", (int)family_id,
                group_name, (unsigned)group_id, received);
        return -1;
    }
    printf("channel to nlctrl: family %d, group %s (%u), closed\n", (int)family_id, group_name,
           (unsigned)group_id);
    return 0;
}

int main(void)
{
    long value = 0;
    if (parse_long("0x2a", 0, &value) != 0 || value != 42) {
        fprintf(stderr, "parse_long gave %ld\n", value);
        return 1;
    }
    printf("parse_long(\"0x2a\") = %ld\n", value);
    if (open_and_close_controller_channel() != 0) {
        return 1;
    }
    printf("C consumer of beeperkit %s ok\n", BEEPERKIT_VERSION_STRING);
    return 0;
}
