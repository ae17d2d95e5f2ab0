#include <cerrno>
#include <sys/select.h>

#include "genl/internal/genl_message.h"

namespace {

// Waits once for `sock` to become readable: >0 ready, 0 timed out, <0 failed.
int wait_readable(int sock, int32_t timeout_us)
{
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(sock, &read_set);
    // The whole time-out goes in tv_usec; the kernel accepts a second or more there.
    timeval timeout{0, timeout_us};
    return select(sock + 1, &read_set, nullptr, nullptr, &timeout);
}

// Takes one datagram into *msg. A message already queued is taken with one
// system call; only when none is queued does the call wait, once, and then
// receive. Returns the wait's outcome: 1 when a receive was made (*received
// holds its count, or -1 with errno when it failed), 0 when the time-out
// passed, -1 with errno when the wait failed; nothing is taken unless 1.
// Finding nothing queued is no error: errno is then left as the caller had it.
int take_datagram(int sock, int32_t timeout_us, genl_msg *msg, ssize_t *received)
{
    const int caller_errno = errno;
    *received = recv(sock, msg, sizeof *msg, MSG_DONTWAIT);
    if (*received >= 0) {
        return 1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // A failed receive, for the caller to see; but on EBADF the wait
        // would have failed, taking nothing.
        return errno == EBADF ? -1 : 1;
    }
    errno = caller_errno;
    const int ready = wait_readable(sock, timeout_us);
    if (ready <= 0) {
        return ready;
    }
    *received = recv(sock, msg, sizeof *msg, 0);
    return 1;
}

} // namespace

extern "C" int genl_vreceive(int sock, int32_t family_id, int32_t command, int32_t timeout_us,
                             int32_t attr_count, va_list dests)
{
    // An fd_set cannot hold such a descriptor; refuse it as the wait would.
    if (sock < 0 || sock >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    // A negative time-out fails the wait before anything is taken.
    if (timeout_us < 0) {
        errno = EINVAL;
        return -1;
    }
    genl_msg msg;
    ssize_t received = 0;
    const int waited = take_datagram(sock, timeout_us, &msg, &received);
    if (waited <= 0) {
        return waited;
    }
    genl::attr_ref spans[genl::MAX_ATTRS];
    if (!genl::accept_driver_message(msg, received, family_id, command, attr_count, spans)) {
        return 0;
    }
    for (int32_t j = 0; j < attr_count; ++j) {
        // The caller started `dests`; the analyzer cannot see that for a va_list parameter.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        genl::copy_attr_payload(msg, spans[j], va_arg(dests, void *));
    }
    return 1;
}

extern "C" int genl_receive(int sock, int32_t family_id, int32_t command, int32_t timeout_us,
                            int32_t attr_count, ...)
{
    va_list dests;
    va_start(dests, attr_count);
    const int result = genl_vreceive(sock, family_id, command, timeout_us, attr_count, dests);
    va_end(dests);
    return result;
}
