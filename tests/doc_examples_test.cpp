// The README's and the manual pages' examples, built from their very text
// (tests/doc_examples.cmake), run as a reader would run them: against the
// running kernel's controller here, and against the model beeper driver on
// the board.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/files.h"
#include "toolkit/netlink.h"
#include "toolkit/process.h"
#include "toolkit/running_program.h"
#include "toolkit/test_case.h"

namespace {

// The model driver's level in sysfs; present on the board alone.
constexpr const char *MODEL_VOLUME = "/sys/bus/platform/devices/beeper_model/volume";

std::string model_unavailable()
{
    return access(MODEL_VOLUME, W_OK) == 0 ? "" : "no model beeper driver here (the board has one)";
}

std::string read_all(const std::string &path)
{
    std::string text;
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return text;
    }
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

// A program left running, its lines given ten seconds each.
start_options example_options(std::vector<std::string> argv)
{
    start_options options;
    options.argv = std::move(argv);
    options.line_timeout_ms = 10000;
    return options;
}

// The README's level.c writes the number it parses, as a line, to the file.
TEST(ReadmeLevel, WritesTheNumberItParsesOrSaysWhyNot)
{
    // Empty at first: value files are written over, never truncated.
    scratch_dir scratch;
    const std::string file = scratch.file("level");
    ASSERT_NE(file, "");

    std::vector<std::string> argv = target_command(README_LEVEL);
    argv.insert(argv.end(), {file, "0x10"});
    process_result run = run_process(argv);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_all(file), "16\n");

    argv.back() = "16dB";
    run = run_process(argv);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "usage: level FILE NUMBER\n");
    EXPECT_EQ(read_all(file), "16\n");

    argv = target_command(README_LEVEL);
    argv.insert(argv.end(), {"/dev/full", "7"});
    run = run_process(argv);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "/dev/full: error 28\n");
}

// Without their driver (here: no family of that name), each example says so
// the way it prints, and fails.
TEST(DocExamples, WithoutTheirDriverSayWhichStepFailed)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    struct example_case {
        const char *program;
        std::vector<std::string> args;
        bool needs_beeper_absent;
        const char *out_starts; // nullptr: stdout empty
        const char *err_starts; // nullptr: stderr empty
    };
    const std::string step_failed = "Retrieving family and multicast ID from driver failed with "
                                    "error ";
    const example_case cases[] = {
        {BEEPERKIT_3, {"3"}, false, step_failed.c_str(), nullptr},
        {README_GENL, {}, false, step_failed.c_str(), nullptr},
        {GENL_CHANNEL_3, {}, true, nullptr, "beeper: no such family ("},
        {README_CHANNEL, {}, true, nullptr, "beeper: no such family ("},
        {README_WATCH, {"nosuch", "1", "1", "1"}, false, nullptr, "watch: no such family ("},
    };
    const bool beeper_here = model_unavailable().empty();
    for (const example_case &c : cases) {
        SCOPED_TRACE(c.program);
        if (c.needs_beeper_absent && beeper_here) {
            continue;
        }
        std::vector<std::string> argv = target_command(c.program);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const process_result run = run_process(argv);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out.rfind(c.out_starts ? c.out_starts : "", 0), 0u) << run.out;
        EXPECT_EQ(run.err.rfind(c.err_starts ? c.err_starts : "", 0), 0u) << run.err;
        EXPECT_EQ(run.out.empty(), c.out_starts == nullptr) << run.out;
        EXPECT_EQ(run.err.empty(), c.err_starts == nullptr) << run.err;
    }
}

// The README's C++ watch opens a real family of the kernel, the controller,
// and names its first group.
TEST(ReadmeWatch, OpensTheControllerAndNamesItsGroup)
{
    SKIP_UNLESS_ABLE(generic_netlink_unavailable());
    std::vector<std::string> argv = target_command(README_WATCH);
    argv.insert(argv.end(), {"nlctrl", "1", "1", "0"});
    const process_result run = run_process(argv);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "nlctrl: family 16, group notify\n");

    argv.back() = "many";
    EXPECT_EQ(run_process(argv).exit_status, 2);
}

// On the board: the README's watch follows the model's level, which the
// README's level.c sets through sysfs, as the board example does.
TEST(ReadmeWatch, FollowsTheModelThatLevelSets)
{
    SKIP_UNLESS_ABLE(model_unavailable());
    running_program watch(example_options({README_WATCH, "beeper", "1", "1", "2"}));
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(watch.next_line().rfind("beeper: family ", 0), 0u);
    for (const char *level : {"23", "-7"}) {
        const process_result set = run_process({README_LEVEL, MODEL_VOLUME, level});
        EXPECT_EQ(set.exit_status, 0) << set.err;
        EXPECT_EQ(read_all(MODEL_VOLUME), std::string(level) + "\n");
        EXPECT_EQ(watch.next_line(), level);
    }
    EXPECT_EQ(watch.stop(0), 0);
}

// On the board: genl_channel(3)'s daemon asks for the level, then follows it.
TEST(ManualDaemon, AsksForTheLevelThenFollowsIt)
{
    SKIP_UNLESS_ABLE(model_unavailable());
    ASSERT_EQ(run_process({README_LEVEL, MODEL_VOLUME, "5"}).exit_status, 0);
    running_program daemon(example_options({GENL_CHANNEL_3}));
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(daemon.next_line(), "level 5");
    ASSERT_EQ(run_process({README_LEVEL, MODEL_VOLUME, "24"}).exit_status, 0);
    EXPECT_EQ(daemon.next_line(), "level 24");
    EXPECT_EQ(daemon.stop(SIGTERM), -1);
}

} // namespace
