// A C++17 program without exceptions or RTTI that knows the daemon channel
// only through an installed tree: genl/channel.hpp opens the controller's
// own family by its group's name and closes it when it goes out of scope.
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <genl/channel.hpp>

int main()
{
    genl_open_error why{};
    beeperkit::channel ch;
    if (ch.open("nlctrl", "notify", &why) != 0) {
        // A user-mode emulator such as qemu-arm offers no generic netlink sockets.
        if (why.step == GENL_STEP_SOCKET && why.error == EPROTONOSUPPORT) {
            std::puts("no generic netlink here: daemon channel not tried");
            return 0;
        }
        char text[200];
        genl_open_error_text(&why, "nlctrl", "notify", text, sizeof text);
        std::fprintf(stderr, "nlctrl: %s\n", text);
        return 1;
    }
    // The controller is family 16 and its one group is "notify", also group 16.
    if (ch.family_id() != GENL_ID_CTRL || ch.group_id() != GENL_ID_CTRL ||
        ch.group_name() != std::string_view("notify")) {
        std::fprintf(stderr, "nlctrl: family %u, group %u\n", unsigned(ch.family_id()),
                     unsigned(ch.group_id()));
        return 1;
    }
    std::printf("C++17 daemon channel to nlctrl: family %u, group notify (%u) ok\n",
                unsigned(ch.family_id()), unsigned(ch.group_id()));
    return 0;
}
