// A program of the tests left running: its standard output read line by
// line as it comes, its standard error kept in a file, and its end awaited.
#ifndef BEEPERKIT_TESTS_TOOLKIT_RUNNING_PROGRAM_H
#define BEEPERKIT_TESTS_TOOLKIT_RUNNING_PROGRAM_H

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"

// How a program is started: its standard output on a pipe read line by line
// (or a file such as /dev/full), its standard error in a file, unless either
// is closed.
struct start_options {
    std::vector<std::string> argv;
    const char *out_path = nullptr; // nullptr: a pipe
    bool close_in = false;
    bool close_out = false;
    bool close_err = false;
    int pipe_size = 0;          // the pipe's capacity when above 0 (F_SETPIPE_SZ)
    int line_timeout_ms = 5000; // how long next_line waits for a line
    std::vector<int> ignored;   // started with these ignored, as a shell's `&` starts a job
};

// A program left running, started as `options` say.
class running_program {
public:
    explicit running_program(const start_options &options)
        : line_timeout_ms_(options.line_timeout_ms)
    {
        int ends[2] = {-1, -1};
        if (options.out_path == nullptr && !options.close_out) {
            if (pipe2(ends, O_CLOEXEC) != 0) {
                return;
            }
            if (options.pipe_size > 0) {
                fcntl(ends[1], F_SETPIPE_SZ, options.pipe_size);
            }
        }
        err_ = scratch_.stream("daemon.err");
        if (err_ == nullptr) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.close_out) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        } else if (options.out_path != nullptr) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.out_path, O_WRONLY,
                                             0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        }
        if (options.close_err) {
            posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
        }
        if (options.close_in) {
            posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        std::vector<char *> argv;
        for (const std::string &word : options.argv) {
            argv.push_back(const_cast<char *>(word.c_str()));
        }
        argv.push_back(nullptr);
        // Ignored dispositions survive exec: set here around the spawn.
        std::vector<struct sigaction> before(options.ignored.size());
        for (size_t i = 0; i < options.ignored.size(); ++i) {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            sigaction(options.ignored[i], &ignore, &before[i]);
        }
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        for (size_t i = 0; i < options.ignored.size(); ++i) {
            sigaction(options.ignored[i], &before[i], nullptr);
        }
        posix_spawn_file_actions_destroy(&actions);
        if (ends[1] >= 0) {
            close(ends[1]);
        }
        out_ = ends[0];
    }
    ~running_program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
        if (err_ != nullptr) {
            std::fclose(err_);
        }
    }
    running_program(const running_program &) = delete;
    running_program &operator=(const running_program &) = delete;

    bool started() const { return pid_ > 0 && (out_ >= 0 || err_ != nullptr); }
    pid_t pid() const { return pid_; }
    int out_fd() const { return out_; }

    // The next line without its newline; "" after the line time-out or at the end.
    std::string next_line()
    {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                transcript_ += line + "\n";
                return line;
            }
            pollfd ready{out_, POLLIN, 0};
            char chunk[4096];
            const ssize_t n =
                poll(&ready, 1, line_timeout_ms_) == 1 ? read(out_, chunk, sizeof chunk) : 0;
            if (n <= 0) {
                return "";
            }
            pending_.append(chunk, size_t(n));
        }
    }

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

    // Sends `signal` (none for 0) and waits: the exit status, -1 when it did
    // not exit.
    int stop(int signal)
    {
        kill(pid_, signal);
        int status = 0;
        const bool exited = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
        pid_ = -1;
        return exited ? WEXITSTATUS(status) : -1;
    }

    // Waits up to `bound_ms` for the end: its wait status, or -1 when it
    // still runs (it is then killed). The bound is only there so that a
    // daemon that never ends fails the test rather than hangs the board.
    int end_within(int bound_ms)
    {
        for (int waited = 0; waited <= bound_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10000);
        }
        return -1;
    }

    // Every line read so far.
    const std::string &transcript() const { return transcript_; }

    std::string err() const
    {
        std::string text;
        std::rewind(err_);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, err_)) > 0) {
            text.append(chunk, n);
        }
        return text;
    }

private:
    scratch_dir scratch_;
    int line_timeout_ms_;
    pid_t pid_ = -1;
    int out_ = -1;
    FILE *err_ = nullptr;
    std::string pending_;
    std::string transcript_;
};

#endif
