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
#include <sys/ioctl.h>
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
#include "toolkit/running_program.h"
#include "util/value_file.h"

namespace {

constexpr const char *INSTALLED_DAEMON = "/usr/bin/beeperkit-volumed";
constexpr const char *INSTALLED_COMMAND = "/usr/bin/beeper-volume";

// The daemon keeps its own copy of the protocol's numbers: they must be the model's.
static_assert(beeper::CMD_VOLUME == BEEPER_CMD_VOLUME);
static_assert(beeper::CMD_GET_VOLUME == BEEPER_CMD_GET_VOLUME);
static_assert(beeper::CMD_GET_CHANGES == BEEPER_CMD_GET_CHANGES);
static_assert(beeper::ATTR_LEVEL == BEEPER_ATTR_LEVEL);
static_assert(beeper::ATTR_SOURCE == BEEPER_ATTR_SOURCE);
static_assert(beeper::ATTR_SEQUENCE == BEEPER_ATTR_SEQUENCE);
static_assert(beeper::ATTR_ORIGIN == BEEPER_ATTR_ORIGIN);
static_assert(beeper::ATTR_COUNT == BEEPER_ATTR_MAX + 1);
static_assert(beeper::ORIGIN_KIND == BEEPER_ORIGIN_KIND);
static_assert(beeper::ORIGIN_DETAIL == BEEPER_ORIGIN_DETAIL);
static_assert(beeper::ORIGIN_COUNT == BEEPER_ORIGIN_MAX + 1);
static_assert(beeper::SOURCE_NONE == BEEPER_SOURCE_NONE);
static_assert(beeper::SOURCE_EVENT == BEEPER_SOURCE_EVENT);
static_assert(beeper::SOURCE_SYSFS == BEEPER_SOURCE_SYSFS);

// The installed daemon unless `options` name another program.
start_options daemon_options(start_options options)
{
    if (options.argv.empty()) {
        options.argv = {INSTALLED_DAEMON};
    }
    return options;
}

class running_daemon : public running_program {
public:
    explicit running_daemon(const start_options &options = start_options())
        : running_program(daemon_options(options))
    {
    }
};

// One "current:" or "change:" line, decoded.
struct volume_line {
    std::string kind; // "current" or "change"; "" for any other line
    int32_t level = 0;
    std::string source;
    uint32_t sequence = 0;
    std::string by; // the writer that the line names after ", by ", if any
};

volume_line parse_volume_line(const std::string &line)
{
    volume_line parsed;
    char kind[16] = "";
    char source[16] = "";
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%15[a-z]: level %d, source %15[a-z], sequence %u%n", kind,
                    &parsed.level, source, &parsed.sequence, &consumed) != 4 ||
        (std::strcmp(kind, "current") != 0 && std::strcmp(kind, "change") != 0)) {
        return parsed;
    }
    const std::string rest = line.substr(size_t(consumed));
    if (rest.empty() || (rest.rfind(", by ", 0) == 0 && rest.size() > 5)) {
        parsed.kind = kind;
        parsed.source = source;
        parsed.by = rest.empty() ? "" : rest.substr(5);
    }
    return parsed;
}

// The model's count of the changes it never published.
uint32_t dropped_changes()
{
    return uint32_t(std::strtoul(first_line(BEEPER_MODEL_DROPPED_PATH).c_str(), nullptr, 10));
}

// The line of a change made by the installed command (source "event") or
// by this program's write to sysfs, each named by the driver as its writer.
std::string change_line(int32_t level, const char *source, uint32_t sequence)
{
    const std::string by = std::strcmp(source, "event") == 0 ? "beeper-volume" : own_command_name();
    return "change: level " + std::to_string(level) + ", source " + source + ", sequence " +
           std::to_string(sequence) + ", by " + by;
}

