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

process_result run_process(const std::vector<std::string> &argv);

#endif
