// Counts the heap calls of the code under measurement, for the benchmarks and
// the heap test alike: a binary that links it (the beeperkit_alloc_counter
// target) has malloc and its kin replaced with forwarders to the C library's
// own allocator. Built with BEEPERKIT_SANITIZED, where the sanitizer's
// runtime owns malloc, it counts through the runtime's allocation hooks
// instead, which see no frees.
#ifndef BEEPERKIT_TESTS_TOOLKIT_ALLOC_COUNTER_H
#define BEEPERKIT_TESTS_TOOLKIT_ALLOC_COUNTER_H

#include <cstddef>

struct alloc_totals {
    long calls;   // malloc, calloc, realloc and the aligned forms
    size_t bytes; // bytes asked for
    long frees;   // frees of a block (free(NULL) is nothing)
};

// Counting is off until started; a start clears the totals. One thread
// measures at a time; the calls of every thread are counted meanwhile.
void alloc_count_start();
alloc_totals alloc_count_stop();

#endif
