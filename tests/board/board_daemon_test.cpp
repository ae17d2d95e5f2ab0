// The installed example daemon, beeperkit-volumed, against the model beeper
// driver on the emulated board: changes by event and by sysfs, an overrun,
// unloading and reloading the module (also with many_ops=1), and the stop
// signals. Every line it prints is read as it comes and checked.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/beeper_protocol.h"
#include "genl/channel.hpp"
#include "model_access.h"
#include "toolkit/files.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "util/value_file.h"

namespace {

constexpr const char *INSTALLED_DAEMON = "/usr/bin/beeperkit-volumed";
constexpr const char *INSTALLED_COMMAND = "/usr/bin/beeper-volume";
constexpr int LINE_TIMEOUT_MS = 5000;

// The daemon keeps its own copy of the protocol's numbers: they must be the model's.
static_assert(beeper::CMD_VOLUME == BEEPER_CMD_VOLUME);
static_assert(beeper::CMD_GET_VOLUME == BEEPER_CMD_GET_VOLUME);
static_assert(beeper::ATTR_LEVEL == BEEPER_ATTR_LEVEL);
static_assert(beeper::ATTR_SOURCE == BEEPER_ATTR_SOURCE);
static_assert(beeper::ATTR_SEQUENCE == BEEPER_ATTR_SEQUENCE);
static_assert(beeper::ATTR_COUNT == BEEPER_ATTR_MAX + 1);
static_assert(beeper::SOURCE_NONE == BEEPER_SOURCE_NONE);
static_assert(beeper::SOURCE_EVENT == BEEPER_SOURCE_EVENT);
static_assert(beeper::SOURCE_SYSFS == BEEPER_SOURCE_SYSFS);

// The daemon, started with its standard output on a pipe read line by line
// and its standard error in a file.
class running_daemon {
public:
    running_daemon()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        err_ = scratch_.stream("daemon.err");
        if (err_ == nullptr) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        char *argv[] = {const_cast<char *>(INSTALLED_DAEMON), nullptr};
        if (posix_spawn(&pid_, INSTALLED_DAEMON, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        out_ = ends[0];
    }
    ~running_daemon()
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
    running_daemon(const running_daemon &) = delete;
    running_daemon &operator=(const running_daemon &) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }

    // The next line without its newline; "" after LINE_TIMEOUT_MS or at the end.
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
                poll(&ready, 1, LINE_TIMEOUT_MS) == 1 ? read(out_, chunk, sizeof chunk) : 0;
            if (n <= 0) {
                return "";
            }
            pending_.append(chunk, size_t(n));
        }
    }

    // Sends `signal` and waits: the exit status, -1 when it did not exit.
    int stop(int signal)
    {
        kill(pid_, signal);
        int status = 0;
        const bool exited = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
        pid_ = -1;
        return exited ? WEXITSTATUS(status) : -1;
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
    pid_t pid_ = -1;
    int out_ = -1;
    FILE *err_ = nullptr;
    std::string pending_;
    std::string transcript_;
};

// One "current:" or "change:" line, decoded.
struct volume_line {
    std::string kind; // "current" or "change"; "" for any other line
    int32_t level = 0;
    std::string source;
    uint32_t sequence = 0;
};

volume_line parse_volume_line(const std::string &line)
{
    volume_line parsed;
    char kind[16] = "";
    char source[16] = "";
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%15[a-z]: level %d, source %15[a-z], sequence %u%n", kind,
                    &parsed.level, source, &parsed.sequence, &consumed) == 4 &&
        size_t(consumed) == line.size() &&
        (std::strcmp(kind, "current") == 0 || std::strcmp(kind, "change") == 0)) {
        parsed.kind = kind;
        parsed.source = source;
    }
    return parsed;
}

// The model's count of the changes it never published.
uint32_t dropped_changes()
{
    return uint32_t(std::strtoul(first_line(BEEPER_MODEL_DROPPED_PATH).c_str(), nullptr, 10));
}

std::string change_line(int32_t level, const char *source, uint32_t sequence)
{
    return "change: level " + std::to_string(level) + ", source " + source + ", sequence " +
           std::to_string(sequence);
}

// The line that names the channel, with the ids the kernel's controller
// gives (decoded by the test itself, from a dump of every family).
std::string following_line()
{
    for (const kernel_family &family : kernel_families()) {
        if (family.name == BEEPER_FAMILY_NAME && family.group_name == BEEPER_GROUP_NAME) {
            return "following beeper: family " + std::to_string(family.id) + ", group volume " +
                   std::to_string(family.group_id);
        }
    }
    return "(no family beeper with its group volume)";
}

