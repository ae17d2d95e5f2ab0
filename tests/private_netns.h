// Runs a piece of a test in a private network namespace, on a thread of its
// own: sockets made there belong to that namespace (and keep it alive) while
// the rest of the test process stays where it was. Multicast sent there
// reaches no other process of the machine.
#ifndef BEEPERKIT_TESTS_PRIVATE_NETNS_H
#define BEEPERKIT_TESTS_PRIVATE_NETNS_H

#include <cerrno>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>

// Runs `work` in a new network namespace; returns why not when none could be made.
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
