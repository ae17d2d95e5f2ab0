/*
 * Opens generic netlink sockets, sends whole requests to the kernel and waits for replies up to a
 * fixed point in time. Failures are returned with errno left by the call that failed, and a
 * descriptor handed back is the caller's to close. A deadline is computed once and can be passed
 * to several waits, which then share one end. Nothing is kept between calls.
 */
#include "genl/internal/io.h"

#include <cerrno>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "genl/internal/wire.h"

namespace genl {

namespace {

constexpr long NS_PER_S = 1'000'000'000;

} // namespace

int open_socket(int flags)
{
    return socket(AF_NETLINK, SOCK_RAW | flags, NETLINK_GENERIC);
}

int bind_socket(int fd)
{
    const sockaddr_nl local = netlink_kernel_address();
    return bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
}

int open_bound_socket(int flags, genl_open_step *step)
{
    const int fd = open_socket(flags);
    if (fd < 0) {
        *step = GENL_STEP_SOCKET;
        return -1;
    }
    if (bind_socket(fd) != 0) {
        *step = GENL_STEP_BIND;
        // A plain close could overwrite the errno from bind that the caller reads together with
        // *step.
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

void close_keeping_errno(int fd)
{
    if (fd >= 0) {
        const int error = errno;
        close(fd);
        errno = error;
    }
}

bool send_to_kernel(int fd, const uint8_t *data, size_t len, send_retry retry)
{
    const sockaddr_nl kernel = netlink_kernel_address();
    for (;;) {
        const ssize_t sent =
            sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        // The cast keeps the comparison signed; unsigned, a result of -1 would become the largest
        // size and pass for a full send.
        if (sent >= static_cast<ssize_t>(len)) {
            return true;
        }
        if (sent > 0) {
            data += sent;
            len -= static_cast<size_t>(sent);
        } else if (errno != EAGAIN && (retry == send_retry::again || errno != EINTR)) {
            return false;
        }
    }
}

int set_membership(int sock, int option, uint32_t group)
{
    return setsockopt(sock, SOL_NETLINK, option, &group, sizeof group);
}

deadline deadline_after(int64_t timeout_us)
{
    deadline when{timeout_us < 0, {0, 0}};
    if (!when.forever) {
        clock_gettime(CLOCK_MONOTONIC, &when.at);
        // With 700,000,000 ns on the clock, a time-out of 1,500,000 us gives ns = 1,200,000,000
        // and seconds = 2, so tv_nsec ends at 200,000,000.
        const int64_t ns = when.at.tv_nsec + (timeout_us % 1'000'000) * 1000;
        const int64_t seconds = timeout_us / 1'000'000 + ns / NS_PER_S;
        // Beyond what time_t holds (a 32-bit one ends in 2038): no end at all.
        if (seconds >= static_cast<int64_t>(std::numeric_limits<time_t>::max() - when.at.tv_sec)) {
            when.forever = true;
            return when;
        }
        when.at.tv_sec += static_cast<time_t>(seconds);
        when.at.tv_nsec = static_cast<long>(ns % NS_PER_S);
    }
    return when;
}

// A signal ends the wait with -1 and EINTR; calling again with the same deadline does not lengthen
// the total wait.
int wait_readable_until(int fd, const deadline &when)
{
    pollfd watched{fd, POLLIN, 0};
    if (when.forever) {
        return ppoll(&watched, 1, nullptr, nullptr);
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{when.at.tv_sec - now.tv_sec, when.at.tv_nsec - now.tv_nsec};
    // Borrows a second, since ppoll rejects negative nanoseconds: from 9.7 s to 10.2 s, {1,
    // -500,000,000} becomes {0, 500,000,000}.
    if (left.tv_nsec < 0) {
        left.tv_nsec += NS_PER_S;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) {
        return 0;
    }
    return ppoll(&watched, 1, &left, nullptr);
}

} // namespace genl
