/*
 * Stands between the library and the C library for six calls: socket, bind, setsockopt, sendto,
 * recv and select. Each extern "C" definition looks in the one shared `hooks` table and calls the
 * hook set there, or else its namesake in `real`, which finds the next definition through dlsym. A
 * test sets members through active_hooks() and must clear them when done, since the table lasts as
 * long as the process. It has no lock, so it should change only while no other thread makes these
 * calls.
 */
#include "syscall_hooks.h"

#include <dlfcn.h>

namespace {

syscall_hooks hooks;

// RTLD_NEXT searches the objects after this one; a default search could find the definitions below
// and recurse without end. Nothing checks the cast, so `Function` must match the real signature.
template <typename Function> Function *next_definition(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

} // namespace

syscall_hooks &active_hooks()
{
    return hooks;
}

void clear_syscall_hooks()
{
    // Empties all six at once. Hooks often capture a test's locals by reference, so this has to
    // happen before those go out of scope.
    hooks = syscall_hooks{};
}

namespace real {

int socket(int domain, int type, int protocol)
{
    // Looked up on the first call and kept for later ones.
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
    static auto *next = next_definition<int(int, int, int, const void *, socklen_t)>("setsockopt");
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
        next_definition<int(int, fd_set *, fd_set *, fd_set *, timeval *)>("select");
    return next(nfds, read_set, write_set, except_set, timeout);
}

} // namespace real

extern "C" {

int socket(int domain, int type, int protocol)
{
    // An empty std::function tests false. A hook that passes the call on must use real::socket, as
    // plain socket would land here again.
    return hooks.socket ? hooks.socket(domain, type, protocol)
                        : real::socket(domain, type, protocol);
}

int bind(int sock, const sockaddr *address, socklen_t len)
{
    return hooks.bind ? hooks.bind(sock, address, len) : real::bind(sock, address, len);
}

int setsockopt(int sock, int level, int name, const void *value, socklen_t len)
{
    return hooks.setsockopt ? hooks.setsockopt(sock, level, name, value, len)
                            : real::setsockopt(sock, level, name, value, len);
}

ssize_t sendto(int sock, const void *buf, size_t len, int flags, const sockaddr *to,
               socklen_t to_len)
{
    return hooks.sendto ? hooks.sendto(sock, buf, len, flags, to, to_len)
                        : real::sendto(sock, buf, len, flags, to, to_len);
}

ssize_t recv(int sock, void *buf, size_t len, int flags)
{
    return hooks.recv ? hooks.recv(sock, buf, len, flags) : real::recv(sock, buf, len, flags);
}

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout)
{
    // A hook gets the caller's own pointers, so it must itself update any set that the caller
    // reads afterwards.
    return hooks.select ? hooks.select(nfds, read_set, write_set, except_set, timeout)
                        : real::select(nfds, read_set, write_set, except_set, timeout);
}

} // extern "C"
