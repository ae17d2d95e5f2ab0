// What the tests share: descriptors counted, work done as an ordinary user,
// a bound generic netlink socket, standard output captured, and the line
// genl_open_channel prints for a failed step. (Little-endian fields are
// written and read in genl_bytes.h.)
#ifndef BEEPERKIT_TESTS_SUPPORT_H
#define BEEPERKIT_TESTS_SUPPORT_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/netlink.h>

// This process's open descriptors, to show that a call leaves none behind.
inline int open_fd_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// True when a forked child runs here: under qemu-user it can die at once
// (seen with qemu-arm 7.2 while libc6:armhf was installed on the host, so that
// the target's programs loaded that libc beside the cross tool chain's loader).
inline bool forked_children_run()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

#define REQUIRE_FORKED_CHILDREN()                                                                  \
    do {                                                                                           \
        if (!forked_children_run()) {                                                              \
            GTEST_SKIP() << "a forked child dies at once here (an emulator that cannot fork); "    \
                            "the full ARM system runs this case";                                  \
        }                                                                                          \
    } while (0)

// Starts `work` in a forked child, which exits with its result; with
// `as_ordinary_user`, a root process's child first takes the user id of
// nobody (root passes every permission check; its group stays), or exits 2.
// Returns the child's pid, or -1.
inline pid_t start_child(const std::function<int()> &work, bool as_ordinary_user = false)
{
    std::fflush(stdout); // the child must not print what the parent already has
    const pid_t child = fork();
    if (child == 0) {
        if (as_ordinary_user && geteuid() == 0 && setuid(65534) != 0) {
            _exit(2);
        }
        _exit(work());
    }
    return child;
}

// The exit status of a child that start_child started, or -1 when it did not exit.
inline int wait_child(pid_t child)
{
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs `work` as an ordinary user in a child; returns its exit status.
inline int run_unprivileged(const std::function<int()> &work)
{
    return wait_child(start_child(work, true));
}

// A NETLINK_GENERIC socket bound to a port that the kernel chooses; -1 with
// errno when it cannot be had.
inline int bound_netlink_socket()
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        const int error = errno;
        close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

// Runs `call` with standard output captured; returns what it printed.
// errno reaches `call` as the caller left it.
inline std::string captured_stdout(const std::function<void()> &call)
{
    const int error = errno;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    errno = error;
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The line genl_open_channel prints when `step` fails with `error`.
inline std::string failure_line(const std::string &step, int error)
{
    return step + " failed with error " + std::to_string(error) + " (" + std::strerror(error) +
           ")\n";
}

#endif
