// beeper-volume: sets the PWM beeper's volume by writing one sound event to its input device.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tool/standard_streams.h"
#include "tool/volume_event.h"

namespace {

constexpr const char *BEEPER_DEVICE_PATH = "/dev/input/beeper0";

// The kernel may hand over an empty argument vector, or an empty name in it.
const char *program_name(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') {
        return "beeper-volume";
    }
    return argv[0];
}

// Standard output is buffered and standard error is not: what was printed
// goes out first, so that on one stream (2>&1) the lines keep their order.
// errno is kept for the report that follows.
void flush_before_error()
{
    const int error = errno;
    std::fflush(stdout);
    errno = error;
}

void print_usage(const char *name)
{
    std::printf("%s usage:\n", name);
    std::printf("   %s <volume>\n", name);
    std::puts("change beeper volume to level <volume>");
}

// Returns true when the device took the whole record; reports on stderr otherwise.
bool write_volume_event(int fd, const input_event &event)
{
    const ssize_t written = write(fd, &event, sizeof event);
    if (written == static_cast<ssize_t>(sizeof event)) {
        return true;
    }
    const char *reason = written < 0 ? std::strerror(errno) : "short write";
    flush_before_error();
    std::fprintf(stderr, "Could not write volume event: %s\n", reason);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        print_usage(program_name(argc, argv));
        return 1;
    }
    std::puts("Starting PWM beeper volume test");

    // The device is opened before the argument is looked at, so a missing
    // beeper is reported whatever the argument holds.
    int fd = open(BEEPER_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        flush_before_error();
        std::perror("Could not access beeper device\n");
        return 1;
    }
    // The device is the only descriptor the command opens: at 0, 1 or 2 it
    // took the number of a closed standard stream, which would then write
    // the command's texts into it. Moved, it leaves that stream closed.
    fd = keep_off_standard_streams(fd, closed_streams::stay_closed);
    if (fd < 0) {
        flush_before_error();
        std::perror("Could not keep the beeper device off a closed standard stream");
        return 1;
    }

    input_event event;
    if (!make_volume_event(argv[1], &event)) {
        std::puts("Value out of range, aborting");
        close(fd);
        return 1;
    }
    std::printf("Will change beeper volume to %d \n", event.value);

    if (!write_volume_event(fd, event)) {
        close(fd);
        return 1;
    }
    close(fd);
    std::puts("Finished volume change");
    return 0;
}