// Loads the model as it normally is (or with `params`) and links its device.
void load_model(const char *params)
{
    unload_module(BEEPER_MODEL_MODULE);
    ASSERT_EQ(load_module(MODEL_MODULE_PATH, params), 0) << params;
    ASSERT_NE(link_model_beeper(), "");
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_model("")); }
    void TearDown() override
    {
        if (first_line("/sys/module/" BEEPER_MODEL_MODULE "/parameters/many_ops") != "N") {
            load_model("");
        }
    }

    // The daemon's first two lines: the channel, then the driver's level.
    volume_line expect_start(running_daemon &daemon)
    {
        EXPECT_EQ(daemon.next_line(), following_line());
        const volume_line current = parse_volume_line(daemon.next_line());
        EXPECT_EQ(current.kind, "current");
        return current;
    }

    static void set_by_event(int32_t level)
    {
        std::vector<std::string> argv = target_command(INSTALLED_COMMAND);
        argv.push_back(std::to_string(level));
        const process_result set = run_process(argv);
        EXPECT_EQ(set.exit_status, 0) << set.out << set.err;
    }

    static void set_by_sysfs(int32_t level)
    {
        const std::string path = BEEPER_MODEL_VOLUME_PATH;
        const std::string text = std::to_string(level);
        EXPECT_EQ(write_file_value(path.c_str(), text.data(), text.size()), ssize_t(text.size()));
    }
};

TEST_F(Daemon, PrintsEachChangeInOrderAndResynchronisesAfterAnOverrun)
{
    running_daemon daemon;
    ASSERT_TRUE(daemon.started());
    const volume_line start = expect_start(daemon);
    uint32_t sequence = start.sequence;

    set_by_event(16);
    EXPECT_EQ(daemon.next_line(), change_line(16, "event", ++sequence));
    set_by_sysfs(-7);
    EXPECT_EQ(daemon.next_line(), change_line(-7, "sysfs", ++sequence));

    // A burst in one write, faster than the daemon's socket can hold: the
    // kernel drops messages, and the daemon must say so and ask again. The
    // driver may drop some itself when its queue is full (no overrun tells of
    // those): the daemon names such a gap, and "dropped" accounts for it.
    const uint32_t dropped_before = dropped_changes();
    constexpr int32_t burst = 8192;
    std::vector<input_event> events(burst);
    for (int32_t i = 0; i < burst; ++i) {
        events[size_t(i)] = input_event{};
        events[size_t(i)].type = EV_SND;
        events[size_t(i)].code = BEEPER_MODEL_VOLUME_CODE;
        events[size_t(i)].value = i + 1;
    }
    const int device = open(BEEPER_DEVICE_LINK, O_WRONLY);
    ASSERT_GE(device, 0);
    const size_t size = events.size() * sizeof events[0];
    EXPECT_EQ(write(device, events.data(), size), ssize_t(size));
    close(device);
    const uint32_t last_of_burst = sequence + uint32_t(burst);
    // Then one change more: the daemon is through when it prints it.
    set_by_sysfs(5);

    // What was queued before the loss comes first, in order; once it is read,
    // the daemon asks for the level, and every change after it comes in order.
    int overruns = 0;
    uint32_t changes = 0;
    uint32_t lost = 0;
    bool overrun_pending = false;
    for (;;) {
        const std::string line = daemon.next_line();
        ASSERT_NE(line, "") << "the change after the burst never came";
        if (line == "overrun: changes were lost, asking for the current level") {
            ++overruns;
            overrun_pending = true;
            continue;
        }
        uint32_t gap = 0;
        uint32_t before = 0;
        if (std::sscanf(line.c_str(), "lost: %u change%*[s] before sequence %u", &gap, &before) ==
                2 ||
            std::sscanf(line.c_str(), "lost: %u change before sequence %u", &gap, &before) == 2) {
            // The gap is exactly what lies between; without an overrun to
            // explain it, it is the driver's own drop.
            ASSERT_EQ(before, sequence + gap + 1) << line;
            if (!overrun_pending) {
                lost += gap;
            }
            sequence += gap;
            continue;
        }
        const volume_line got = parse_volume_line(line);
        ASSERT_NE(got.kind, "") << "unexpected: " << line;
        if (got.kind == "current") {
            ASSERT_TRUE(overrun_pending) << "a level asked for without an overrun: " << line;
            // What the driver had when asked: never behind what was printed.
            ASSERT_GE(got.sequence, sequence) << line;
            overrun_pending = false;
        } else {
            ASSERT_EQ(got.sequence, sequence + 1) << "a change missed or out of order: " << line;
            ++changes;
        }
        sequence = got.sequence;
        if (got.sequence <= last_of_burst) {
            ASSERT_EQ(got.level, int32_t(got.sequence - (last_of_burst - uint32_t(burst)))) << line;
            ASSERT_EQ(got.source, "event") << line;
            continue;
        }
        // The change after the burst, as a change or in the level asked for.
        ASSERT_FALSE(overrun_pending) << "an overrun never followed by the level";
        ASSERT_EQ(got.sequence, last_of_burst + 1) << line;
        ASSERT_EQ(got.level, 5) << line;
        ASSERT_EQ(got.source, "sysfs") << line;
        break;
    }
    std::printf("burst of %d: %u changes printed, %d overrun%s, each followed by the level, %u "
                "dropped by the driver\n",
                burst, changes, overruns, overruns == 1 ? "" : "s", lost);
    EXPECT_GE(dropped_changes() - dropped_before, lost)
        << "a gap without an overrun that the driver did not count as dropped";
    EXPECT_GT(overruns, 0) << "the daemon kept up with the whole burst: nothing was tested";

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_EQ(daemon.next_line(), "stopping: SIGTERM");
    EXPECT_EQ(daemon.next_line(), "");
    EXPECT_EQ(daemon.err(), "");
}

