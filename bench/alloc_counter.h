// Counts the heap calls of the code under measurement: the benchmark binaries
// replace malloc and its kin with forwarders to the C library's own allocator.
#ifndef BEEPERKIT_BENCH_ALLOC_COUNTER_H
#define BEEPERKIT_BENCH_ALLOC_COUNTER_H

#include <cstddef>

namespace bench {

struct alloc_totals {
    long calls;   // malloc, calloc, realloc and the aligned forms
    size_t bytes; // bytes asked for
};

// Counting is off until started; a start clears the totals.
void alloc_count_start();
alloc_totals alloc_count_stop();

} // namespace bench

#endif
