#include <cerrno>

#include "genl/channel.h"
#include "genl/internal/channel_io.h"
#include "genl/internal/channel_parse.h"

namespace {

// A request that failed leaves no message behind: no attribute, an event of
// kind GENL_EVENT_FAILED. errno is kept as the failure set it.
int failed(const genl_channel &channel, genl_attr *attrs, size_t attr_table_size, genl_event *event)
{
    for (size_t type = 0; type < attr_table_size; ++type) {
        attrs[type] = genl_attr{nullptr, 0};
    }
    *event = genl_event{GENL_EVENT_FAILED, GENL_REFUSAL_NONE, 0, channel.family_id, 0};
    return -1;
}

} // namespace

extern "C" int genl_channel_request(genl_channel *channel, uint8_t command,
                                    const genl_attr_out *out, size_t attr_count, int64_t timeout_us,
                                    void *buf, size_t buf_size, genl_attr *attrs,
                                    size_t attr_table_size, genl_event *event)
{
    const int caller_errno = errno;
    auto *bytes = static_cast<uint8_t *>(buf);
    const uint32_t seq = genl::next_request_seq(channel);
    const uint32_t len = genl::build_request(bytes, buf_size, channel->family_id, command, seq,
                                             true, out, attr_count);
    if (len == 0) {
        // errno from the layout: EMSGSIZE, or EINVAL for an attribute without data.
        return failed(*channel, attrs, attr_table_size, event);
    }
    genl::answer got;
    if (genl::exchange(channel->request_sock, channel->request_port, seq, true, bytes, buf_size,
                       len, timeout_us, &got) != genl::exchange_result::answered) {
        return failed(*channel, attrs, attr_table_size, event);
    }
    if (got.length == 0) {
        // The family answered with its acknowledgement alone.
        for (size_t type = 0; type < attr_table_size; ++type) {
            attrs[type] = genl_attr{nullptr, 0};
        }
        *event = genl_event{GENL_EVENT_MESSAGE, GENL_REFUSAL_NONE, command, channel->family_id, 0};
        errno = caller_errno;
        return 0;
    }
    const genl::channel_view view{channel->family_id, channel->family_name};
    if (genl::read_datagram(bytes, got.received, got.length, buf_size, view, attrs, attr_table_size,
                            event) != genl::datagram_use::event ||
        event->kind != GENL_EVENT_MESSAGE) {
        errno = EPROTO;
        return failed(*channel, attrs, attr_table_size, event);
    }
    errno = caller_errno;
    return 0;
}
