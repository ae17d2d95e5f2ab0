/*
 * A C program that knows the library only through an installed tree and
 * pkg-config: it parses a number and opens and closes a channel to the
 * kernel's generic netlink controller.
 *   consumer [--no-netlink]
 * --no-netlink leaves the channel out, for a user-mode emulator, which
 * offers no generic netlink sockets.
 */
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
        return -1;
    }
    /* The controller is family 16 and its one group is "notify". */
    const int as_expected = family_id == GENL_ID_CTRL && strcmp(group_name, "notify") == 0;
    if (genl_close_channel(sock) != 0 || !as_expected) {
        fprintf(stderr, "nlctrl: family %d, group %s (%u)\n", (int)family_id, group_name,
                (unsigned)group_id);
        return -1;
    }
    printf("channel to nlctrl: family %d, group %s (%u), closed\n", (int)family_id, group_name,
           (unsigned)group_id);
    return 0;
}

int main(int argc, char **argv)
{
    long value = 0;
    if (parse_long("0x2a", 0, &value) != 0 || value != 42) {
        fprintf(stderr, "parse_long gave %ld\n", value);
        return 1;
    }
    printf("parse_long(\"0x2a\") = %ld\n", value);
    const int netlink = !(argc > 1 && strcmp(argv[1], "--no-netlink") == 0);
    if (netlink && open_and_close_controller_channel() != 0) {
        return 1;
    }
    printf("C consumer of beeperkit %s ok\n", BEEPERKIT_VERSION_STRING);
    return 0;
}
