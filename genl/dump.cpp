#include "genl/internal/dump.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include "genl/internal/wire.h"

namespace genl {

ssize_t receive_dump_datagram(int sock, uint8_t *buf, size_t size, size_t *too_large)
{
    // MSG_TRUNC: the datagram's whole length, however much of it fits.
    const ssize_t received = recv(sock, buf, size, MSG_TRUNC);
    if (received < 0) {
        return -1;
    }
    if (static_cast<size_t>(received) > size) {
        *too_large = static_cast<size_t>(received);
        return -2;
    }
    return received;
}

int dump_error(const uint8_t *msg, size_t len)
{
    if (len < NETLINK_HEADER_SIZE || header_of(msg).nlmsg_type != NLMSG_ERROR) {
        return -1;
    }
    if (len < NETLINK_HEADER_SIZE + sizeof(int32_t)) {
        return 0;
    }
    const auto error = load<int32_t>(msg + NETLINK_HEADER_SIZE);
    return error <= 0 ? -error : 0;
}

dump_part walk_dump_datagram(const uint8_t *buf, size_t received, family_visitor visit,
                             void *context, int *error)
{
    if (received == 0) {
        return dump_part::malformed;
    }
    size_t at = 0;
    while (at < received) {
        if (received - at < NLMSG_HDRLEN) {
            return dump_part::malformed;
        }
        const nlmsghdr header = header_of(buf + at);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > received - at) {
            return dump_part::malformed;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            return dump_part::done;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            *error = dump_error(buf + at, header.nlmsg_len);
            return dump_part::refused;
        }
        if (!visit(buf + at, header.nlmsg_len, context)) {
            return dump_part::stopped;
        }
        // The last message of a datagram may end without its padding: `at`
        // then passes `received`, and the walk ends.
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return dump_part::more;
}

} // namespace genl
