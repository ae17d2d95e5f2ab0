// Helpers for tests that talk to the running kernel's generic netlink.
#ifndef BEEPERKIT_TESTS_GENL_KERNEL_H
#define BEEPERKIT_TESTS_GENL_KERNEL_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <cstdio>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "genl/genl.h"
#include "genl_bytes.h"
#include "support.h"

// Empty when generic netlink sockets can be made here; otherwise why not
// (qemu-user, for one, refuses NETLINK_GENERIC with EPROTONOSUPPORT).
inline std::string generic_netlink_unavailable()
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (sock < 0) {
        return std::string("no NETLINK_GENERIC socket here: ") + std::strerror(errno);
    }
    close(sock);
    return "";
}

#define REQUIRE_GENERIC_NETLINK()                                                                  \
    do {                                                                                           \
        const std::string why_not = generic_netlink_unavailable();                                 \
        if (!why_not.empty()) {                                                                    \
            GTEST_SKIP() << why_not;                                                               \
        }                                                                                          \
    } while (0)

inline uint32_t port_id_of(int sock)
{
    sockaddr_nl address{};
    socklen_t len = sizeof address;
    EXPECT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&address), &len), 0);
    return address.nl_pid;
}

// A channel to the kernel's controller ("nlctrl"), for tests that only need
// some open channel; -1 when it cannot be opened.
inline int open_controller_channel()
{
    int32_t family_id = 0;
    char group_name[GENL_NAMSIZ];
    uint32_t group_id = 0;
    return genl_open_channel("nlctrl", &family_id, group_name, &group_id);
}

// A channel to the controller that its owner closes (and checks the close).
class controller_channel {
public:
    controller_channel() = default;
    ~controller_channel() { close(); }
    controller_channel(const controller_channel &) = delete;
    controller_channel &operator=(const controller_channel &) = delete;

    // True when it is open.
    bool open()
    {
        sock_ = open_controller_channel();
        port_ = sock_ >= 0 ? port_id_of(sock_) : 0;
        return sock_ >= 0;
    }
    void close()
    {
        if (sock_ >= 0) {
            EXPECT_EQ(genl_close_channel(sock_), 0);
            sock_ = -1;
        }
    }
    int sock() const { return sock_; }
    uint32_t port() const { return port_; }

private:
    int sock_ = -1;
    uint32_t port_ = 0;
};

// A second generic netlink socket that plays the driver (or a forged
// controller): it sends datagrams straight to a channel's port id, which
// needs CAP_NET_ADMIN.
class datagram_sender {
public:
    datagram_sender() : sock_(bound_netlink_socket()) {}
    ~datagram_sender()
    {
        if (sock_ >= 0) {
            close(sock_);
        }
    }
    datagram_sender(const datagram_sender &) = delete;
    datagram_sender &operator=(const datagram_sender &) = delete;

    // 0 on success, else the errno of the send.
    int send_to(uint32_t port, const bytes &data) const
    {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = port;
        const ssize_t sent = sendto(sock_, data.data(), data.size(), 0,
                                    reinterpret_cast<sockaddr *>(&to), sizeof to);
        return sent == static_cast<ssize_t>(data.size()) ? 0 : errno;
    }

    // Empty when this process may send to other sockets; otherwise why not.
    std::string cannot_send()
    {
        if (sock_ < 0) {
            return std::string("no sender socket: ") + std::strerror(errno);
        }
        const int probe = bound_netlink_socket();
        const int error = send_to(port_id_of(probe), message(0x7000, 0, {}));
        close(probe);
        if (error != 0) {
            return std::string("sending to another socket needs CAP_NET_ADMIN (run as root, or "
                               "in unshare --user --map-root-user --net): ") +
                   std::strerror(error);
        }
        return "";
    }

private:
    int sock_ = -1;
};

// What the kernel says of one family, decoded here independently of the library.
struct kernel_family {
    std::string name;
    uint16_t id = 0;
    uint32_t reply_size = 0;
    int groups_position = -1; // -1: no multicast group
    uint32_t group_id = 0;
    std::string group_name;
    std::vector<std::pair<std::string, uint32_t>> groups; // every group: name, id
};

// Reads one family from a controller message of any size.
inline kernel_family decode_family(const uint8_t *msg, uint32_t len)
{
    kernel_family family;
    family.reply_size = len;
    int position = 0;
    for (uint32_t at = 20; at + 4 <= len; ++position) {
        const uint16_t alen = get_le16(msg + at);
        const uint16_t type = get_le16(msg + at + 2);
        if (alen < 4) {
            break;
        }
        const uint8_t *payload = msg + at + 4;
        if (type == CTRL_ATTR_FAMILY_NAME) {
            family.name = reinterpret_cast<const char *>(payload);
        } else if (type == CTRL_ATTR_FAMILY_ID) {
            family.id = get_le16(payload);
        } else if (type == CTRL_ATTR_MCAST_GROUPS && family.groups_position < 0) {
            family.groups_position = position;
            // Each entry, then its attributes by type.
            for (uint32_t at_entry = 0; at_entry + 4 <= alen - 4u;) {
                const uint8_t *entry = payload + at_entry;
                const uint16_t entry_len = get_le16(entry);
                if (entry_len < 4) {
                    break;
                }
                std::pair<std::string, uint32_t> group;
                for (uint32_t in = 4; in + 4 <= entry_len;) {
                    const uint16_t ilen = get_le16(entry + in);
                    if (ilen < 4) {
                        break;
                    }
                    if (get_le16(entry + in + 2) == CTRL_ATTR_MCAST_GRP_ID) {
                        group.second = get_le32(entry + in + 4);
                    } else if (get_le16(entry + in + 2) == CTRL_ATTR_MCAST_GRP_NAME) {
                        group.first = reinterpret_cast<const char *>(entry + in + 4);
                    }
                    in += (ilen + 3u) & ~3u;
                }
                family.groups.push_back(group);
                at_entry += (entry_len + 3u) & ~3u;
            }
            if (!family.groups.empty()) {
                family.group_name = family.groups[0].first;
                family.group_id = family.groups[0].second;
            }
        }
        at += (alen + 3u) & ~3u;
    }
    return family;
}

// Every family of the running kernel, by a dump request.
inline std::vector<kernel_family> kernel_families()
{
    std::vector<kernel_family> families;
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    const bytes request =
        message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, {}, {}, NLM_F_REQUEST | NLM_F_DUMP, 1);
    EXPECT_EQ(send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    static uint8_t buffer[1 << 16];
    for (bool done = false; !done;) {
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        for (uint32_t at = 0; at + 16 <= static_cast<uint32_t>(n);) {
            const uint32_t len = get_le32(buffer + at);
            const uint16_t type = get_le16(buffer + at + 4);
            if (type == NLMSG_DONE || type == NLMSG_ERROR || len < 16) {
                done = true;
                break;
            }
            families.push_back(decode_family(buffer + at, len));
            at += (len + 3u) & ~3u;
        }
    }
    close(sock);
    return families;
}

// Skips the test unless this process may send to other sockets through `sender`.
#define REQUIRE_SENDING(sender)                                                                    \
    do {                                                                                           \
        const std::string why_not = (sender).cannot_send();                                        \
        if (!why_not.empty()) {                                                                    \
            GTEST_SKIP() << why_not;                                                               \
        }                                                                                          \
    } while (0)

#endif
