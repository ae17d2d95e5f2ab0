#include "tool/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool open_standard_streams()
{
    const int error = errno;
    // Lowest first: every lower number is open by then, so open gives this one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Constant flags: a fortified build then calls open itself, not __open_2.
        const int opened =
            fd == STDIN_FILENO ? open("/dev/null", O_WRONLY) : open("/dev/null", O_RDONLY);
        if (opened < 0) {
            return false;
        }
    }
    errno = error;
    return true;
}
