// Internal to the library: the system calls both interfaces make, few and
// thin. One socket opener, one send, one membership call, one deadline wait;
// each interface chooses its flags and keeps its own rules around them.
// Inline, so that each caller's reader and system calls stay one function
// as they were when each interface had its own copy.
#ifndef BEEPERKIT_GENL_INTERNAL_IO_H
#define BEEPERKIT_GENL_INTERNAL_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "genl/channel.h"
#include "genl/internal/wire.h"

namespace genl {

constexpr long NS_PER_S = 1'000'000'000;

// Closes `fd` (when it is one) and leaves errno as it was.
inline void close_keeping_errno(int fd)
{
    if (fd >= 0) {
        const int error = errno;
        close(fd);
        errno = error;
    }
}

// A new NETLINK_GENERIC raw socket with the type flags `flags` (0, or
// SOCK_CLOEXEC and the like): socket's result, errno from it.
inline int open_socket(int flags)
{
    return socket(AF_NETLINK, SOCK_RAW | flags, NETLINK_GENERIC);
}

// Binds `fd` with the port chosen by the kernel: bind's result, errno from it.
inline int bind_socket(int fd)
{
    const sockaddr_nl local = netlink_kernel_address();
    return bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
}

// A new NETLINK_GENERIC socket with the type flags `flags`, bound: the
// descriptor, or -1 with errno and *step (GENL_STEP_SOCKET or GENL_STEP_BIND);
// nothing left open.
inline int open_bound_socket(int flags, genl_open_step *step)
{
    const int fd = open_socket(flags);
    if (fd < 0) {
        *step = GENL_STEP_SOCKET;
        return -1;
    }
    if (bind_socket(fd) != 0) {
        *step = GENL_STEP_BIND;
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// What a send does when the kernel refuses it for the moment.
enum class send_retry : uint8_t {
    again,             // EAGAIN only: any other error, EINTR among them, ends the send
    again_and_signals, // EAGAIN and EINTR
};

// Sends the whole of `len` bytes to the kernel; a partial send goes on from
// the first unsent byte, a refusal that `retry` names is tried again at once.
// Returns false with errno from the send that failed.
inline bool send_to_kernel(int fd, const uint8_t *data, size_t len, send_retry retry)
{
    const sockaddr_nl kernel = netlink_kernel_address();
    for (;;) {
        const ssize_t sent =
            sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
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

// Joins (NETLINK_ADD_MEMBERSHIP) or leaves (NETLINK_DROP_MEMBERSHIP) the
// multicast group `group` on `sock`: setsockopt's result.
inline int set_membership(int sock, int option, uint32_t group)
{
    return setsockopt(sock, SOL_NETLINK, option, &group, sizeof group);
}

// Asks the kernel to say, with each datagram `sock` receives, the multicast
// group it came on (NETLINK_PKTINFO): setsockopt's result.
inline int enable_group_info(int sock)
{
    const int on = 1;
    return setsockopt(sock, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof on);
}

// When a wait ends: never, or at a point of CLOCK_MONOTONIC.
struct deadline {
    bool forever;
    timespec at;
};

// The deadline `timeout_us` microseconds from now; a negative time-out never ends.
inline deadline deadline_after(int64_t timeout_us)
{
    deadline when{timeout_us < 0, {0, 0}};
    if (!when.forever) {
        clock_gettime(CLOCK_MONOTONIC, &when.at);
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

// Waits for `fd` to become readable, at most until `when`: 1 when it may be
// read, 0 when the deadline passed, -1 with errno when the wait failed.
inline int wait_readable_until(int fd, const deadline &when)
{
    pollfd watched{fd, POLLIN, 0};
    if (when.forever) {
        return ppoll(&watched, 1, nullptr, nullptr);
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{when.at.tv_sec - now.tv_sec, when.at.tv_nsec - now.tv_nsec};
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

#endif
