#include "alloc_counter.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Plain globals, no constructors: the allocators run before main and in
// every thread. (A forked process counts in its own copy.)
volatile bool counting = false;
alloc_totals totals{0, 0, 0};

void note(size_t bytes)
{
    if (counting) {
        ++totals.calls;
        totals.bytes += bytes;
    }
}

} // namespace

void alloc_count_start()
{
    totals = alloc_totals{0, 0, 0};
    counting = true;
}

alloc_totals alloc_count_stop()
{
    counting = false;
    return totals;
}

#if BEEPERKIT_SANITIZED
#include <sanitizer/allocator_interface.h>

namespace {

void on_malloc(const volatile void *, size_t size)
{
    note(size);
}

void on_free(const volatile void *) {}

const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

} // namespace

#else
// The C library's own entry points under their public internal names, which
// stay reachable when malloc is replaced and need no lookup (which may allocate).
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);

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

// A free of a block counts too: it would mean that something was allocated.
// The C library calls free(NULL) on some paths; that is nothing.
void free(void *ptr)
{
    if (counting && ptr != nullptr) {
        ++totals.frees;
    }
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
#endif
