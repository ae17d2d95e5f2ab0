// The fault plan run around one call of the library, linked into a test
// binary: the call's result and errno, its output, the system calls it made
// (traced, one of them failed as the fault says) and the descriptors it left.
#ifndef BEEPERKIT_TESTS_TOOLKIT_FAULTS_H
#define BEEPERKIT_TESTS_TOOLKIT_FAULTS_H

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_plan.h"
#include "process.h"
#include "test_case.h"

using calls = std::vector<std::string>;

// The fault to inject: call `at` (from 1; 0 for none) and the `count - 1`
// after it fail as `kind` says.
struct fault {
    unsigned at = 0;
    int error = 0;
    fault_kind kind = FAULT_ERROR;
    unsigned count = 1;
};

struct observed {
    long result = 0;
    int error = 0;
    std::string out;
    calls trace;       // the calls' names
    calls trace_lines; // the calls with what they were given
    int fds_left = 0;  // descriptors open after the call less those before
};

using before_call_hook = std::function<void(const std::string &name, const std::string &line)>;

inline void run_before_call(const char *name, void *context)
{
    const fault_plan *plan = fault_plan_active();
    const std::string trace(plan->trace, plan->trace_len);
    const calls lines = fault_trace_lines(trace);
    (*static_cast<before_call_hook *>(context))(name, lines.empty() ? "" : lines.back());
}

// Runs `call` with `f` injected and standard output captured. errno starts
// as EDOM, so that a failure line naming EDOM tells that no system call failed.
inline observed run_armed(fault f, const std::function<long()> &call,
                          before_call_hook before_call = {})
{
    observed seen;
    const int fds = open_fd_count();
    seen.out = captured_stdout([&] {
        fault_plan *plan = fault_plan_active();
        fault_plan_reset();
        plan->fail_at = f.at;
        plan->error = f.error;
        plan->kind = f.kind;
        plan->fail_count = f.count;
        if (before_call) {
            plan->before_call = run_before_call;
            plan->context = &before_call;
        }
        errno = EDOM;
        fault_plan_arm();
        seen.result = call();
        plan->armed = 0;
        seen.error = errno;
        seen.trace_lines = fault_trace_lines(std::string(plan->trace, plan->trace_len));
        seen.trace = fault_trace_names(seen.trace_lines);
        fault_plan_reset();
    });
    seen.fds_left = open_fd_count() - fds;
    return seen;
}

inline calls head(const calls &all, size_t n)
{
    return calls(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

inline calls with(calls list, const std::string &call)
{
    list.push_back(call);
    return list;
}

class SyscallFaults : public ::testing::Test {
protected:
    void TearDown() override { fault_plan_reset(); }
};

#endif