// The line that names the channel, with the ids the kernel's controller
// gives (decoded by the test itself, from a dump of every family).
std::string following_line()
{
    for (const kernel_family &family : kernel_families()) {
        for (const auto &group : family.groups) {
            if (family.name == BEEPER_FAMILY_NAME && group.first == BEEPER_GROUP_NAME) {
                return "following beeper: family " + std::to_string(family.id) + ", group volume " +
                       std::to_string(group.second);
            }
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

// Writes `value` to the model's parameter `name`: whether it took it whole.
bool set_param(const char *name, const std::string &value)
{
    const std::string path = std::string(BEEPER_MODEL_PARAMS_DIR "/") + name;
    return write_file_value(path.c_str(), value.data(), value.size()) == ssize_t(value.size());
}

std::string param(const char *name)
{
    return first_line(std::string(BEEPER_MODEL_PARAMS_DIR "/") + name);
}

// The id of "volume" in a "following" line.
std::string group_of(const std::string &following)
{
    return following.substr(following.rfind(' ') + 1);
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_model("")); }
    void TearDown() override
    {
        if (param("many_ops") != "N" || param("group_pad") != "0") {
            load_model("");
        }
        set_param("get_delay_ms", "0");
        set_param("get_error", "0");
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

    // `count` changes by sysfs, one after the other, levels from 1.
    static void burst_by_sysfs(int count)
    {
        for (int level = 1; level <= count; ++level) {
            set_by_sysfs(level);
        }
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
            ASSERT_EQ(got.by, own_command_name()) << line;
            continue;
        }
        // The change after the burst, as a change or in the level asked for.
        ASSERT_EQ(got.sequence, last_of_burst + 1) << line;
        ASSERT_EQ(got.level, 5) << line;
        ASSERT_EQ(got.source, "sysfs") << line;
        ASSERT_EQ(got.by, own_command_name()) << line;
        if (overrun_pending) {
            // It came once the queue was read empty (the kernel delivers
            // again from then on) and before the level was asked for: the
            // answer follows, and it covers this very change.
            const volume_line current = parse_volume_line(daemon.next_line());
            ASSERT_EQ(current.kind, "current") << "an overrun never followed by the level";
            ASSERT_EQ(current.sequence, got.sequence);
        }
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

// Reloaded with spare groups before "volume", the family's group has another
// id: the daemon joins it (and leaves the old one), and changes come there.
TEST_F(Daemon, FollowsTheGroupToItsNewIdAcrossAReload)
{
    running_daemon daemon;
    ASSERT_TRUE(daemon.started());
    const std::string before = following_line();
    expect_start(daemon);
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    EXPECT_EQ(daemon.next_line(), "removed: beeper is gone, waiting for it");
    ASSERT_EQ(load_module(MODEL_MODULE_PATH, "group_pad=2"), 0);
    ASSERT_NE(link_model_beeper(), "");
    const std::string after = following_line();
    ASSERT_NE(group_of(after), group_of(before)) << "the group kept its id: nothing is tested";
    EXPECT_EQ(daemon.next_line().rfind("added: beeper is back as family ", 0), 0u);
    EXPECT_EQ(daemon.next_line(), after);
    EXPECT_EQ(daemon.next_line(), "current: level 0, source none, sequence 0");
    set_by_event(21);
    EXPECT_EQ(daemon.next_line(), change_line(21, "event", 1));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_EQ(daemon.err(), "");
    std::printf("beeperkit-volumed across a reload that moves its group:\n%s",
                daemon.transcript().c_str());
}

// Stopped (SIGSTOP) while the driver makes thousands of changes and is
// reloaded (with its group moved too): the socket overruns, and the
// controller's notices of the reload are lost with the changes. Continued,
// the daemon rejoins once its queue is read, finds the new family and
// group, asks again, and shows the changes after it.
TEST_F(Daemon, AReloadHiddenByAnOverrunIsFollowed)
{
    running_daemon daemon;
    ASSERT_TRUE(daemon.started());
    expect_start(daemon);
    ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
    burst_by_sysfs(3000);
    ASSERT_NO_FATAL_FAILURE(load_model("group_pad=1"));
    const std::string after = following_line();
    ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);

    EXPECT_TRUE(daemon.read_until([&](const std::string &line) { return line == after; }))
        << "never rejoined; it printed:\n"
        << daemon.transcript() << daemon.err();
    EXPECT_EQ(daemon.next_line(), "current: level 0, source none, sequence 0");
    set_by_sysfs(4242);
    EXPECT_EQ(daemon.next_line(), change_line(4242, "sysfs", 1));
    EXPECT_NE(daemon.transcript().find("overrun: changes were lost, asking for the current "
                                       "level\n"),
              std::string::npos)
        << "no overrun: nothing hid the reload";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_EQ(daemon.err(), "");
    // What it printed from the overrun on, the changes queued before the
    // reload counted rather than shown.
    const std::string &all = daemon.transcript();
    const size_t overrun = all.find("overrun:");
    const size_t rejoined = all.find(after);
    const std::string between = all.substr(overrun, rejoined - overrun);
    std::printf("beeperkit-volumed, a reload hidden by an overrun:\n%.*s(%zu change lines)\n%s",
                int(between.find('\n') + 1), between.c_str(),
                size_t(std::count(between.begin(), between.end(), '\n')) - 1,
                all.substr(rejoined).c_str());
}

// The same for the probe's listen: once continued, a change of the new
// family is shown.
TEST_F(Daemon, ListenFollowsAReloadHiddenByAnOverrun)
{
    start_options options;
    options.argv = {"/usr/bin/beeperkit-genl", "listen", "beeper"};
    running_daemon listen(options);
    ASSERT_TRUE(listen.started());
    EXPECT_EQ(listen.next_line().rfind("listening to beeper: ", 0), 0u);
    ASSERT_EQ(kill(listen.pid(), SIGSTOP), 0);
    burst_by_sysfs(3000);
    ASSERT_NO_FATAL_FAILURE(load_model("group_pad=1"));
    const std::string after = following_line();
    const std::string family = after.substr(after.find("family ") + 7);
    const std::string of_new_family =
        "family " + family.substr(0, family.find(',')) + ", command 1";
    ASSERT_EQ(kill(listen.pid(), SIGCONT), 0);

    // Changes until one shows: the listen has no line that says it is back.
    bool shown = false;
    for (int level = 4242; level < 4252 && !shown; ++level) {
        set_by_sysfs(level);
        shown = listen.read_until([&](const std::string &line) {
            return line.find(of_new_family) != std::string::npos &&
                   line.find(" = " + std::to_string(level)) != std::string::npos;
        });
    }
    EXPECT_TRUE(shown) << "no change of the new family; it printed (last part):\n"
                       << listen.transcript().substr(listen.transcript().size() > 2000
                                                         ? listen.transcript().size() - 2000
                                                         : 0)
                       << listen.err();
    EXPECT_EQ(listen.stop(SIGTERM), 0);
    // Its lines from the overrun on, but for the messages of the old family.
    const std::string &all = listen.transcript();
    std::printf("beeperkit-genl listen beeper, a reload hidden by an overrun:\n");
    bool after_overrun = false;
    size_t left_out = 0;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        after_overrun = after_overrun || line.rfind("overrun", 0) == 0;
        if (after_overrun &&
            (line.rfind("message", 0) != 0 || line.find(of_new_family) != std::string::npos)) {
            std::printf("%s\n", line.c_str());
        } else if (after_overrun) {
            ++left_out;
        }
    }
    std::printf("(%zu messages of the old family left out)\n", left_out);
}

// A stop signal ends the daemon at once, with status 0, whatever it is doing:
// its output blocked by a reader that does not read, asking a slow driver,
// asking again while the driver answers ENODEV; also when it was started
// with SIGINT ignored, as a shell starts a background job.
TEST_F(Daemon, AStopSignalEndsItAtOnceInEveryState)
{
    const struct {
        const char *state;
        int signal;
        const char *delay_ms;
        const char *error;
        int changes; // made once it asks, without reading its output
    } cases[] = {
        {"output blocked", SIGTERM, "0", "0", 600},
        {"asking a slow driver", SIGINT, "30000", "0", 0},
        {"asking again after ENODEV", SIGTERM, "100", "19", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_TRUE(set_param("get_delay_ms", c.delay_ms));
        ASSERT_TRUE(set_param("get_error", c.error));
        start_options options;
        options.pipe_size = 4096;
        options.ignored = {SIGINT, SIGQUIT};
        running_daemon daemon(options);
        ASSERT_TRUE(daemon.started());
        EXPECT_EQ(daemon.next_line(), following_line());
        if (c.changes > 0) {
            EXPECT_EQ(parse_volume_line(daemon.next_line()).kind, "current");
            burst_by_sysfs(c.changes);
            // Blocked: what the pipe holds no longer grows while changes are made.
            int before = -1;
            int after = 0;
            for (int i = 0; i < 20 && (after == 0 || after != before); ++i) {
                ioctl(daemon.out_fd(), FIONREAD, &before);
                burst_by_sysfs(20);
                usleep(200000);
                ioctl(daemon.out_fd(), FIONREAD, &after);
            }
            EXPECT_TRUE(after > 0 && after == before) << "the output never blocked";
        }
        usleep(500000); // well inside the request, or the output's wait
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(daemon.pid(), c.signal), 0);
        const int status = daemon.end_within(5000);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "wait status " << status;
        std::printf("%s: ended %.2f s after %s, wait status %d\n", c.state, took,
                    c.signal == SIGINT ? "SIGINT" : "SIGTERM", status);
        EXPECT_EQ(daemon.err(), "");
    }
}

// ENODEV is asked again 40 times, 50 ms apart; then reported, and the
// daemon goes on: a later change is shown.
TEST_F(Daemon, EnodevIsAskedAgainThenReportedAndItGoesOn)
{
    ASSERT_TRUE(set_param("get_error", "19"));
    running_daemon daemon;
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(daemon.next_line(), following_line());
    const std::string report = "beeperkit-volumed: asking beeper for its current level failed: "
                               "No such device (40 attempts, 50 ms apart)\n";
    for (int i = 0; i < 1000 && daemon.err() != report; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(daemon.err(), report);
    ASSERT_TRUE(set_param("get_error", "0"));
    set_by_sysfs(12);
    const volume_line got = parse_volume_line(daemon.next_line());
    EXPECT_EQ(got.kind, "change");
    EXPECT_EQ(got.level, 12);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// The other signals, as a daemon takes them: SIGHUP asks again, SIGUSR1,
// SIGUSR2 and SIGPIPE are ignored, SIGQUIT ends it with its default action
// (no core file: the board's limit is 0), even when it was started with
// SIGQUIT ignored, as a shell's background job is.
TEST_F(Daemon, OtherSignalsAsADaemonTakesThem)
{
    start_options options;
    options.ignored = {SIGINT, SIGQUIT};
    running_daemon daemon(options);
    ASSERT_TRUE(daemon.started());
    const volume_line start = expect_start(daemon);
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    const volume_line again = parse_volume_line(daemon.next_line());
    EXPECT_EQ(again.kind, "current") << "SIGHUP asks the driver again";
    EXPECT_EQ(again.sequence, start.sequence);
    for (int signal : {SIGUSR1, SIGUSR2, SIGPIPE}) {
        ASSERT_EQ(kill(daemon.pid(), signal), 0);
    }
    set_by_sysfs(31);
    EXPECT_EQ(daemon.next_line(), change_line(31, "sysfs", start.sequence + 1));
    ASSERT_EQ(kill(daemon.pid(), SIGQUIT), 0);
    const int status = daemon.end_within(5000);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT)
        << "wait status " << status;
    EXPECT_EQ(daemon.err(), "");
}

// Started with closed standard streams, its signal descriptor and sockets
// never take their numbers: with standard input and error closed it runs,
// those two on /dev/null; with standard output closed too, its first line
// cannot be written, and it ends with status 1 rather than write into a
// socket. Output that fails (/dev/full) is reported and ends it with 1.
TEST_F(Daemon, ClosedStreamsAndAFailedOutput)
{
    start_options in_and_err;
    in_and_err.close_in = true;
    in_and_err.close_err = true;
    running_daemon daemon(in_and_err);
    ASSERT_TRUE(daemon.started());
    const volume_line start = expect_start(daemon);
    for (const char *fd : {"0", "2"}) {
        char target[64] = "";
        const std::string link = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + fd;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_STREQ(n > 0 ? target : "(none)", "/dev/null") << "descriptor " << fd;
    }
    set_by_sysfs(44);
    EXPECT_EQ(daemon.next_line(), change_line(44, "sysfs", start.sequence + 1));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    start_options all;
    all.close_in = all.close_out = all.close_err = true;
    running_daemon closed(all);
    ASSERT_TRUE(closed.started());
    int status = closed.end_within(5000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "wait status " << status;

    start_options full;
    full.out_path = "/dev/full";
    running_daemon to_full(full);
    ASSERT_TRUE(to_full.started());
    status = to_full.end_within(5000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "wait status " << status;
    EXPECT_EQ(to_full.err(),
              "beeperkit-volumed: cannot write to standard output: No space left on device\n");
}

TEST_F(Daemon, WithoutTheDriverItSaysWhyAndFails)
{
    ASSERT_EQ(unload_module(BEEPER_MODEL_MODULE), 0);
    const process_result run = run_process({INSTALLED_DAEMON});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "beeperkit-volumed: cannot open beeper, group volume: no such family (the "
                       "controller answered error 2, No such file or directory)\n");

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
