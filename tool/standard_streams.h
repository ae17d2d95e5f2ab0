// Standard descriptors that a program may be started without (`>&-`, `2>&-`, `<&-`).
//
// The kernel gives the lowest free number to each new descriptor, so the
// first descriptor that a program opens tells whether 0, 1 and 2 were open:
// when it is 3 or more they all were, and nothing needs doing (no system call,
// no /dev/null). When it is 0, 1 or 2, that standard stream was closed, and
// the descriptor must not stay there: whatever the program writes to the
// stream would go into it. A program therefore hands its first descriptor
// (that of its first open, socket or signalfd, with nothing opened before
// it) to keep_off_standard_streams at once, before it writes anything.
#ifndef BEEPERKIT_TOOL_STANDARD_STREAMS_H
#define BEEPERKIT_TOOL_STANDARD_STREAMS_H

// What becomes of the standard streams that were found closed.
enum class closed_streams {
    // Left closed: for a program that opens nothing after its first
    // descriptor, so that no later descriptor can take their numbers.
    stay_closed,
    // Each closed one is opened on /dev/null in the direction its stream does
    // not use (standard input write-only, output and error read-only), so
    // that later descriptors never take their numbers; the stream still
    // fails as it did while closed (EBADF). These stay open for the life of
    // the process.
    filled,
};

// Which call failed when keep_off_standard_streams returns -1.
enum class streams_failure {
    none,
    move,     // the descriptor could not be moved above 2 (fcntl's errno)
    dev_null, // /dev/null could not be opened for a closed stream (open's errno)
};

// Takes the program's first descriptor `fd`. Above 2 (or negative: a failed
// open, its errno kept) it is returned as it is, and nothing is called. At 0, 1 or 2 it is moved to
// the lowest free number above 2 (its close-on-exec flag kept) and its old number closed; then,
// with closed_streams::filled, every closed standard descriptor is opened on /dev/null. Calling it
// again with another descriptor opened before the streams were filled (a second socket that the
// same library call opened) moves that one too.
//
// Returns the descriptor to use from then on, errno as it was; or -1 when
// the descriptor could not be moved (errno from fcntl: EMFILE, or EINVAL
// when the limit of open files is 3 or less) or /dev/null could not be
// opened (errno from open), *failure (when not null) saying which, with
// `fd` closed and nothing else left open by the call: the program should
// then end at once.
int keep_off_standard_streams(int fd, closed_streams closed, streams_failure *failure = nullptr);

#endif
