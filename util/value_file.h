/* Reading and writing one small value held in a file (sysfs attributes and the like). */
#ifndef BEEPERKIT_UTIL_VALUE_FILE_H
#define BEEPERKIT_UTIL_VALUE_FILE_H

#include <stddef.h>
#include <sys/types.h>

#include "beeperkit_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens `path` read-only (never creating it), makes exactly one read of at
 * most `size` bytes into `buf`, and closes it again.
 *
 * Returns the count that read gave (0 or more; a short read is not
 * continued). When that count is above 0 and its last byte is a newline, that
 * one byte is replaced by a zero byte; the count still includes it. Nothing
 * else is terminated: bytes of `buf` from the count on keep their content.
 * Returns -errno when the open or the read fails. The caller owns `buf`,
 * which must hold `size` bytes. No descriptor outlives the call.
 */
BEEPERKIT_API ssize_t read_file_value(const char *path, void *buf, size_t size);

/*
 * Opens an existing `path` write-only (not created, not truncated, not
 * appended to), makes exactly one write of `size` bytes from `data` at its
 * start, and closes it again.
 *
 * Returns the count that write gave (0 or more; a short write is not
 * repeated), or -errno when the open or the write fails. No descriptor
 * outlives the call.
 */
BEEPERKIT_API ssize_t write_file_value(const char *path, const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
