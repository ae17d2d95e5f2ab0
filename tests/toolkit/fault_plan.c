/*
 * The definitions that carry out the fault plan (fault_plan.h). Built with
 * the same flags as the code that calls them, so that a 32-bit build with
 * 64-bit time and file offsets defines the names its calls take
 * (__select64, __setsockopt64, open64), and the C library's own functions
 * are looked up under those names.
 */
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "fault_plan.h"

#include <dirent.h>
#include <pthread.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __USE_TIME_BITS64
#define SELECT_NAME "__select64"
#define SETSOCKOPT_NAME "__setsockopt64"
#define PPOLL_NAME "__ppoll64"
#define RECVMSG_NAME "__recvmsg64"
#else
#define SELECT_NAME "select"
#define SETSOCKOPT_NAME "setsockopt"
#define PPOLL_NAME "ppoll"
#define RECVMSG_NAME "recvmsg"
#endif
#ifdef __USE_FILE_OFFSET64
#define OPEN_NAME "open64"
#else
#define OPEN_NAME "open"
#endif

static struct fault_plan plan;

/* The bytes that fake short sends took, waiting for the rest of their request. */
static struct {
    int sock;
    size_t len;
    unsigned char bytes[512];
} pending = {-1, 0, {0}};

/* The thread that armed the plan: calls of other threads (a test's own
 * helpers) are neither traced nor failed, and never touch the plan. */
static pthread_t arming_thread;
static int arming_thread_known;

struct fault_plan *fault_plan_active(void)
{
    return &plan;
}

void fault_plan_arm(void)
{
    arming_thread = pthread_self();
    arming_thread_known = 1;
    plan.armed = 1;
}

void fault_plan_reset(void)
{
    memset(&plan, 0, sizeof plan);
    pending.sock = -1;
    pending.len = 0;
}

/* Sets *real, a pointer to function, to the C library's definition of `name`
 * on first use (POSIX gives dlsym's result this way to function pointers). */
static void lookup(void **real, const char *name)
{
    if (*real == NULL) {
        *real = dlsym(RTLD_NEXT, name);
    }
}

static void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n =
        vsnprintf(plan.trace + plan.trace_len, sizeof plan.trace - plan.trace_len, format, args);
    va_end(args);
    if (n > 0 && plan.trace_len + (size_t)n < sizeof plan.trace) {
        plan.trace_len += (size_t)n;
    }
}

static int on_arming_thread(void)
{
    return arming_thread_known && pthread_equal(pthread_self(), arming_thread);
}

/* Traces one call; returns the kind of fault to inject, or -1 for none. */
static int fault_for(const char *name, const char *format, ...)
{
    if (!on_arming_thread() || !plan.armed) {
        return -1;
    }
    note("%s", name);
    va_list args;
    va_start(args, format);
    char detail[320];
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    note("%s%s\n", detail[0] != '\0' ? " " : "", detail);
    if (plan.before_call != NULL) {
        /* Whatever the test does there is not the code's under test: not
         * traced, and errno stays as the code left it. */
        const int error = errno;
        plan.armed = 0;
        plan.before_call(name, plan.context);
        plan.armed = 1;
        errno = error;
    }
    ++plan.calls;
    if (plan.only != NULL && strcmp(plan.only, name) != 0) {
        return -1;
    }
    const unsigned call = plan.only != NULL ? ++plan.only_calls : plan.calls;
    const unsigned count = plan.fail_count > 0 ? plan.fail_count : 1;
    if (plan.fail_at == 0 || call < plan.fail_at || call - plan.fail_at >= count) {
        return -1;
    }
    if (plan.kind == FAULT_ERROR || (plan.kind == FAULT_EMPTY && plan.error != 0)) {
        errno = plan.error;
    }
    return plan.kind;
}

