#include "tool/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int FIRST_ABOVE_STANDARD = STDERR_FILENO + 1;

// The duplicate of `fd` above the standard descriptors, with its
// close-on-exec flag; -1 with errno when none can be made.
int duplicate_above_standard(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        return -1;
    }
    return (flags & FD_CLOEXEC) != 0 ? fcntl(fd, F_DUPFD_CLOEXEC, FIRST_ABOVE_STANDARD)
                                     : fcntl(fd, F_DUPFD, FIRST_ABOVE_STANDARD);
}

// Opens /dev/null on each closed standard descriptor, lowest first: every
// lower number is open by then, so open gives this one. Returns false, errno
// from open, with what it opened closed again.
bool fill_closed_standard_streams()
{
    int opened[FIRST_ABOVE_STANDARD];
    int count = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        // Constant flags: a fortified build then calls open itself, not __open_2.
        const int null_fd =
            fd == STDIN_FILENO ? open("/dev/null", O_WRONLY) : open("/dev/null", O_RDONLY);
        if (null_fd < 0) {
            const int error = errno;
            while (count > 0) {
                close(opened[--count]);
            }
            errno = error;
            return false;
        }
        opened[count++] = null_fd;
    }
    return true;
}

} // namespace

int keep_off_standard_streams(int fd, closed_streams closed, streams_failure *failure)
{
    streams_failure unused = streams_failure::none;
    if (failure == nullptr) {
        failure = &unused;
    }
    *failure = streams_failure::none;
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int error = errno;
    const int moved = duplicate_above_standard(fd);
    const int move_error = errno;
    close(fd);
    if (moved < 0) {
        *failure = streams_failure::move;
        errno = move_error;
        return -1;
    }
    if (closed == closed_streams::filled && !fill_closed_standard_streams()) {
        const int fill_error = errno;
        close(moved);
        *failure = streams_failure::dev_null;
        errno = fill_error;
        return -1;
    }
    errno = error;
    return moved;
}
