// Internal to the library: the system calls both interfaces make, few and
// thin. One socket opener, one send, one membership call, one deadline wait;
// each interface chooses its flags and keeps its own rules around them.
#ifndef BEEPERKIT_GENL_INTERNAL_IO_H
#define BEEPERKIT_GENL_INTERNAL_IO_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "genl/channel.h"

namespace genl {

// A new NETLINK_GENERIC raw socket with the type flags `flags` (0, or
// SOCK_CLOEXEC and the like): socket's result, errno from it.
int open_socket(int flags);

// Binds `fd` with the port chosen by the kernel: bind's result, errno from it.
int bind_socket(int fd);

// A new NETLINK_GENERIC socket with the type flags `flags`, bound: the
// descriptor, or -1 with errno and *step (GENL_STEP_SOCKET or GENL_STEP_BIND);
// nothing left open.
int open_bound_socket(int flags, genl_open_step *step);

// Closes `fd` (when it is one) and leaves errno as it was.
void close_keeping_errno(int fd);

// What a send does when the kernel refuses it for the moment.
enum class send_retry : uint8_t {
    again,             // EAGAIN only: any other error, EINTR among them, ends the send
    again_and_signals, // EAGAIN and EINTR
};

// Sends the whole of `len` bytes to the kernel; a partial send goes on from
// the first unsent byte, a refusal that `retry` names is tried again at once.
// Returns false with errno from the send that failed.
bool send_to_kernel(int fd, const uint8_t *data, size_t len, send_retry retry);

// Joins (NETLINK_ADD_MEMBERSHIP) or leaves (NETLINK_DROP_MEMBERSHIP) the
// multicast group `group` on `sock`: setsockopt's result.
int set_membership(int sock, int option, uint32_t group);

// When a wait ends: never, or at a point of CLOCK_MONOTONIC.
struct deadline {
    bool forever;
    timespec at;
};

// The deadline `timeout_us` microseconds from now; a negative time-out never ends.
deadline deadline_after(int64_t timeout_us);

// Waits for `fd` to become readable, at most until `when`: 1 when it may be
// read, 0 when the deadline passed, -1 with errno when the wait failed.
int wait_readable_until(int fd, const deadline &when);

} // namespace genl

#endif
