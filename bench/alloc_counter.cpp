#include "bench/alloc_counter.h"

#include <cerrno>
#include <cstdlib>

// The C library's own entry points, which stay reachable when malloc is replaced.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

// One thread measures at a time; the sender process has its own copy.
bool counting = false;
bench::alloc_totals totals{0, 0};

void note(size_t bytes)
{
    if (counting) {
        ++totals.calls;
        totals.bytes += bytes;
    }
}

} // namespace

namespace bench {

void alloc_count_start()
{
    totals = alloc_totals{0, 0};
    counting = true;
}

alloc_totals alloc_count_stop()
{
    counting = false;
    return totals;
}

} // namespace bench

extern "C" {

void *malloc(size_t size)
{
    note(size);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    note(count * size);
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    note(size);
    return __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size)
{
    note(size);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    note(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    note(size);
    void *ptr = __libc_memalign(alignment, size);
    if (ptr == nullptr) {
        return ENOMEM;
    }
    *out = ptr;
    return 0;
}

} // extern "C"
