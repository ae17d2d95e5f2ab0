/*
 * Runs a program to its end through posix_spawn and hands back its exit status and printed text.
 * File actions prepared in the parent arrange the child's descriptors. Separate streams are read
 * back from scratch files after the wait, but a shared pipe is drained before it.
 */
#include "process.h"

#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string drain(FILE *file)
{
    std::string text = descriptor_text(fileno(file));
    std::fclose(file);
    return text;
}

// Everything written to the pipe's other end, up to its last writer's exit.
std::string drain_pipe(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace

process_result run_process(const std::vector<std::string> &argv, bool one_stream,
                           const std::vector<start_descriptor> &starts)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);

    // Separate streams go to files rather than pipes: nothing can block however
    // much is printed. One stream is one pipe, as `2>&1 | tee` makes it.
    const scratch_dir scratch;
    FILE *out = nullptr;
    FILE *err = nullptr;
    int pipe_ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (one_stream) {
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
            return {};
        }
        // The copies made by dup2 lose close-on-exec, so the program keeps 1 and 2 while the
        // original pipe ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    } else {
        out = scratch.stream("out");
        err = scratch.stream("err");
        posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they were added, so these override the ones above.
    for (const start_descriptor &start : starts) {
        if (start.path.empty()) {
            posix_spawn_file_actions_addclose(&actions, start.fd);
        } else {
            posix_spawn_file_actions_addopen(&actions, start.fd, start.path.c_str(),
                                             start.fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }

    process_result result;
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (one_stream) {
        // The parent's own write end has to go first, or the read would never see the end.
        // Draining precedes waitpid because a child blocked on a full pipe could not exit.
        close(pipe_ends[1]);
        result.out = drain_pipe(pipe_ends[0]);
    }
    if (started) {
        int status = 0;
        // A death by signal leaves -1, as a failed start does.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.exit_status = WEXITSTATUS(status);
        }
    }
    if (!one_stream) {
        result.out = drain(out);
        result.err = drain(err);
    }
    return result;
}

std::vector<std::string> target_command(const std::string &program)
{
    std::vector<std::string> words;
    const char *emulator = std::getenv("BEEPERKIT_EMULATOR");
    // With "a  b" the rounds give "a", an empty run that is dropped, then "b". The last step adds
    // nothing at the terminator, so the loop stops there.
    for (const char *at = emulator != nullptr ? emulator : ""; *at != '\0';) {
        const size_t len = std::strcspn(at, " ");
        if (len > 0) {
            words.emplace_back(at, len);
        }
        at += len + (at[len] == ' ' ? 1 : 0);
    }
    words.push_back(program);
    return words;
}

bool runs_through_emulator()
{
    // The empty program counts as one word; a second one comes from the emulator variable.
    return target_command("").size() > 1;
}
