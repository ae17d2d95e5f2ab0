/*
 * Opens a generic netlink socket that has joined two multicast groups, the controller's and that
 * of a named family. The steps depend on their order: the family is resolved over the bound
 * socket, and the group id found there is what the last join uses. A failing step prints one line,
 * closes the socket and returns -1; on success the caller owns the socket and ends it with
 * genl_close_channel.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "genl/message.h"

namespace {

// One line for the failed step, with the errno that it left, then the socket goes.
int fail_step(const char *step, int sock)
{
    // Saved first, because printf and close may change errno.
    const int error = errno;
    std::printf("%s failed with error %d (%s)\n", step, error, std::strerror(error));
    if (sock >= 0) {
        close(sock);
    }
    return -1;
}

bool join_group(int sock, const uint32_t *group)
{
    return setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, group, sizeof *group) == 0;
}

} // namespace

extern "C" int genl_open_channel(const char *family_name, int32_t *family_id, char *group_name,
                                 uint32_t *group_id)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (sock == -1) {
        return fail_step("Creating generic netlink socket", -1);
    }
    const sockaddr_nl local = genl::netlink_kernel_address();
    if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) == -1) {
        return fail_step("Binding to generic netlink socket", sock);
    }
    // The controller's notification group shares its number with the controller's id.
    const uint32_t ctrl_group = GENL_ID_CTRL;
    if (!join_group(sock, &ctrl_group)) {
        return fail_step("Connecting to CTRL multicast group", sock);
    }
    *family_id = genl_resolve_family(sock, family_name, group_name, group_id);
    // Here *family_id is already -1; the earlier failures leave it untouched.
    if (*family_id == -1) {
        return fail_step("Retrieving family and multicast ID from driver", sock);
    }
    if (!join_group(sock, group_id)) {
        return fail_step("Connecting to multicast group of driver", sock);
    }
    return sock;
}

extern "C" int genl_close_channel(int sock)
{
    return close(sock);
}
