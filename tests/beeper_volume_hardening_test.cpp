// The real beeper-volume under beeper-sim, given what no user should give it
// and made to fail at each of its system calls. (Every ordinary class of
// refused argument is in beeper_volume_test.cpp; the sanitizer builds run
// both files with the command sanitized too.)
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <linux/input.h>

#include "beeper_volume_fixture.h"
#include "run_process.h"

namespace {

const std::string SUCCESS_16 = START + "Will change beeper volume to 16 \nFinished volume change\n";

class CommandHardening : public ::testing::Test {
protected:
    std::vector<std::string> command(const std::vector<std::string> &args,
                                     const std::string &sim_flag = "")
    {
        std::vector<std::string> argv = target_command(BEEPER_SIM_PATH);
        argv.insert(argv.end(), {"--device", device_.sim_device()});
        if (!sim_flag.empty()) {
            argv.push_back(sim_flag);
        }
        argv.emplace_back("--");
        std::vector<std::string> volume = target_command(BEEPER_VOLUME_PATH);
        volume.insert(volume.end() - 1, emulator_options_.begin(), emulator_options_.end());
        argv.insert(argv.end(), volume.begin(), volume.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    process_result run(const std::vector<std::string> &args, const std::string &sim_flag = "")
    {
        process_result result = run_process(command(args, sim_flag));
        if (result.exit_status == 125) {
            ADD_FAILURE() << "no private mount namespace: " << result.err;
        }
        return result;
    }

    size_t device_size() const { return device_.bytes().size(); }

    scratch_device device_;
    // Options for the emulator that starts beeper-volume, if any.
    std::vector<std::string> emulator_options_;
};

TEST_F(CommandHardening, ArgumentsOfAnySizeAndByte)
{
    // The kernel takes one argument of at most 128 KiB less its terminating zero.
    const size_t largest = 128 * 1024 - 1;
    const std::vector<std::string> refused = {
        std::string(largest, '9'),
        std::string(largest, 'x'),
        std::string(largest - 3, ' ') + "16x",
        std::string(largest - 2, '0') + "8",
        "\xff",
        "\x80",
        "16\xff",
        "\xc2\xa0"
        "16",                       // no-break space
        "\xef\xbc\x91\xef\xbc\x96", // fullwidth digits one and six
        "1\xe2\x80\x8b"
        "6", // zero-width space
        "\xe2\x88\x92"
        "16", // minus sign
    };
    for (const std::string &arg : refused) {
        SCOPED_TRACE(arg.size() > 16 ? std::to_string(arg.size()) + " bytes" : "\"" + arg + "\"");
        const process_result result = run({arg});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, REFUSED);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(device_size(), 0u) << "a refused argument reached the device";
    }
    // White space of any length before a number is white space.
    const process_result spaced = run({std::string(largest - 2, ' ') + "16"});
    EXPECT_EQ(spaced.exit_status, 0);
    EXPECT_EQ(spaced.out, SUCCESS_16);
}

TEST_F(CommandHardening, MebibyteArguments)
{
    // 1 MiB in eight arguments: the wrong count, so the usage text alone.
    const std::vector<std::string> eight(8, std::string(128 * 1024 - 1, '7'));
    const process_result result = run(eight);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, usage_for(BEEPER_VOLUME_PATH));
    EXPECT_EQ(device_size(), 0u);