/* The result of a call that is not made: -1 for an error, 0 for an empty one. */
static int not_made(int kind)
{
    return kind == FAULT_EMPTY ? 0 : -1;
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

static unsigned env_number(const char *name, unsigned otherwise)
{
    const char *text = getenv(name);
    return text != NULL ? (unsigned)strtoul(text, NULL, 10) : otherwise;
}

static int preloaded;

__attribute__((constructor)) static void arm_from_environment(void)
{
    if (getenv("BEEPERKIT_FAULT_TRACE") == NULL) {
        return;
    }
    /* The name it was started by: under a loader or an emulator the
     * executable is theirs, the name the program's. */
    if (strcmp(program_invocation_short_name, "beeper-volume") != 0 &&
        strcmp(program_invocation_short_name, "beeperkit-genl") != 0) {
        return;
    }
    const char *kind = getenv("BEEPERKIT_FAULT_KIND");
    plan.kind = kind == NULL                   ? FAULT_ERROR
                : strcmp(kind, "short") == 0   ? FAULT_SHORT
                : strcmp(kind, "empty") == 0   ? FAULT_EMPTY
                : strcmp(kind, "misname") == 0 ? FAULT_MISNAME
                                               : FAULT_ERROR;
    plan.fail_at = env_number("BEEPERKIT_FAULT_AT", 0);
    plan.fail_count = env_number("BEEPERKIT_FAULT_COUNT", 1);
    plan.error = (int)env_number("BEEPERKIT_FAULT_ERRNO", 0);
    plan.only = getenv("BEEPERKIT_FAULT_ONLY");
    scan_descriptors(1);
    preloaded = 1;
    fault_plan_arm();
}

__attribute__((destructor)) static void write_trace(void)
{
    if (!preloaded) {
        return;
    }
    plan.armed = 0;
    note("descriptors left open: %d\n", scan_descriptors(0));
    const int fd = open(getenv("BEEPERKIT_FAULT_TRACE"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        (void)!write(fd, plan.trace, plan.trace_len);
        close(fd);
    }
}

int socket(int domain, int type, int protocol)
{
    static int (*real)(int, int, int);
    lookup((void **)&real, "socket");
    const int kind = fault_for("socket", "%d %d %d", domain, type, protocol);
    return kind < 0 ? real(domain, type, protocol) : not_made(kind);
}

int bind(int sock, __CONST_SOCKADDR_ARG address, socklen_t len)
{
    static int (*real)(int, __CONST_SOCKADDR_ARG, socklen_t);
    lookup((void **)&real, "bind");
    const int kind = fault_for("bind", "%d", sock);
    return kind < 0 ? real(sock, address, len) : not_made(kind);
}

int setsockopt(int sock, int level, int name, const void *value, socklen_t len)
{
    static int (*real)(int, int, int, const void *, socklen_t);
    lookup((void **)&real, SETSOCKOPT_NAME);
    const int kind = fault_for("setsockopt", "%d %d %d", sock, level, name);
    return kind < 0 ? real(sock, level, name, value, len) : not_made(kind);
}

ssize_t sendto(int sock, const void *buf, size_t len, int flags, __CONST_SOCKADDR_ARG to,
               socklen_t to_len)
{
    typedef ssize_t sendto_function(int, const void *, size_t, int, __CONST_SOCKADDR_ARG,
                                    socklen_t);
    static sendto_function *real;
    lookup((void **)&real, "sendto");
    const int kind = fault_for("sendto", "%d %zu", sock, len);
    if (kind == FAULT_MISNAME) {
        /* The name's payload follows the two headers and its attribute header. */
        enum { NAME_AT = 16 + 4 + 4 };
        unsigned char misnamed[512];
        if (len <= NAME_AT || len > sizeof misnamed) {
            errno = EINVAL;
            return -1;
        }
        memcpy(misnamed, buf, len);
        misnamed[NAME_AT] = '#';
        return real(sock, misnamed, len, flags, to, to_len);
    }
    if (kind == FAULT_SHORT ||
        (kind < 0 && on_arming_thread() && pending.len > 0 && pending.sock == sock)) {
        const size_t take = kind == FAULT_SHORT ? len / 2 : len;
        if (pending.sock != sock) {
            pending.sock = sock;
            pending.len = 0;
        }
        if (pending.len + take > sizeof pending.bytes) {
            errno = EMSGSIZE;
            return -1;
        }
        memcpy(pending.bytes + pending.len, buf, take);
        pending.len += take;
        if (kind == FAULT_SHORT) {
            return (ssize_t)take;
        }
        const size_t whole = pending.len;
        pending.len = 0;
        const ssize_t sent = real(sock, pending.bytes, whole, flags, to, to_len);
        return sent == (ssize_t)whole ? (ssize_t)len : -1;
    }
    return kind < 0 ? real(sock, buf, len, flags, to, to_len) : not_made(kind);
}

ssize_t recv(int sock, void *buf, size_t len, int flags)
{
    static ssize_t (*real)(int, void *, size_t, int);
    lookup((void **)&real, "recv");
    const int kind = fault_for("recv", "%d %zu", sock, len);
    if (kind == FAULT_SHORT) {
        return real(sock, buf, len / 2, flags);
    }
    return kind < 0 ? real(sock, buf, len, flags) : not_made(kind);
}

ssize_t recvmsg(int sock, struct msghdr *msg, int flags)
{
    static ssize_t (*real)(int, struct msghdr *, int);
    lookup((void **)&real, RECVMSG_NAME);
    const size_t len = msg->msg_iovlen > 0 ? msg->msg_iov[0].iov_len : 0;
    const int kind = fault_for("recvmsg", "%d %zu", sock, len);
    return kind < 0 ? real(sock, msg, flags) : not_made(kind);
}

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set,
           struct timeval *timeout)
{
    typedef int select_function(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    static select_function *real;
    lookup((void **)&real, SELECT_NAME);
    const int kind = fault_for("select", "%d %lld %lld", nfds,
                               timeout != NULL ? (long long)timeout->tv_sec : -1LL,
                               timeout != NULL ? (long long)timeout->tv_usec : -1LL);
    return kind < 0 ? real(nfds, read_set, write_set, except_set, timeout) : not_made(kind);
}

int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask)
{
    typedef int ppoll_function(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static ppoll_function *real;
    lookup((void **)&real, PPOLL_NAME);
    const int kind = fault_for("ppoll", "%d %lld", nfds > 0 ? fds[0].fd : -1,
                               timeout != NULL ? (long long)timeout->tv_sec : -1LL);
    return kind < 0 ? real(fds, nfds, timeout, mask) : not_made(kind);
}

int open(const char *path, int flags, ...)
{
    static int (*real)(const char *, int, ...);
    lookup((void **)&real, OPEN_NAME);
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, unsigned int);
        va_end(args);
    }
    const int kind = fault_for("open", "%s 0x%x", path, (unsigned)flags);
    return kind < 0 ? real(path, flags, mode) : not_made(kind);
}

