/*
 * Preloaded into the real beeper-volume (LD_PRELOAD) to fail its system
 * calls: open, write and close, the calls it makes itself (standard output
 * and error are written by the C library's own internal calls, which no
 * preload can reach). Active only in a process whose executable is named
 * beeper-volume, so that beeper-sim, which starts it, is left alone.
 *
 *   BEEPERKIT_FAULT_TRACE=PATH  each call made, one a line, then the
 *                               descriptors left open at exit, go to PATH
 *   BEEPERKIT_FAULT_AT=K        call number K (from 1) fails ...
 *   BEEPERKIT_FAULT_ERRNO=E     ... with errno E; with 0 a write takes only
 *                               half of its bytes (a fake short write)
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int active;
static int calls;
static int fail_at;
static int fail_errno;
static char trace[4096];
static size_t trace_len;

static void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(trace + trace_len, sizeof trace - trace_len, format, args);
    va_end(args);
    if (n > 0 && trace_len + (size_t)n < sizeof trace) {
        trace_len += (size_t)n;
    }
}

static int scan_descriptors(int mark);

__attribute__((constructor)) static void start(void)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return;
    }
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    active = strcmp(base != NULL ? base + 1 : exe, "beeper-volume") == 0 &&
             getenv("BEEPERKIT_FAULT_TRACE") != NULL;
    const char *at = getenv("BEEPERKIT_FAULT_AT");
    const char *error = getenv("BEEPERKIT_FAULT_ERRNO");
    fail_at = at != NULL ? atoi(at) : 0;
    fail_errno = error != NULL ? atoi(error) : 0;
    if (active) {
        scan_descriptors(1);
    }
}

/* True when this call is the one to fail. */
static int failing(void)
{
    return active && ++calls == fail_at;
}

/* Descriptors open when the program started (inherited ones among them),
 * so that only those it opened itself and left open are counted. */
static unsigned char open_at_start[1024];

/* With `mark`, notes every open descriptor; otherwise counts those opened since. */
static int scan_descriptors(int mark)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) {
        return -1;
    }
    int count = 0;
    const struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(dir) || fd < 0 || fd >= 1024) {
            continue;
        }
        if (mark) {
            open_at_start[fd] = 1;
        } else if (!open_at_start[fd]) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

__attribute__((destructor)) static void finish(void)
{
    if (!active) {
        return;
    }
    note("descriptors left open: %d\n", scan_descriptors(0));
    static ssize_t (*real_write)(int, const void *, size_t);
    static int (*real_open)(const char *, int, ...);
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    const int fd = real_open(getenv("BEEPERKIT_FAULT_TRACE"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        real_write(fd, trace, trace_len);
        ((int (*)(int))dlsym(RTLD_NEXT, "close"))(fd);
    }
}

static int open_with(const char *name, const char *path, int flags, va_list args)
{
    const mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(args, unsigned int) : 0;
    if (active) {
        note("open %s\n", path);
    }
    if (failing()) {
        errno = fail_errno;
        return -1;
    }
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_with("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_with("open64", path, flags, args);
    va_end(args);
    return fd;
}

ssize_t write(int fd, const void *buf, size_t len)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    }
    if (active) {
        note("write %d %zu\n", fd, len);
    }
    if (failing()) {
        if (fail_errno == 0) {
            return real(fd, buf, len / 2);
        }
        errno = fail_errno;
        return -1;
    }
    return real(fd, buf, len);
}

int close(int fd)
{
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    }
    if (active) {
        note("close %d\n", fd);
    }
    if (failing()) {
        /* Linux releases the descriptor even when close reports an error. */
        real(fd);
        errno = fail_errno;
        return -1;
    }
    return real(fd);
}
