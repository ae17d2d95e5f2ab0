#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "genl/channel.h"
#include "genl/internal/io.h"
#include "genl/internal/channel_parse.h"

namespace {

// An outcome without a datagram: the table cleared, the event filled.
int no_datagram(const genl_channel &channel, genl_event_kind kind, genl_attr *attrs,
                size_t attr_table_size, genl_event *event)
{
    for (size_t type = 0; type < attr_table_size; ++type) {
        attrs[type] = genl_attr{nullptr, 0};
    }
    *event = genl_event{kind, GENL_REFUSAL_NONE, 0, channel.family_id, 0};
    return kind;
}

// The one receive loop of the subscribed socket: `take` receives a datagram
// into the buffer as recv does (its whole length, or -1 with errno);
// `passed_over` says whether a datagram that read_datagram passes over is the
// caller's business after all (true: *event says what it is). Inlined into
// each caller, so that genl_channel_receive stays the loop it always was.
template <class Take, class PassedOver>
[[gnu::always_inline]] inline int receive_loop(genl_channel *channel, int64_t timeout_us,
                                               uint8_t *bytes, size_t buf_size, genl_attr *attrs,
                                               size_t attr_table_size, genl_event *event, Take take,
                                               PassedOver passed_over)
{
    const int caller_errno = errno;
    const genl::channel_view view{channel->family_id, channel->family_name};
    // Only a wait needs the clock: a queued datagram is taken with one receive.
    bool waiting = false;
    genl::deadline when{true, {0, 0}};
    for (;;) {
        const ssize_t length = take();
        if (length >= 0) {
            const ssize_t received =
                static_cast<size_t>(length) < buf_size ? length : static_cast<ssize_t>(buf_size);
            if (genl::read_datagram(bytes, received, static_cast<size_t>(length), buf_size, view,
                                    attrs, attr_table_size, event) == genl::datagram_use::event ||
                passed_over(received)) {
                errno = caller_errno;
                return event->kind;
            }
            continue; // not the caller's business: the wait goes on to its deadline
        }
        if (errno == ENOBUFS) {
            return no_datagram(*channel, GENL_EVENT_OVERRUN, attrs, attr_table_size, event);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return no_datagram(*channel, GENL_EVENT_FAILED, attrs, attr_table_size, event);
        }
        if (timeout_us == 0) {
            errno = caller_errno;
            return no_datagram(*channel, GENL_EVENT_TIMEOUT, attrs, attr_table_size, event);
        }
        if (!waiting) {
            when = genl::deadline_after(timeout_us);
            waiting = true;
        }
        const int ready = genl::wait_readable_until(channel->sock, when);
        if (ready == 0) {
            errno = caller_errno;
            return no_datagram(*channel, GENL_EVENT_TIMEOUT, attrs, attr_table_size, event);
        }
        if (ready < 0) {
            return no_datagram(*channel, GENL_EVENT_FAILED, attrs, attr_table_size, event);
        }
    }
}

// The group a datagram came on, from its NETLINK_PKTINFO; or, where the
// socket did not say it yet (a channel of genl_channel_open, before its
// first receive here), from the sender's address: its group mask for the
// groups 1 to 32, and the channel's own group for a kernel's multicast
// beyond them, the only one such a socket joins. Turns NETLINK_PKTINFO on
// then, errno kept.
uint32_t group_of(const genl_channel &channel, const msghdr &msg, const sockaddr_nl &from)
{
    for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c))) {
        if (c->cmsg_level == SOL_NETLINK && c->cmsg_type == NETLINK_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(nl_pktinfo))) {
            nl_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.group;
        }
    }
    const int error = errno;
    genl::enable_group_info(channel.sock);
    errno = error;
    if (from.nl_groups != 0) {
        return static_cast<uint32_t>(__builtin_ffs(static_cast<int>(from.nl_groups)));
    }
    return from.nl_pid == 0 && channel.group_id > 32 ? channel.group_id : 0;
}

} // namespace

extern "C" int genl_channel_receive(genl_channel *channel, int64_t timeout_us, void *buf,
                                    size_t buf_size, genl_attr *attrs, size_t attr_table_size,
                                    genl_event *event)
{
    auto *bytes = static_cast<uint8_t *>(buf);
    return receive_loop(
        channel, timeout_us, bytes, buf_size, attrs, attr_table_size, event,
        [&] { return recv(channel->sock, bytes, buf_size, MSG_DONTWAIT | MSG_TRUNC); },
        [](ssize_t) { return false; });
}

extern "C" int genl_channel_receive_from(genl_channel *channel, int64_t timeout_us, void *buf,
                                         size_t buf_size, genl_attr *attrs, size_t attr_table_size,
                                         genl_event *event, genl_receive_info *info)
{
    auto *bytes = static_cast<uint8_t *>(buf);
    const uint32_t size = info != nullptr ? info->size : 0;
    const uint32_t flags = size >= 2 * sizeof(uint32_t) ? info->flags : 0;
    genl_receive_info got{size, flags, 0, 0, 0, 0, 0};
    const auto take = [&] {
        sockaddr_nl from{};
        iovec part{bytes, buf_size};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(nl_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t length = recvmsg(channel->sock, &msg, MSG_DONTWAIT | MSG_TRUNC);
        got = genl_receive_info{size, flags, 0, 0, 0, 0, 0};
        if (length >= 0) {
            got.group_id = group_of(*channel, msg, from);
            got.sender_port = from.nl_pid;
            if (static_cast<size_t>(length) >= sizeof(nlmsghdr) && buf_size >= sizeof(nlmsghdr)) {
                const nlmsghdr header = genl::header_of(bytes);
                got.nlmsg_type = header.nlmsg_type;
                got.nlmsg_flags = header.nlmsg_flags;
                got.nlmsg_seq = header.nlmsg_seq;
            }
        }
        return length;
    };
    const auto passed_over = [&](ssize_t received) {
        return (flags & GENL_RECEIVE_ALL_NOTICES) != 0 &&
               genl::read_controller_notice(bytes, received, attrs, attr_table_size, event);
    };
    const int kind = receive_loop(channel, timeout_us, bytes, buf_size, attrs, attr_table_size,
                                  event, take, passed_over);
    if (kind == GENL_EVENT_OVERRUN || kind == GENL_EVENT_FAILED || kind == GENL_EVENT_TIMEOUT) {
        got = genl_receive_info{size, flags, 0, 0, 0, 0, 0};
    }
    if (info != nullptr) {
        genl::copy_filled(info, got);
    }
    return kind;
}
