// A receive record of which only the received bytes may be read: the record is
// a heap block of exactly 276 bytes, or of the capacity given (AddressSanitizer
// guards what follows it),
// and the bytes from the received count on are poisoned while the library
// looks at it. Any read beyond the received bytes is then a reported overflow.
#ifndef BEEPERKIT_FUZZ_GUARDED_RECORD_H
#define BEEPERKIT_FUZZ_GUARDED_RECORD_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <sys/types.h>

#include "genl/genl.h"

class guarded_record {
public:
    // The first `received` bytes come from `bytes` (zeros where it is shorter).
    guarded_record(const uint8_t *bytes, size_t size, ssize_t received,
                   size_t capacity = sizeof(genl_msg))
        : record_(static_cast<uint8_t *>(std::malloc(capacity))), capacity_(capacity),
          valid_(received > 0 ? static_cast<size_t>(received) : 0)
    {
        std::memset(record_, 0, capacity_);
        std::memcpy(record_, bytes, size < valid_ ? size : valid_);
        ASAN_POISON_MEMORY_REGION(record_ + valid_, capacity_ - valid_);
    }
    ~guarded_record()
    {
        ASAN_UNPOISON_MEMORY_REGION(record_, capacity_);
        std::free(record_);
    }
    guarded_record(const guarded_record &) = delete;
    guarded_record &operator=(const guarded_record &) = delete;

    const genl_msg &msg() const { return *reinterpret_cast<const genl_msg *>(record_); }
    const uint8_t *bytes() const { return record_; }

private:
    uint8_t *record_;
    size_t capacity_;
    size_t valid_;
};

// A finding: libFuzzer saves the input that led here.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition);   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#endif
