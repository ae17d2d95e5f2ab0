#include "bench/families.h"

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "genl/genl.h"

namespace bench {

// Resolves quietly on a plain socket: a family that the kernel lacks is simply passed over.
bool find_family(const char *name, family *out)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (sock < 0) {
        return false;
    }
    char group_name[GENL_NAMSIZ] = {};
    uint32_t group_id = 0;
    const int id = genl_resolve_family(sock, name, group_name, &group_id);
    close(sock);
    if (id < 0) {
        return false;
    }
    *out = family{name, group_name, id, group_id};
    return true;
}

std::vector<family> find_families()
{
    std::vector<family> found;
    family f;
    if (!find_family("nlctrl", &f)) {
        std::printf("cannot resolve the generic netlink controller \"nlctrl\"\n");
        return found;
    }
    found.push_back(f);
    // Small families with a multicast group: one publishing events, as a driver does.
    for (const char *name : {"acpi_event", "VFS_DQUOT", "IOAM6"}) {
        if (find_family(name, &f)) {
            found.push_back(f);
            break;
        }
    }
    if (found.size() == 1) {
        std::printf("no second family found (tried acpi_event, VFS_DQUOT, IOAM6): "
                    "only nlctrl is measured\n");
    }
    return found;
}

} // namespace bench
