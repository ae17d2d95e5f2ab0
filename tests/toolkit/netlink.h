// Tests against the running kernel's generic netlink: whether it is there,
// channels to its controller, a sender that plays a driver, every family as
// the controller describes it, and the line a failed step of opening prints.
#ifndef BEEPERKIT_TESTS_TOOLKIT_NETLINK_H
#define BEEPERKIT_TESTS_TOOLKIT_NETLINK_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "genl/genl.h"
#include "netlink_bytes.h"
#include "netlink_socket.h"
#include "process.h"
#include "test_case.h"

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

// The port id that the kernel gave `sock`.
inline uint32_t port_id_of(int sock)
{
    sockaddr_nl address{};
    socklen_t len = sizeof address;
    EXPECT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&address), &len), 0);
    return address.nl_pid;
}

// The multicast groups that a socket belongs to, in ascending order.
inline std::vector<uint32_t> memberships(int sock)
{
    uint32_t mask[8] = {};
    socklen_t len = sizeof mask;
    EXPECT_EQ(getsockopt(sock, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, mask, &len), 0);
    std::vector<uint32_t> groups;
    for (uint32_t group = 1; group <= 8 * sizeof mask; ++group) {
        if (mask[(group - 1) / 32] & (1u << ((group - 1) % 32))) {
            groups.push_back(group);
        }
    }
    return groups;
}

// Tests against the running kernel's generic netlink: skipped where there is
// none, and failed when a test leaves a descriptor open.
class kernel_netlink_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ABLE(generic_netlink_unavailable());
        fds_before_ = open_fd_count();
    }
    void TearDown() override
    {
        if (fds_before_ >= 0) {
            EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
        }
    }
    int fds_before_ = -1;
};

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

// Every family of the running kernel, by a dump request.
inline std::vector<kernel_family> kernel_families()
{
    const controller_answer answer = controller_exchange(
        message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, {}, {}, NLM_F_REQUEST | NLM_F_DUMP, 1));
    EXPECT_TRUE(answer.sent);
    std::vector<kernel_family> families;
    for (const bytes &reply : answer.replies) {
        if (get_le16(reply.data() + 4) == NLMSG_ERROR) {
            break;
        }
        families.push_back(decode_family(reply.data(), static_cast<uint32_t>(reply.size())));
    }
    return families;
}

// The line genl_open_channel prints when `step` fails with `error`.
inline std::string failure_line(const std::string &step, int error)
{
    return step + " failed with error " + std::to_string(error) + " (" + std::strerror(error) +
           ")\n";
}

#endif
