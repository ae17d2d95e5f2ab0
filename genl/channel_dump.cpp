// Dumps over the channel's request socket: the request sent with NLM_F_DUMP,
// then each datagram of the answer taken whole and walked, message by
// message, by the library's one dump walker (genl/internal/dump.h).
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>

#include "genl/channel.h"
#include "genl/internal/builder.h"
#include "genl/internal/channel_io.h"
#include "genl/internal/channel_parse.h"
#include "genl/internal/dump.h"
#include "genl/internal/io.h"
#include "genl/internal/wire.h"

namespace {

enum dump_state : uint8_t {
    DUMP_NONE = 0, // never begun: refused
    DUMP_RUNNING,
    DUMP_DONE,
    DUMP_FAILED,
};

// The dump is over: 0 after its end, -1 with its errno after a failure; the
// table cleared and *event said, as every later call says them.
int over(genl_dump *dump, genl_attr *attrs, size_t attr_table_size, genl_event *event)
{
    dump->message = nullptr;
    dump->message_len = 0;
    genl::clear_table(attrs, attr_table_size);
    const bool done = dump->state == DUMP_DONE;
    *event = genl_event{done ? GENL_EVENT_TIMEOUT : GENL_EVENT_FAILED, GENL_REFUSAL_NONE, 0,
                        dump->family_id, 0};
    if (done) {
        return 0;
    }
    errno = dump->state == DUMP_NONE ? EINVAL : dump->error;
    return -1;
}

int fail(genl_dump *dump, int error, genl_attr *attrs, size_t attr_table_size, genl_event *event)
{
    dump->state = DUMP_FAILED;
    dump->error = error;
    return over(dump, attrs, attr_table_size, event);
}

// Whether the datagram of `received` bytes at `buf` answers this dump, by
// its first message: a late answer to an earlier request is not. One too
// short to say is the dump's, for the walker to refuse.
bool answers(const genl_dump &dump, const uint8_t *buf, ssize_t received)
{
    if (received < static_cast<ssize_t>(genl::NETLINK_HEADER_SIZE)) {
        return true;
    }
    const nlmsghdr header = genl::header_of(buf);
    return header.nlmsg_seq == dump.seq && header.nlmsg_pid == dump.port;
}

// Takes the dump's next datagram whole into its buffer, waiting up to
// `timeout_us` for it: its length, or -1 with errno (ETIMEDOUT, EMSGSIZE, or
// the receive's or the wait's).
ssize_t next_datagram(genl_dump *dump, int64_t timeout_us)
{
    bool waiting = false;
    genl::deadline when{true, {0, 0}};
    for (;;) {
        size_t whole = 0;
        const ssize_t received = genl::receive_dump_datagram(dump->sock, dump->buf, dump->buf_size,
                                                             &whole, MSG_DONTWAIT);
        if (received >= 0) {
            if (answers(*dump, dump->buf, received)) {
                return received;
            }
            continue;
        }
        if (received == -2) {
            errno = EMSGSIZE;
            return -1;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (!waiting) {
            when = genl::deadline_after(timeout_us);
            waiting = true;
        }
        const int ready = genl::wait_readable_until(dump->sock, when);
        if (ready == 0) {
            errno = ETIMEDOUT;
        }
        if (ready <= 0) {
            return -1;
        }
    }
}

} // namespace

extern "C" int genl_dump_begin(genl_dump *dump, genl_channel *channel, uint8_t command,
                               genl_builder *request, void *buf, size_t buf_size)
{
    std::memset(dump, 0, sizeof *dump);
    dump->state = DUMP_FAILED;
    dump->family_id = channel->family_id;
    dump->sock = -1;
    if (channel->request_sock < 0) {
        dump->error = EBADF;
        errno = EBADF;
        return -1;
    }
    // Without attributes, the request is laid out in `buf`, as a builder
    // with nothing put lays it out.
    genl_builder empty;
    if (request == nullptr) {
        genl::builder_init(&empty, buf, buf_size);
        request = &empty;
    }
    const uint32_t seq = genl::next_request_seq(channel);
    const uint32_t len = genl::finish_request(request, channel->family_id, command, seq,
                                              static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_DUMP));
    if (len == 0) {
        dump->error = errno;
        return -1;
    }
    const uint8_t *bytes = genl::builder_bytes(*request);
    if (!genl::send_to_kernel(channel->request_sock, bytes, len,
                              genl::send_retry::again_and_signals)) {
        dump->error = errno;
        return -1;
    }
    dump->state = DUMP_RUNNING;
    dump->seq = seq;
    dump->sock = channel->request_sock;
    dump->port = channel->request_port;
    dump->buf = static_cast<uint8_t *>(buf);
    dump->buf_size = buf_size;
    return 0;
}

