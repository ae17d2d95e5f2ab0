/*
 * Receives the datagrams of a netlink dump and hands their messages to a visitor. A caller passes
 * the count from receive_dump_datagram to walk_dump_datagram, whose result tells whether the dump
 * goes on, is done, was stopped by the visitor, or failed. Two helpers turn the code in an error
 * or done message into a positive errno.
 */
#include "genl/internal/dump.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include "genl/internal/wire.h"

namespace genl {

ssize_t receive_dump_datagram(int sock, uint8_t *buf, size_t size, size_t *too_large, int flags)
{
    // MSG_TRUNC: the datagram's whole length, however much of it fits.
    const ssize_t received = recv(sock, buf, size, MSG_TRUNC | flags);
    if (received < 0) {
        return -1;
    }
    // With room for 8192 bytes, a datagram of 9000 makes recv return 9000; the buffer then holds
    // only its start, so -2 keeps it from being walked.
    if (static_cast<size_t>(received) > size) {
        *too_large = static_cast<size_t>(received);
        return -2;
    }
    return received;
}

// Returns -1 when this is no error message, 0 for an acknowledgement or a missing code, otherwise
// the errno: a code of -2 gives 2.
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

// The type is not tested here; the caller must know that this is a done message.
int done_error(const uint8_t *msg, size_t len)
{
    if (len < NETLINK_HEADER_SIZE + sizeof(int32_t)) {
        return 0;
    }
    const auto error = load<int32_t>(msg + NETLINK_HEADER_SIZE);
    return error < 0 ? -error : 0;
}

dump_part walk_dump_datagram(const uint8_t *buf, size_t received, family_visitor visit,
                             void *context, int *error)
{
    if (received == 0) {
        return dump_part::malformed;
    }
    size_t at = 0;
    for (;;) {
        dump_item item;
        switch (walk_dump_step(buf, received, &at, &item, error)) {
        case dump_step::message:
            if (!visit(item.msg, item.len, context)) {
                return dump_part::stopped;
            }
            // Continues the for loop, with at keeping the position.
            continue;
        case dump_step::end:
            return dump_part::more;
        case dump_step::done:
            return dump_part::done;
        case dump_step::refused:
            return dump_part::refused;
        case dump_step::malformed:
            return dump_part::malformed;
        }
        return dump_part::malformed;
    }
}

} // namespace genl
