/*
 * One fault plan for the tests: fail call K with error E, or cut it short, or
 * make it return nothing, and show the calls made. The definitions in
 * fault_plan.c take the place of the C library's system call wrappers, linked
 * into a test binary (the plan is then set through fault_plan_active()) or
 * preloaded into the real beeper-volume (the plan then comes from the
 * environment, and the trace goes to a file at exit):
 *
 *   BEEPERKIT_FAULT_TRACE=PATH  arms the plan; the trace, then a line
 *                               "descriptors left open: N", go to PATH
 *   BEEPERKIT_FAULT_AT=K        the first call to fail, from 1 (0: none)
 *   BEEPERKIT_FAULT_COUNT=N     how many calls from K on fail (1 unless given)
 *   BEEPERKIT_FAULT_KIND=K      error, short, empty or misname
 *   BEEPERKIT_FAULT_ERRNO=E     the errno of the failure
 *   BEEPERKIT_FAULT_ONLY=NAME   K and N count only the calls of that name
 *
 * Preloaded, it acts only in a process started as beeper-volume or
 * beeperkit-genl (not in beeper-sim, which starts the first).
 */
#ifndef BEEPERKIT_TESTS_TOOLKIT_FAULT_PLAN_H
#define BEEPERKIT_TESTS_TOOLKIT_FAULT_PLAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fault_kind {
    /* The call is not made: -1 with `error` in errno. A failing close still
     * releases its descriptor, as Linux does. */
    FAULT_ERROR = 0,
    /* read, write, recv and sendto pass on half of their length: a short
     * write or read, a datagram cut by its receive. A short sendto is a fake
     * (the kernel takes a netlink datagram whole): the bytes taken are kept
     * and go out with the rest when a later sendto on that socket is whole. */
    FAULT_SHORT = 1,
    /* The call is not made and returns 0, leaving `error` in errno unless it
     * is 0 (a receive of nothing, a send of nothing). */
    FAULT_EMPTY = 2,
    /* sendto of a controller family request sends it with the first byte of
     * its family name (the request's first attribute) changed to '#': the
     * controller then really answers that no such family is registered. */
    FAULT_MISNAME = 3
};

/* Calls traced and failed: socket, bind, setsockopt, sendto, recv, select,
 * ppoll, open, read, write, close, getpid (counted and traced, never failed). */
struct fault_plan {
    int armed;           /* set by fault_plan_arm; cleared to disarm */
    unsigned fail_at;    /* the first call to fail, from 1; 0 for none */
    unsigned fail_count; /* how many calls from fail_at fail; 0 counts as 1 */
    int kind;            /* an enum fault_kind */
    int error;
    unsigned calls; /* calls traced so far */
    /* One line a call: its name, then what it was given (socket: domain,
     * type, protocol; open: path and flags in hex; read, write, recv, sendto:
     * descriptor and length; close: descriptor; select: nfds and the time-out's
     * seconds and microseconds; ppoll: the first descriptor and the time-out's
     * seconds). */
    char trace[8192];
    size_t trace_len;
    /* Runs ahead of each traced call, with the plan disarmed meanwhile. */
    void (*before_call)(const char *name, void *context);
    void *context;
    /* When set, only the calls of this name count towards fail_at (every
     * call is still traced). */
    const char *only;
    unsigned only_calls; /* the calls of that name so far */
};

/* The plan in force in this process. */
struct fault_plan *fault_plan_active(void);

/* Arms the plan for the calling thread: only its calls are traced and failed. */
void fault_plan_arm(void);

/* Disarms the plan and clears it, its trace and any bytes a fake short send kept. */
void fault_plan_reset(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// Empty when the preloaded plan reached `program` (its run was `traced`);
// otherwise why not, for SKIP_UNLESS_ABLE.
inline std::string fault_plan_unloaded(const std::string &program, bool traced)
{
    return traced ? ""
                  : "the fault plan was not loaded into " + program +
                        " (a loader that ignores LD_PRELOAD)";
}

// The lines of a trace, without their line breaks.
inline std::vector<std::string> fault_trace_lines(const std::string &trace)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < trace.size();) {
        const size_t end = trace.find('\n', at);
        lines.push_back(trace.substr(at, end - at));
        at = end == std::string::npos ? trace.size() : end + 1;
    }
    return lines;
}

// The names of the calls in a trace's lines, in order.
inline std::vector<std::string> fault_trace_names(const std::vector<std::string> &lines)
{
    std::vector<std::string> names;
    for (const std::string &line : lines) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}
#endif

#endif
