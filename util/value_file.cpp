#include "util/value_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A value read from sysfs or procfs usually ends in one line break.
void strip_final_newline(void *buf, ssize_t count)
{
    if (count > 0) {
        char *last = static_cast<char *>(buf) + count - 1;
        if (*last == '\n') {
            *last = '\0';
        }
    }
}

} // namespace

extern "C" ssize_t read_file_value(const char *path, void *buf, size_t size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -errno;
    }
    const ssize_t count = read(fd, buf, size);
    if (count < 0) {
        close(fd);
        return -errno;
    }
    strip_final_newline(buf, count);
    close(fd);
    return count;
}

extern "C" ssize_t write_file_value(const char *path, const void *data, size_t size)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return -errno;
    }
    ssize_t result = write(fd, data, size);
    if (result < 0) {
        // close may overwrite errno; the write's error is the one to report.
        result = -errno;
    }
    close(fd);
    return result;
}
