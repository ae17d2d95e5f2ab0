// Counts this process's open descriptors, to show that a call leaves none behind.
#ifndef BEEPERKIT_TESTS_FD_COUNT_H
#define BEEPERKIT_TESTS_FD_COUNT_H

#include <dirent.h>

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

#endif