TEST_F(Daemon, FollowsReloadsOfTheModuleAlsoWithADozenOperations)
{
    running_daemon daemon;
    ASSERT_TRUE(daemon.started());
    const volume_line start = expect_start(daemon);
    set_by_event(11);
    EXPECT_EQ(daemon.next_line(), change_line(11, "event", start.sequence + 1));

    for (const char *params : {"many_ops=1", ""}) {
        SCOPED_TRACE(*params ? params : "plain");
        ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
        EXPECT_EQ(daemon.next_line(), "removed: beeper is gone, waiting for it");
        ASSERT_EQ(load_module(MODEL_MODULE_PATH, params), 0);
        ASSERT_NE(link_model_beeper(), "");
        const std::string following = following_line();
        const std::string id = following.substr(following.find("family ") + 7);
        EXPECT_EQ(daemon.next_line(),
                  "added: beeper is back as family " + id.substr(0, id.find(',')));
        EXPECT_EQ(daemon.next_line(), following);
        // A fresh module: no change yet.
        EXPECT_EQ(daemon.next_line(), "current: level 0, source none, sequence 0");

        set_by_event(22);
        EXPECT_EQ(daemon.next_line(), change_line(22, "event", 1));
        set_by_sysfs(-33);
        EXPECT_EQ(daemon.next_line(), change_line(-33, "sysfs", 2));
    }

    EXPECT_EQ(daemon.stop(SIGINT), 0);
    EXPECT_EQ(daemon.next_line(), "stopping: SIGINT");
    EXPECT_EQ(daemon.next_line(), "");
    EXPECT_EQ(daemon.err(), "");
    std::printf("beeperkit-volumed across two reloads:\n%s", daemon.transcript().c_str());
}

TEST_F(Daemon, WithoutTheDriverItSaysWhyAndFails)
{
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    const process_result run = run_process({INSTALLED_DAEMON});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("beeperkit-volumed: cannot open beeper, group volume: "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(std::strerror(ENOENT)), std::string::npos) << run.err;

    const process_result usage = run_process({INSTALLED_DAEMON, "extra"});
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_EQ(usage.out, "");
}

// The driver asked through the channel a thousand times, changes made in
// between: every answer is the level set last, and the changes wait on the
// subscribed socket, all of them, in order. The round trip's time is printed
// (under qemu-system-arm's emulation: a figure for this board only).
TEST_F(Daemon, RequestsAnswerWithoutDisturbingTheChanges)
{
    using namespace std::chrono_literals;
    beeperkit::channel ch;
    ASSERT_EQ(ch.open(beeper::FAMILY, beeper::GROUP), 0) << std::strerror(errno);
    beeperkit::message<512, beeper::ATTR_COUNT> reply;
    ASSERT_EQ(ch.request(beeper::CMD_GET_VOLUME, 2s, reply), 0) << std::strerror(errno);
    const uint32_t first = *reply.attr(beeper::ATTR_SEQUENCE).u32() + 1;

    constexpr int rounds = 1000, every = 100;
    std::vector<double> round_trip_us;
    for (int i = 0; i < rounds; ++i) {
        if (i % every == 0) {
            set_by_sysfs(i);
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ch.request(beeper::CMD_GET_VOLUME, 2s, reply), 0) << std::strerror(errno);
        round_trip_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        ASSERT_EQ(reply.command(), beeper::CMD_VOLUME);
        ASSERT_EQ(reply.attr(beeper::ATTR_LEVEL).s32(), std::optional<int32_t>(i / every * every));
        ASSERT_EQ(reply.attr(beeper::ATTR_SEQUENCE).u32(),
                  std::optional<uint32_t>(first + uint32_t(i / every)));
    }
    beeperkit::message<512, beeper::ATTR_COUNT> change;
    for (int k = 0; k < rounds / every; ++k) {
        ASSERT_EQ(ch.receive(2s, change), GENL_EVENT_MESSAGE) << k;
        EXPECT_EQ(change.attr(beeper::ATTR_LEVEL).s32(), std::optional<int32_t>(k * every));
        EXPECT_EQ(change.attr(beeper::ATTR_SEQUENCE).u32(),
                  std::optional<uint32_t>(first + uint32_t(k)));
    }
    EXPECT_EQ(ch.receive(100ms, change), GENL_EVENT_TIMEOUT) << "no answer reached the channel";

    std::sort(round_trip_us.begin(), round_trip_us.end());
    std::printf("request round trip to the model, %d requests: median %.0f us, "
                "10th percentile %.0f us, 90th %.0f us\n",
                rounds, round_trip_us[rounds / 2], round_trip_us[rounds / 10],
                round_trip_us[rounds * 9 / 10]);
}

} // namespace
