/*
 * Forks a child, holds it at a gate pipe until the parent's hook has run, then lets it set up its
 * descriptors and signals and exec. Afterwards the parent reads its output through a buffer of
 * unfinished text and polls for its end. Waits on the child share one record of its end, so it is
 * reaped once and its status stays available.
 */
#include "running_program.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In the child between fork and exec, so only async-signal-safe calls:
// `path` opened as descriptor `target`, and nothing else left open.
void open_as(int target, const char *path, int flags)
{
    const int fd = open(path, flags | O_CLOEXEC);
    // When `target` was closed, open can return that very number. No dup2 is needed then, but
    // close-on-exec must be cleared by hand or exec would close it. In the other case the copy
    // lacks the flag and the original closes at exec.
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else if (fd >= 0) {
        dup2(fd, target);
    }
}

// The pointers lead into `words`, which must stay alive and unchanged while they are used.
std::vector<char *> pointers_to(std::vector<std::string> &words)
{
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

running_program::running_program(const start_options &options)
    : line_timeout_ms_(options.line_timeout_ms)
{
    int ends[2] = {-1, -1};
    const bool to_pipe = options.out_path == nullptr && options.out_fd < 0 &&
                         !options.out_with_err && !options.close_out;
    if (to_pipe) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        if (options.pipe_size > 0) {
            fcntl(ends[1], F_SETPIPE_SZ, options.pipe_size);
        }
    }
    err_ = scratch_.stream("err");
    if (err_ == nullptr) {
        return;
    }
    // Everything the child needs is made here: it may not allocate.
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> environment = options.environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    const std::vector<char *> argv_pointers = pointers_to(argv);
    const std::vector<char *> environment_pointers = pointers_to(environment);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : options.blocked) {
        sigaddset(&blocked, signal);
    }
    const int err_fd = fileno(err_);
    const int out_fd = options.out_fd >= 0    ? options.out_fd
                       : options.out_with_err ? err_fd
                                              : ends[1];
    // The child waits at the gate until before_exec has run.
    int gate[2];
    // On failure pid_ keeps its -1, so started() is false and the destructor has no child to kill.
    if (pipe2(gate, O_CLOEXEC) != 0) {
        for (const int end : ends) {
            if (end >= 0) {
                close(end);
            }
        }
        return;
    }
    // Taken before the fork, so run_ms() also counts the time spent in before_exec.
    started_ms_ = now_ms();
    pid_ = fork();
    if (pid_ == 0) {
        char go;
        if (read(gate[0], &go, 1) != 1) {
            _exit(127);
        }
        if (options.close_in) {
            close(STDIN_FILENO);
        } else {
            open_as(STDIN_FILENO, "/dev/null", O_RDONLY);
        }
        if (options.close_out) {
            close(STDOUT_FILENO);
        } else if (options.out_path != nullptr) {
            open_as(STDOUT_FILENO, options.out_path, O_WRONLY);
        } else {
            // With out_with_err this is standard error's file, and the two descriptors share one
            // file offset, so neither overwrites the other's text.
            dup2(out_fd, STDOUT_FILENO);
        }
        if (options.close_err) {
            close(STDERR_FILENO);
        } else {
            dup2(err_fd, STDERR_FILENO);
        }
        // Ignored dispositions and the mask survive exec.
        for (const int signal : options.ignored) {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            sigaction(signal, &ignore, nullptr);
        }
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
        // _exit leaves the parent's copied stdio buffers unflushed and runs none of its exit
        // handlers.
        _exit(127);
    }
    if (pid_ > 0 && options.before_exec) {
        options.before_exec(pid_);
    }
    // The child holds a copy of the gate's write end, so merely closing the gate here would not
    // wake it; it is killed instead.
    if (pid_ > 0 && write(gate[1], "x", 1) != 1) {
        kill(pid_, SIGKILL);
    }
    close(gate[0]);
    close(gate[1]);
    // While the parent kept this end open, the reader would never see the output end.
    if (ends[1] >= 0) {
        close(ends[1]);
    }
    out_ = ends[0];
}

running_program::~running_program()
{
    // Once reaped, the pid may belong to another process, so ended_ guards the kill. The wait
    // keeps a zombie from staying behind.
    if (pid_ > 0 && !ended_) {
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

// Serves lines from pending_ and reads more only when it holds no newline: after a chunk "ab\ncd"
// it returns "ab" and keeps "cd" for the next call. The time-out applies to each poll, so a line
// arriving in pieces can take longer in total.
std::string running_program::next_line()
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
        // Text without a newline stays in pending_ and does not reach the transcript. Without a
        // pipe out_ is -1, which poll ignores, so the call lasts the full time-out.
        if (n <= 0) {
            return "";
        }
        pending_.append(chunk, size_t(n));
    }
}

// The only place that records the end. After a successful waitpid later calls return at once, with
// status_ kept. ended_ms_ is when the end was noticed, which can be later than when it happened.
bool running_program::reap(bool block)
{
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) {
        ended_ = true;
        ended_ms_ = now_ms();
    }
    return ended_;
}

bool running_program::running()
{
    return pid_ > 0 && !reap(false);
}

int running_program::stop(int signal)
{
    if (pid_ > 0 && !ended_) {
        kill(pid_, signal);
    }
    return reap(true) && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int running_program::end_within(int bound_ms)
{
    // Checks first and sleeps after: a bound of 25 checks at 0, 10 and 20, and a bound of 0 still
    // checks once.
    for (int waited = 0; waited <= bound_ms; waited += 10) {
        if (reap(false)) {
            // This is the raw wait status: on Linux an exit with 3 reads as 768, a death by signal
            // 9 as 9.
            return status_;
        }
        usleep(10000);
    }
    return -1;
}

int running_program::finish(int bound_ms)
{
    if (end_within(bound_ms) == -1) {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
        }
        // SIGKILL cannot be caught or ignored, so this wait needs no bound. For a child that never
        // started it returns without waiting.
        reap(true);
        return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool running_program::wait_until_asleep_catching(int signal, int bound_ms) const
{
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    for (int waited = 0; waited <= bound_ms; waited += 10) {
        // Opened anew each round, for a fresh view of the process.
        std::ifstream status(status_path);
        bool asleep = false;
        bool catching = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) {
                asleep = line.find('S') != std::string::npos;
            } else if (line.rfind("SigCgt:", 0) == 0) {
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or
                // 0x4000.
                catching = (caught >> (signal - 1) & 1) != 0;
            }
        }
        if (asleep && catching) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string running_program::err() const
{
    return err_ != nullptr ? descriptor_text(fileno(err_)) : "";
}
