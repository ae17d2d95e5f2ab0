// Definitions of the library's system calls for the fault tests. A 32-bit
// build with 64-bit time and file offsets names some of them otherwise
// (__select64, __setsockopt64, open64): the definitions here take those names
// through the same declarations, and the C library's own functions are looked
// up under them.
#undef _FORTIFY_SOURCE
#include "syscall_hooks.h"

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

#ifdef __USE_TIME_BITS64
constexpr const char *SELECT_NAME = "__select64";
constexpr const char *SETSOCKOPT_NAME = "__setsockopt64";
#else
constexpr const char *SELECT_NAME = "select";
constexpr const char *SETSOCKOPT_NAME = "setsockopt";
#endif
#ifdef __USE_FILE_OFFSET64
constexpr const char *OPEN_NAME = "open64";
#else
constexpr const char *OPEN_NAME = "open";
#endif

syscall_hooks hooks;
fault_plan faults;

template <typename Function> Function *next_definition(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

// Traces the call while a plan is armed; true when it is the one to fail,
// with errno then set.
bool injected_failure(const char *name)
{
    if (!faults.armed) {
        return false;
    }
    faults.trace.emplace_back(name);
    if (faults.before_call) {
        // Whatever the test does there is not the library's, and not traced.
        faults.armed = false;
        faults.before_call(name);
        faults.armed = true;
    }
    if (faults.trace.size() == faults.fail_at) {
        errno = faults.error;
        return true;
    }
    return false;
}

} // namespace

syscall_hooks &active_hooks()
{
    return hooks;
}

void clear_syscall_hooks()
{
    hooks = syscall_hooks{};
    faults = fault_plan{};
}

fault_plan &active_faults()
{
    return faults;
}

namespace real {

int socket(int domain, int type, int protocol)
{
    static auto *next = next_definition<int(int, int, int)>("socket");
    return next(domain, type, protocol);
}

int bind(int sock, const sockaddr *address, socklen_t len)
{
    static auto *next = next_definition<int(int, const sockaddr *, socklen_t)>("bind");
    return next(sock, address, len);
}

int setsockopt(int sock, int level, int name, const void *value, socklen_t len)
{
    static auto *next =
        next_definition<int(int, int, int, const void *, socklen_t)>(SETSOCKOPT_NAME);
    return next(sock, level, name, value, len);
}

ssize_t sendto(int sock, const void *buf, size_t len, int flags, const sockaddr *to,
               socklen_t to_len)
{
    static auto *next =
        next_definition<ssize_t(int, const void *, size_t, int, const sockaddr *, socklen_t)>(
            "sendto");
    return next(sock, buf, len, flags, to, to_len);
}

ssize_t recv(int sock, void *buf, size_t len, int flags)
{
    static auto *next = next_definition<ssize_t(int, void *, size_t, int)>("recv");
    return next(sock, buf, len, flags);
}

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout)
{
    static auto *next =
        next_definition<int(int, fd_set *, fd_set *, fd_set *, timeval *)>(SELECT_NAME);
    return next(nfds, read_set, write_set, except_set, timeout);
}

int open(const char *path, int flags, mode_t mode)
{
    static auto *next = next_definition<int(const char *, int, ...)>(OPEN_NAME);
    return next(path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t len)
{
    static auto *next = next_definition<ssize_t(int, void *, size_t)>("read");
    return next(fd, buf, len);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    static auto *next = next_definition<ssize_t(int, const void *, size_t)>("write");
    return next(fd, buf, len);
}

int close(int fd)
{
    static auto *next = next_definition<int(int)>("close");
    return next(fd);
}

pid_t getpid()
{
    static auto *next = next_definition<pid_t()>("getpid");
    return next();
}

} // namespace real

extern "C" {

int socket(int domain, int type, int protocol)
{
    if (hooks.socket) {
        return hooks.socket(domain, type, protocol);
    }
    return injected_failure("socket") ? -1 : real::socket(domain, type, protocol);
}

int bind(int sock, const sockaddr *address, socklen_t len)
{
    if (hooks.bind) {
        return hooks.bind(sock, address, len);
    }
    return injected_failure("bind") ? -1 : real::bind(sock, address, len);
}

int setsockopt(int sock, int level, int name, const void *value, socklen_t len) noexcept
{
    if (hooks.setsockopt) {
        return hooks.setsockopt(sock, level, name, value, len);
    }
    return injected_failure("setsockopt") ? -1 : real::setsockopt(sock, level, name, value, len);
}

ssize_t sendto(int sock, const void *buf, size_t len, int flags, const sockaddr *to,
               socklen_t to_len)
{
    if (hooks.sendto) {
        return hooks.sendto(sock, buf, len, flags, to, to_len);
    }
    return injected_failure("sendto") ? -1 : real::sendto(sock, buf, len, flags, to, to_len);
}

ssize_t recv(int sock, void *buf, size_t len, int flags)
{
    if (hooks.recv) {
        return hooks.recv(sock, buf, len, flags);
    }
    return injected_failure("recv") ? -1 : real::recv(sock, buf, len, flags);
}

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout)
{
    if (hooks.select) {
        return hooks.select(nfds, read_set, write_set, except_set, timeout);
    }
    return injected_failure("select")
               ? -1
               : real::select(nfds, read_set, write_set, except_set, timeout);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    return injected_failure("open") ? -1 : real::open(path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t len)
{
    return injected_failure("read") ? -1 : real::read(fd, buf, len);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    return injected_failure("write") ? -1 : real::write(fd, buf, len);
}

int close(int fd)
{
    if (injected_failure("close")) {
        const int error = errno;
        real::close(fd);
        errno = error;
        return -1;
    }
    return real::close(fd);
}

pid_t getpid() noexcept
{
    // getpid cannot fail; it is traced, never failed.
    if (faults.armed) {
        faults.trace.emplace_back("getpid");
    }
    return real::getpid();
}

} // extern "C"