    // 1 MiB in one argument never reaches the command: the kernel refuses to
    // start a program with it (E2BIG), whoever tries (an emulator included).
    std::vector<std::string> argv = command({std::string(1024 * 1024, '1')});
    std::vector<char *> args;
    for (std::string &arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execv(args[0], args.data());
        _exit(errno == E2BIG ? 42 : 43);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "expected E2BIG from execv";
    EXPECT_EQ(device_size(), 0u);
}

TEST_F(CommandHardening, EmptyProgramName)
{
    if (runs_through_emulator()) {
        GTEST_SKIP() << "a program started through an emulator or loader always gets its own "
                        "path as argv[0]; the full ARM system runs this case";
    }
    const struct {
        const char *flag;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"--empty-argv", {}, 1, usage_for("beeper-volume")},
        {"--empty-name", {}, 1, usage_for("beeper-volume")},
        {"--empty-name", {"16", "17"}, 1, usage_for("beeper-volume")},
        {"--empty-name", {"abc"}, 1, REFUSED},
        {"--empty-name", {"16"}, 0, SUCCESS_16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " with " + std::to_string(c.args.size()) + " arguments");
        device_.empty();
        const process_result result = run(c.args, c.flag);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(device_size(), c.status == 0 ? sizeof(input_event) : 0u);
    }
}

// What the fault shim saw in one run: the calls, in order, and the
// descriptors the command left open at its exit.
struct faulted_run {
    process_result result;
    std::vector<std::string> calls;
    int fds_left = -1;
    bool shim_loaded = false;
};

class CommandFaults : public CommandHardening {
protected:
    // Runs the command with call `fail_at` (0: none) failing with `error`.
    faulted_run run_faulted(const std::vector<std::string> &args, int fail_at, int error)
    {
        const std::string trace = device_.path() + ".trace";
        // qemu-user is itself a host program: the preload goes to its guest alone.
        const std::string first = target_command(BEEPER_SIM_PATH).front();
        const bool qemu_user = first.substr(first.rfind('/') + 1).rfind("qemu-", 0) == 0;
        if (qemu_user) {
            emulator_options_ = {"-E", std::string("LD_PRELOAD=") + FAULT_SHIM_PATH};
        } else {
            setenv("LD_PRELOAD", FAULT_SHIM_PATH, 1);
        }
        setenv("BEEPERKIT_FAULT_TRACE", trace.c_str(), 1);
        setenv("BEEPERKIT_FAULT_AT", std::to_string(fail_at).c_str(), 1);
        setenv("BEEPERKIT_FAULT_ERRNO", std::to_string(error).c_str(), 1);
        faulted_run seen;
        seen.result = run(args);
        emulator_options_.clear();
        for (const char *name : {"LD_PRELOAD", "BEEPERKIT_FAULT_TRACE", "BEEPERKIT_FAULT_AT",
                                 "BEEPERKIT_FAULT_ERRNO"}) {
            unsetenv(name);
        }
        std::ifstream in(trace);
        seen.shim_loaded = in.good();
        for (std::string line; std::getline(in, line);) {
            const std::string left = "descriptors left open: ";
            if (line.rfind(left, 0) == 0) {
                seen.fds_left = std::stoi(line.substr(left.size()));
            } else {
                seen.calls.push_back(line.substr(0, line.find(' ')));
            }
        }
        unlink(trace.c_str());
        return seen;
    }
};

TEST_F(CommandFaults, EverySystemCallOfTheCommandFailsInTurn)
{
    using calls = std::vector<std::string>;
    const std::string perror_text = "Could not access beeper device\n: ";
    const std::string write_text = "Could not write volume event: ";
    const std::string will = START + "Will change beeper volume to 16 \n";
    const struct {
        std::vector<std::string> args;
        int fail_at;
        int error; // 0: a fake short write, half the record
        int status;
        std::string out;
        std::string err;
        size_t device_bytes;
        calls made;
    } cases[] = {
        {{"16"}, 0, 0, 0, SUCCESS_16, "", sizeof(input_event), {"open", "write", "close"}},
        {{"16"}, 1, EACCES, 1, START, perror_text + std::strerror(EACCES) + "\n", 0, {"open"}},
        {{"16"},
         2,
         EIO,
         1,
         will,
         write_text + std::strerror(EIO) + "\n",
         0,
         {"open", "write", "close"}},
        {{"16"},
         2,
         0,
         1,
         will,
         write_text + "short write\n",
         sizeof(input_event) / 2,
         {"open", "write", "close"}},
        {{"16"}, 3, EIO, 0, SUCCESS_16, "", sizeof(input_event), {"open", "write", "close"}},
        {{"abc"}, 0, 0, 1, REFUSED, "", 0, {"open", "close"}},
        {{"abc"}, 1, ENOENT, 1, START, perror_text + std::strerror(ENOENT) + "\n", 0, {"open"}},
        {{"abc"}, 2, EIO, 1, REFUSED, "", 0, {"open", "close"}},
    };
    int injected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + ", call " + std::to_string(c.fail_at) + " fails with " +
                     std::to_string(c.error));
        device_.empty();
        const faulted_run seen = run_faulted(c.args, c.fail_at, c.error);
        if (!seen.shim_loaded) {
            GTEST_SKIP() << "the fault shim was not loaded into beeper-volume (a loader that "
                            "ignores LD_PRELOAD)";
        }
        injected += c.fail_at > 0 ? 1 : 0;
        EXPECT_EQ(seen.result.exit_status, c.status);
        EXPECT_EQ(seen.result.out, c.out);
        EXPECT_EQ(seen.result.err, c.err);
        EXPECT_EQ(device_size(), c.device_bytes);
        EXPECT_EQ(seen.calls, c.made);
        EXPECT_EQ(seen.fds_left, 0) << "the device was left open";
    }
    std::printf("%d faults injected into beeper-volume\n", injected);
}

} // namespace
