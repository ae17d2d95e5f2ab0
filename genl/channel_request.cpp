#include <cerrno>
#include <sys/socket.h>

#include "genl/channel.h"
#include "genl/internal/builder.h"
#include "genl/internal/channel_io.h"
#include "genl/internal/channel_parse.h"
#include "genl/internal/io.h"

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

// What a request's answer makes of the caller's table and event: the
// family's reply decoded, the acknowledgement alone as an empty message, any
// failure as no message. The one reading of both kinds of request, inlined
// into each.
[[gnu::always_inline]] inline int take_answer(const genl_channel &channel, uint8_t command,
                                              genl::exchange_result result, const genl::answer &got,
                                              const uint8_t *bytes, size_t buf_size,
                                              genl_attr *attrs, size_t attr_table_size,
                                              genl_event *event, int caller_errno)
{
    if (result != genl::exchange_result::answered) {
        return failed(channel, attrs, attr_table_size, event);
    }
    if (got.length == 0) {
        // The family answered with its acknowledgement alone.
        for (size_t type = 0; type < attr_table_size; ++type) {
            attrs[type] = genl_attr{nullptr, 0};
        }
        *event = genl_event{GENL_EVENT_MESSAGE, GENL_REFUSAL_NONE, command, channel.family_id, 0};
        errno = caller_errno;
        return 0;
    }
    const genl::channel_view view{channel.family_id, channel.family_name};
    if (genl::read_datagram(bytes, got.received, got.length, buf_size, view, attrs, attr_table_size,
                            event) != genl::datagram_use::event ||
        event->kind != GENL_EVENT_MESSAGE) {
        errno = EPROTO;
        return failed(channel, attrs, attr_table_size, event);
    }
    errno = caller_errno;
    return 0;
}

// What *ack says after a request: the error, and the kernel's words when
// its closing NLMSG_ERROR went into the buffer. errno kept.
void fill_ack(genl_ack *ack, genl::exchange_result result, const genl::answer &got,
              const uint8_t *bytes, int error)
{
    const bool answered =
        result == genl::exchange_result::answered || result == genl::exchange_result::error_answer;
    if (answered && got.error_received > 0) {
        genl::read_ext_ack(bytes, got.error_received, ack);
        return;
    }
    const genl_ack plain{
        ack->size, result == genl::exchange_result::answered ? 0 : error, 0, 0, nullptr, 0, 0};
    genl::copy_filled(ack, plain);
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
    const genl::exchange_result result =
        genl::exchange(channel->request_sock, channel->request_port, seq, true, bytes, buf_size,
                       len, timeout_us, &got);
    return take_answer(*channel, command, result, got, bytes, buf_size, attrs, attr_table_size,
                       event, caller_errno);
}

extern "C" int genl_channel_request_built(genl_channel *channel, uint8_t command,
                                          genl_builder *request, int64_t timeout_us, void *buf,
                                          size_t buf_size, genl_attr *attrs, size_t attr_table_size,
                                          genl_event *event, genl_ack *ack)
{
    const int caller_errno = errno;
    auto *bytes = static_cast<uint8_t *>(buf);
    const uint32_t seq = genl::next_request_seq(channel);
    uint32_t len = 0;
    if (request == nullptr) {
        errno = EINVAL;
    } else {
        len = genl::finish_request(request, channel->family_id, command, seq,
                                   static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK));
    }
    genl::answer got{0, 0, 0};
    genl::exchange_result result = genl::exchange_result::send_failed;
    // The kernel's words are asked for only by a caller who reads them.
    const int on = 1;
    if (len != 0 && (ack == nullptr || setsockopt(channel->request_sock, SOL_NETLINK,
                                                  NETLINK_EXT_ACK, &on, sizeof on) == 0)) {
        result = genl::send_to_kernel(channel->request_sock, genl::builder_bytes(*request), len,
                                      genl::send_retry::again_and_signals)
                     ? genl::await_answer(channel->request_sock, channel->request_port, seq, true,
                                          bytes, buf_size, timeout_us, &got)
                     : genl::exchange_result::send_failed;
    }
    const int error = errno;
    if (ack != nullptr) {
        fill_ack(ack, result, got, bytes, error);
    }
    errno = error;
    return take_answer(*channel, command, result, got, bytes, buf_size, attrs, attr_table_size,
                       event, caller_errno);
}
