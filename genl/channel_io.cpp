/*
 * Carries requests to the kernel and picks their answers out of what arrives on the socket.
 * exchange sends the request laid out in buf, then lets await_answer overwrite that buffer with
 * the reply, matched by sequence number and port. resolve_family_group builds on exchange to ask
 * the controller for a family, then takes its id and, if wanted, a group from the one reply.
 * Failures set errno, and resolve_family_group also says in *why which step failed.
 */
#include "genl/internal/channel_io.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "genl/internal/builder.h"
#include "genl/internal/channel_parse.h"
#include "genl/internal/io.h"
#include "genl/internal/wire.h"

namespace genl {

namespace {

// How long the controller may take to answer a family request. It answers
// while the request is being sent, so this only bounds a kernel that does not.
constexpr int64_t RESOLVE_TIMEOUT_US = 5'000'000;

} // namespace

uint32_t next_request_seq(genl_channel *channel)
{
    // A count that wraps to 0 moves on to 1, so 0 is never handed out.
    ++channel->request_seq;
    if (channel->request_seq == 0) {
        channel->request_seq = 1;
    }
    return channel->request_seq;
}

exchange_result exchange(int sock, uint32_t port, uint32_t seq, bool ack, uint8_t *buf,
                         size_t buf_size, uint32_t len, int64_t timeout_us, answer *out)
{
    if (!send_to_kernel(sock, buf, len, send_retry::again_and_signals)) {
        // await_answer, which otherwise clears these, is not reached.
        out->length = 0;
        out->received = 0;
        out->error_received = 0;
        return exchange_result::send_failed;
    }
    return await_answer(sock, port, seq, ack, buf, buf_size, timeout_us, out);
}

exchange_result await_answer(int sock, uint32_t port, uint32_t seq, bool ack, uint8_t *buf,
                             size_t buf_size, int64_t timeout_us, answer *out)
{
    out->length = 0;
    out->received = 0;
    out->error_received = 0;
    // Fixed once, so that unrelated datagrams arriving meanwhile cannot stretch the wait.
    const deadline when = deadline_after(timeout_us);
    // After the reply, the acknowledgement goes here, so that the reply stays whole.
    alignas(nlmsghdr) uint8_t ack_buf[64];
    bool have_reply = false;
    for (;;) {
        uint8_t *into = have_reply ? ack_buf : buf;
        const size_t room = have_reply ? sizeof ack_buf : buf_size;
        // MSG_TRUNC makes recv return the datagram's full length even when it was cut: a 9000-byte
        // reply in an 8192-byte buffer gives length 9000, and received is then clamped to 8192.
        const ssize_t length = recv(sock, into, room, MSG_DONTWAIT | MSG_TRUNC);
        if (length < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return exchange_result::receive_failed;
            }
            const int ready = wait_readable_until(sock, when);
            if (ready == 0) {
                errno = ETIMEDOUT;
            }
            if (ready <= 0) {
                return exchange_result::receive_failed;
            }
            continue;
        }
        const ssize_t received =
            static_cast<size_t>(length) < room ? length : static_cast<ssize_t>(room);
        int error = 0;
        switch (read_answer(into, received, seq, port, &error)) {
        case answer_kind::other:
            continue;
        case answer_kind::error:
            // After a reply the error sits in ack_buf, not in the caller's buffer, so no bytes are
            // reported for it.
            out->error_received = have_reply ? 0 : received;
            errno = error;
            return exchange_result::error_answer;
        case answer_kind::ack:
            out->error_received = have_reply ? 0 : received;
            break;
        case answer_kind::reply:
            if (have_reply) {
                continue; // a further part of a reply, which is not read
            }
            have_reply = true;
            out->length = static_cast<size_t>(length);
            out->received = received;
            // The reply alone is not the end when an acknowledgement was asked for: an error may
            // still follow it.
            if (ack) {
                continue;
            }
            break;
        }
        // Checked only here, so that a cut reply still has its acknowledgement taken off the
        // socket first when one was asked for. An acknowledgement with no reply before it leaves
        // length 0 and passes.
        if (out->length > buf_size) {
            errno = EMSGSIZE;
            return exchange_result::too_large;
        }
        return exchange_result::answered;
    }
}

// Holds the 8 KiB reply on its own stack frame, apart from its callers;
// flattened, so that the exchange and the request's layout are inlined.
[[gnu::noinline, gnu::flatten]] bool
resolve_family_group(genl_channel *channel, const char *family_name, const char *group_name,
                     resolved_family *out, genl_open_error *why, group_wanted wanted,
                     const reply_reader *more)
{
    alignas(nlmsghdr) uint8_t reply[REPLY_MAX];
    const uint32_t seq = next_request_seq(channel);
    const uint32_t len =
        build_family_request(reply, sizeof reply, seq, family_name, std::strlen(family_name) + 1);
    answer got;
    // The controller always answers: a reply, or an error.
    switch (exchange(channel->request_sock, channel->request_port, seq, false, reply, sizeof reply,
                     len, RESOLVE_TIMEOUT_US, &got)) {
    case exchange_result::answered:
        break;
    case exchange_result::send_failed:
        *why = {GENL_STEP_SEND, errno, GENL_REPLY_OK};
        return false;
    case exchange_result::receive_failed:
        *why = {GENL_STEP_RECEIVE, errno, GENL_REPLY_OK};
        return false;
    case exchange_result::error_answer:
        *why = {GENL_STEP_REPLY, errno, GENL_REPLY_ERROR};
        return false;
    // No call failed here, so *why holds error 0 and the reason, while errno says EPROTO.
    case exchange_result::too_large:
        *why = {GENL_STEP_REPLY, 0, GENL_REPLY_CUT};
        errno = EPROTO;
        return false;
    }
    family_found found;
    const genl_reply_reason reason = read_family_by_type(reply, got.received, group_name, &found);
    if (reason != GENL_REPLY_OK) {
        *why = {GENL_STEP_REPLY, 0, reason};
        errno = EPROTO;
        return false;
    }
    out->family_id = found.family_id;
    // Run while reply is still on this frame: a reader must copy what it keeps, as the buffer goes
    // when this returns. It runs even if the group then turns out to be missing.
    if (more != nullptr) {
        more->read(reply, got.received, more->context);
    }
    if (wanted == group_wanted::none) {
        out->group_id = 0;
        out->group_name[0] = '\0';
        return true;
    }
    // out->family_id is already set by now, though the call fails.
    if (!found.group_found) {
        *why = {GENL_STEP_GROUP, ENOENT, GENL_REPLY_OK};
        errno = ENOENT;
        return false;
    }
    out->group_id = found.group_id;
    copy_name(out->group_name, found.group_name, found.group_name_len + 1);
    return true;
}

} // namespace genl
