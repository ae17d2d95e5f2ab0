// Runs a program to its end with its standard output and error captured.
#ifndef BEEPERKIT_TESTS_RUN_PROCESS_H
#define BEEPERKIT_TESTS_RUN_PROCESS_H

#include <string>
#include <vector>

struct process_result {
    int exit_status = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// A standard descriptor that a program starts with otherwise than captured:
// closed, as `>&-` leaves it, or open on a file, as `>/dev/full` opens it
// (read-only for descriptor 0, write-only for the others).
struct start_descriptor {
    int fd;
    std::string path; // empty: closed
};

// Runs `argv` to its end, standard input empty. With `one_stream`, standard
// output and error share one pipe, as `2>&1 |` makes them, so `out` holds
// both in the order they were written and `err` is empty. Each of `starts`
// then replaces what its descriptor would be (`out` or `err` stays empty).
process_result run_process(const std::vector<std::string> &argv, bool one_stream = false,
                           const std::vector<start_descriptor> &starts = {});

// The words that start `program`, a binary of this build, on this machine:
// the program alone natively; in a cross build the emulator or loader that
// CTest hands over in BEEPERKIT_EMULATOR (words split at spaces) before it.
// Without binfmt_misc nothing else can start a target binary that a test runs.
std::vector<std::string> target_command(const std::string &program);

// True when target binaries start through an emulator or loader.
bool runs_through_emulator();

#endif
