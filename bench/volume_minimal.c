/*
 * The job of beeper-volume in a few lines of C, as one would write it by hand:
 * the same output, the same device, the same one event, the same linkage. The
 * yardstick of the command benchmark.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("%s usage:\n   %s <volume>\n", argv[0], argv[0]);
        puts("change beeper volume to level <volume>");
        return 1;
    }
    puts("Starting PWM beeper volume test");
    int fd = open("/dev/input/beeper0", O_RDWR);
    if (fd < 0) {
        perror("Could not access beeper device\n");
        return 1;
    }
    errno = 0;
    char *end;
    long level = strtol(argv[1], &end, 0);
    if (errno != 0 || end == argv[1] || *end != '\0' || level < -2147483647 - 1 ||
        level > 2147483647) {
        puts("Value out of range, aborting");
        close(fd);
        return 1;
    }
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.type = EV_SND;
    event.code = 3;
    event.value = (int)level;
    printf("Will change beeper volume to %d \n", event.value);
    if (write(fd, &event, sizeof event) != (ssize_t)sizeof event) {
        fprintf(stderr, "Could not write volume event: %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    close(fd);
    puts("Finished volume change");
    return 0;
}
