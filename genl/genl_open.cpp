#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "genl/genl.h"
#include "genl/internal/io.h"

namespace {

// One line for the failed step, with the errno that it left, then the socket goes.
int fail_step(const char *step, int sock)
{
    const int error = errno;
    std::printf("%s failed with error %d (%s)\n", step, error, std::strerror(error));
    if (sock >= 0) {
        close(sock);
    }
    return -1;
}

} // namespace

extern "C" int genl_open_channel(const char *family_name, int32_t *family_id, char *group_name,
                                 uint32_t *group_id)
{
    // Blocking and inherited across exec, as this interface has always made it.
    const int sock = genl::open_socket(0);
    if (sock == -1) {
        return fail_step("Creating generic netlink socket", -1);
    }
    // Bound apart from the opening, so that the line comes before the close.
    if (genl::bind_socket(sock) == -1) {
        return fail_step("Binding to generic netlink socket", sock);
    }
    // The controller's notification group shares its number with the controller's id.
    if (genl::set_membership(sock, NETLINK_ADD_MEMBERSHIP, GENL_ID_CTRL) != 0) {
        return fail_step("Connecting to CTRL multicast group", sock);
    }
    *family_id = genl_resolve_family(sock, family_name, group_name, group_id);
    if (*family_id == -1) {
        return fail_step("Retrieving family and multicast ID from driver", sock);
    }
    if (genl::set_membership(sock, NETLINK_ADD_MEMBERSHIP, *group_id) != 0) {
        return fail_step("Connecting to multicast group of driver", sock);
    }
    return sock;
}

extern "C" int genl_close_channel(int sock)
{
    return close(sock);
}
