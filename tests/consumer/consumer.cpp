// A C++ program that knows the library only through an installed tree and
// find_package: it parses a number, and opens and closes a channel to the
// kernel's generic netlink controller.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <genl/genl.h>
#include <util/parse.h>

// The header's version is the package's that find_package accepted.
static_assert(BEEPERKIT_VERSION_MAJOR == PACKAGE_VERSION_MAJOR);
static_assert(BEEPERKIT_VERSION_MINOR == PACKAGE_VERSION_MINOR);
static_assert(BEEPERKIT_VERSION_PATCH == PACKAGE_VERSION_PATCH);

namespace {

bool open_and_close_controller_channel()
{
    int32_t family_id = -1;
    char group_name[GENL_NAMSIZ] = "";
    uint32_t group_id = 0;
    const int sock = genl_open_channel("nlctrl", &family_id, group_name, &group_id);
    if (sock < 0) {
        // A user-mode emulator such as qemu-arm offers no generic netlink sockets.
        if (errno == EPROTONOSUPPORT) {
            std::puts("no generic netlink here: channel not tried");
            return true;
        }
        return false;
    }
    // The controller is family 16 and its one group is "notify".
    const bool as_expected = family_id == GENL_ID_CTRL && std::string_view(group_name) == "notify";
    if (genl_close_channel(sock) != 0 || !as_expected) {
        std::fprintf(stderr, "nlctrl: family %d, group %s (%u)\n", static_cast<int>(family_id),
                     group_name, static_cast<unsigned>(group_id));
        return false;
    }
    std::printf("channel to nlctrl: family %d, group %s (%u), closed\n",
                static_cast<int>(family_id), group_name, static_cast<unsigned>(group_id));
    return true;
}

} // namespace

int main()
{
    unsigned long value = 0;
    if (parse_ulong("4294967295", 10, &value) != 0 || value != 4294967295UL) {
        std::fprintf(stderr, "parse_ulong gave %lu\n", value);
        return 1;
    }
    std::printf("parse_ulong(\"4294967295\") = %lu\n", value);
    if (!open_and_close_controller_channel()) {
        return 1;
    }
    std::printf("C++ consumer of beeperkit %s ok\n", BEEPERKIT_VERSION_STRING);
    return 0;
}