// Flattened: the walk's step and the reading of a message are its hot path.
extern "C" [[gnu::flatten]] int genl_dump_next(genl_dump *dump, int64_t timeout_us,
                                               genl_attr *attrs, size_t attr_table_size,
                                               genl_event *event)
{
    if (dump->state != DUMP_RUNNING) {
        return over(dump, attrs, attr_table_size, event);
    }
    const int caller_errno = errno;
    for (;;) {
        if (dump->at >= dump->received) {
            const ssize_t received = next_datagram(dump, timeout_us);
            if (received < 0) {
                return fail(dump, errno, attrs, attr_table_size, event);
            }
            if (received == 0) {
                return fail(dump, EPROTO, attrs, attr_table_size, event);
            }
            dump->received = static_cast<size_t>(received);
            dump->at = 0;
        }
        genl::dump_item item{nullptr, 0, 0};
        int error = 0;
        const genl::dump_step step =
            genl::walk_dump_step(dump->buf, dump->received, &dump->at, &item, &error);
        if (step != genl::dump_step::malformed && (item.flags & NLM_F_DUMP_INTR) != 0) {
            dump->interrupted = 1;
        }
        switch (step) {
        case genl::dump_step::end:
            continue;
        case genl::dump_step::malformed:
            return fail(dump, EPROTO, attrs, attr_table_size, event);
        case genl::dump_step::refused:
            // An acknowledgement (error 0) ends a dump as its done does.
            if (error != 0) {
                return fail(dump, error, attrs, attr_table_size, event);
            }
            dump->state = DUMP_DONE;
            errno = caller_errno;
            return over(dump, attrs, attr_table_size, event);
        case genl::dump_step::done:
            error = genl::done_error(item.msg, item.len);
            if (error != 0) {
                return fail(dump, error, attrs, attr_table_size, event);
            }
            dump->state = DUMP_DONE;
            errno = caller_errno;
            return over(dump, attrs, attr_table_size, event);
        case genl::dump_step::message:
            break;
        }
        // The walk found the message whole and no error: what is left is its
        // family, its headers and its attributes. No controller notice, nor
        // any other family's message, is any dump's business.
        genl::clear_table(attrs, attr_table_size);
        *event = genl_event{GENL_EVENT_REFUSED, GENL_REFUSAL_NONE, 0, dump->family_id, item.len};
        if (genl::load_u16(item.msg + offsetof(nlmsghdr, nlmsg_type)) == dump->family_id) {
            genl::read_family_message(item.msg, item.len, attrs, attr_table_size, event);
        }
        if (event->kind != GENL_EVENT_MESSAGE) {
            return fail(dump, EPROTO, attrs, attr_table_size, event);
        }
        dump->message = item.msg;
        dump->message_len = item.len;
        errno = caller_errno;
        return 1;
    }
}

extern "C" int genl_dump_abandon(genl_dump *dump, int64_t timeout_us)
{
    genl_event event;
    int result = 0;
    while (dump->state == DUMP_RUNNING) {
        result = genl_dump_next(dump, timeout_us, nullptr, 0, &event) < 0 ? -1 : 0;
    }
    return result;
}
