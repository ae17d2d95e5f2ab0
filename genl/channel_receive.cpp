#include <cerrno>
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

} // namespace

extern "C" int genl_channel_receive(genl_channel *channel, int64_t timeout_us, void *buf,
                                    size_t buf_size, genl_attr *attrs, size_t attr_table_size,
                                    genl_event *event)
{
    const int caller_errno = errno;
    auto *bytes = static_cast<uint8_t *>(buf);
    const genl::channel_view view{channel->family_id, channel->family_name};
    // Only a wait needs the clock: a queued datagram is taken with one receive.
    bool waiting = false;
    genl::deadline when{true, {0, 0}};
    for (;;) {
        const ssize_t length = recv(channel->sock, bytes, buf_size, MSG_DONTWAIT | MSG_TRUNC);
        if (length >= 0) {
            const ssize_t received =
                static_cast<size_t>(length) < buf_size ? length : static_cast<ssize_t>(buf_size);
            if (genl::read_datagram(bytes, received, static_cast<size_t>(length), buf_size, view,
                                    attrs, attr_table_size, event) == genl::datagram_use::event) {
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
