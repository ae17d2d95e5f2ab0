// Processes and privilege for the tests: programs run to their end with their
// output captured, work done in a forked child or as an ordinary user, a
// private network namespace, and this process's open descriptors counted.
// Free of GoogleTest: the board's init program runs programs through it too.
#ifndef BEEPERKIT_TESTS_TOOLKIT_PROCESS_H
#define BEEPERKIT_TESTS_TOOLKIT_PROCESS_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct process_result {
    int exit_status = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// A standard descriptor that a program starts with otherwise than captured:
// closed, as `>&-` leaves it, or open on a file, as `>/dev/full` opens it
// (read-only for descriptor 0, write-only for the others).
struct start_descriptor {
    int fd;
    std::string path; // empty: closed
};

// Runs `argv` to its end, standard input empty. With `one_stream`, standard
// output and error share one pipe, as `2>&1 |` makes them, so `out` holds
// both in the order they were written and `err` is empty. Each of `starts`
// then replaces what its descriptor would be (`out` or `err` stays empty).
process_result run_process(const std::vector<std::string> &argv, bool one_stream = false,
                           const std::vector<start_descriptor> &starts = {});

// The words that start `program`, a binary of this build, on this machine:
// the program alone natively; in a cross build the emulator or loader that
// CTest hands over in BEEPERKIT_EMULATOR (words split at spaces) before it.
// Without binfmt_misc nothing else can start a target binary that a test runs.
std::vector<std::string> target_command(const std::string &program);

// True when target binaries start through an emulator or loader.
bool runs_through_emulator();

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

// Empty when a forked child runs here; otherwise why not: under qemu-user it
// can die at once (seen with qemu-arm 7.2 while libc6:armhf was installed on
// the host, so that the target's programs loaded that libc beside the cross
// tool chain's loader).
inline std::string forked_children_unavailable()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    const bool ran = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
    return ran ? ""
               : "a forked child dies at once here (an emulator that cannot fork); the full "
                 "ARM system runs this case";
}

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

// Runs `work` in a new network namespace, on a thread of its own: sockets made
// there belong to that namespace (and keep it alive) while the rest of the
// test process stays where it was, and multicast sent there reaches no other
// process of the machine. Returns why not when no namespace could be made.
inline std::string in_private_netns(const std::function<void()> &work)
{
    std::string why_not;
    std::thread runner([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            why_not = std::string("no private network namespace (needs CAP_SYS_ADMIN): ") +
                      std::strerror(errno);
            return;
        }
        work();
    });
    runner.join();
    return why_not;
}

#endif