ssize_t read(int fd, void *buf, size_t len)
{
    static ssize_t (*real)(int, void *, size_t);
    lookup((void **)&real, "read");
    const int kind = fault_for("read", "%d %zu", fd, len);
    if (kind == FAULT_SHORT) {
        return real(fd, buf, len / 2);
    }
    return kind < 0 ? real(fd, buf, len) : not_made(kind);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    static ssize_t (*real)(int, const void *, size_t);
    lookup((void **)&real, "write");
    const int kind = fault_for("write", "%d %zu", fd, len);
    if (kind == FAULT_SHORT) {
        return real(fd, buf, len / 2);
    }
    return kind < 0 ? real(fd, buf, len) : not_made(kind);
}

int close(int fd)
{
    static int (*real)(int);
    lookup((void **)&real, "close");
    const int kind = fault_for("close", "%d", fd);
    if (kind < 0) {
        return real(fd);
    }
    /* Linux releases the descriptor even when close reports an error. */
    const int error = errno;
    real(fd);
    errno = error;
    return not_made(kind);
}

pid_t getpid(void)
{
    static pid_t (*real)(void);
    lookup((void **)&real, "getpid");
    /* getpid cannot fail: traced and counted, never failed. */
    const int error = errno;
    (void)fault_for("getpid", "");
    errno = error;
    return real();
}
