// Real generic netlink sockets for the tests, the fuzz seeds and the board,
// without the library: a bound socket, and the one exchange with the kernel's
// controller (a request, then every message of its answer). Free of
// GoogleTest: the seed writer uses it too.
#ifndef BEEPERKIT_TESTS_TOOLKIT_NETLINK_SOCKET_H
#define BEEPERKIT_TESTS_TOOLKIT_NETLINK_SOCKET_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "netlink_bytes.h"

// A netlink socket of `protocol` bound to a port that the kernel chooses; -1
// with errno when it cannot be had.
inline int bound_netlink_socket(int protocol = NETLINK_GENERIC)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, protocol);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        const int error = errno;
        close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

// The controller's answer to one request.
struct controller_answer {
    bool sent = false;          // the request went out whole on a socket of its own
    std::vector<bytes> replies; // each message received, NLMSG_DONE left out
};

// Sends `request` to the controller and receives its answer: the one datagram
// of a plain request, or, for a dump, every datagram up to NLMSG_DONE (or an
// NLMSG_ERROR, which is kept).
inline controller_answer controller_exchange(const bytes &request)
{
    controller_answer answer;
    const int sock = bound_netlink_socket();
    if (sock < 0) {
        return answer;
    }
    answer.sent =
        send(sock, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    const bool dump = request.size() >= 8 && (get_le16(request.data() + 6) & NLM_F_DUMP) != 0;
    std::vector<uint8_t> buffer(1 << 16);
    for (bool done = !answer.sent; !done;) {
        const ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        done = !dump;
        for (uint32_t at = 0; at + 16 <= static_cast<uint32_t>(n);) {
            const uint32_t len = get_le32(buffer.data() + at);
            const uint16_t type = get_le16(buffer.data() + at + 4);
            if (len < 16 || at + len > static_cast<uint32_t>(n) || type == NLMSG_DONE) {
                done = true;
                break;
            }
            answer.replies.emplace_back(buffer.data() + at, buffer.data() + at + len);
            if (type == NLMSG_ERROR) {
                done = true;
                break;
            }
            at += (len + 3u) & ~3u;
        }
    }
    close(sock);
    return answer;
}

// The controller's one message in answer to a request for the family `name`
// (a family reply, or an NLMSG_ERROR); empty when none came.
inline bytes controller_reply_for(const std::string &name)
{
    const controller_answer answer =
        controller_exchange(message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY,
                                    attr(CTRL_ATTR_FAMILY_NAME, text_z(name)), {}, NLM_F_REQUEST));
    return answer.replies.empty() ? bytes{} : answer.replies.front();
}

#endif
