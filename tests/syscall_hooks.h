// Injected system call results for the fault tests. The test binary defines
// these calls itself, so the library's calls land here; with no hook set, each
// goes straight to the C library's own function.
#ifndef BEEPERKIT_TESTS_SYSCALL_HOOKS_H
#define BEEPERKIT_TESTS_SYSCALL_HOOKS_H

#include <functional>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

struct syscall_hooks {
    std::function<int(int, int, int)> socket;
    std::function<int(int, const sockaddr *, socklen_t)> bind;
    std::function<int(int, int, int, const void *, socklen_t)> setsockopt;
    std::function<ssize_t(int, const void *, size_t, int, const sockaddr *, socklen_t)> sendto;
    std::function<ssize_t(int, void *, size_t, int)> recv;
    std::function<int(int, fd_set *, fd_set *, fd_set *, timeval *)> select;
};

// The hooks in force; cleared by clear_syscall_hooks().
syscall_hooks &active_hooks();
void clear_syscall_hooks();

// The C library's own functions, for hooks that pass a call on.
namespace real {
int socket(int domain, int type, int protocol);
int bind(int sock, const sockaddr *address, socklen_t len);
int setsockopt(int sock, int level, int name, const void *value, socklen_t len);
ssize_t sendto(int sock, const void *buf, size_t len, int flags, const sockaddr *to,
               socklen_t to_len);
ssize_t recv(int sock, void *buf, size_t len, int flags);
int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout);
} // namespace real

#endif
