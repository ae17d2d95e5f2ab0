// A program of the tests left running while the test acts on it: its
// standard output read line by line as it comes (or kept with its standard
// error, or sent elsewhere), its standard error kept in a file, and its end
// awaited within a bound. Free of GoogleTest, as process.h is.
#ifndef BEEPERKIT_TESTS_TOOLKIT_RUNNING_PROGRAM_H
#define BEEPERKIT_TESTS_TOOLKIT_RUNNING_PROGRAM_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "files.h"

// How a program is started. Standard output goes to a pipe read line by line
// unless it is closed, a file (such as /dev/full), a descriptor of the test,
// or the file of standard error; standard input is /dev/null unless closed.
struct start_options {
    std::vector<std::string> argv;
    const char *out_path = nullptr; // standard output opened on this file
    int out_fd = -1;                // standard output on this descriptor of the test
    bool out_with_err = false;      // standard output on standard error's file: err() has both
    bool close_in = false;
    bool close_out = false;
    bool close_err = false;
    int pipe_size = 0;          // the pipe's capacity when above 0 (F_SETPIPE_SZ)
    int line_timeout_ms = 5000; // how long next_line waits for a line
    std::vector<int> ignored;   // started with these ignored, as a shell's `&` starts a job
    std::vector<int> blocked;   // started with these blocked
    std::vector<std::string> environment; // NAME=VALUE, before (so over) the test's own
    // Run by the test with the child's pid once it exists and before it
    // execs: what the program must find in place at its first call.
    std::function<void(pid_t)> before_exec;
};

// A program left running, started as `options` say; killed at the end of the
// object if it still runs.
class running_program {
public:
    explicit running_program(const start_options &options);
    ~running_program();
    running_program(const running_program &) = delete;
    running_program &operator=(const running_program &) = delete;

    bool started() const { return pid_ > 0 && (out_ >= 0 || err_ != nullptr); }
    pid_t pid() const { return pid_; }
    int out_fd() const { return out_; }

    // The next line without its newline; "" after the line time-out or at the end.
    std::string next_line();

    // Lines until one that `wanted` accepts: true, or false after a time-out or the end.
    template <class Predicate> bool read_until(Predicate wanted)
    {
        for (std::string line = next_line(); line != ""; line = next_line()) {
            if (wanted(line)) {
                return true;
            }
        }
        return false;
    }

    // True while it has not ended.
    bool running();

    // Sends `signal` (none for 0) and waits: the exit status, -1 when it did
    // not exit.
    int stop(int signal);

    // Waits up to `bound_ms` for the end: its wait status, or -1 when it
    // still runs. The bound is only there so that a program that never ends
    // fails the test rather than hangs it (or the board).
    int end_within(int bound_ms);

    // Its exit status once it ends, or -1 when it does not exit normally
    // within `bound_ms` (it is then killed).
    int finish(int bound_ms = 10000);

    // Milliseconds from its start to the end that running() or a wait saw.
    int64_t run_ms() const { return ended_ms_ - started_ms_; }

    // True once it catches `signal` and sleeps (in a wait or a blocked
    // write), or false after `bound_ms`.
    bool wait_until_asleep_catching(int signal, int bound_ms = 10000) const;

    // Every line read so far.
    const std::string &transcript() const { return transcript_; }

    // Its standard error so far (with its output, when out_with_err).
    std::string err() const;

private:
    // Takes its end when it has ended (waiting for it with `block`); true once ended.
    bool reap(bool block);

    scratch_dir scratch_;
    int line_timeout_ms_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0; // its wait status once ended
    int64_t started_ms_ = 0;
    int64_t ended_ms_ = 0;
    int out_ = -1;
    FILE *err_ = nullptr;
    std::string pending_;
    std::string transcript_;
};

#endif
