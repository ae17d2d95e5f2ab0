// What the command tests share: the one way to run the real beeper-volume
// under beeper-sim (with a scratch file, a missing device or /dev/full at
// /dev/input/beeper0, and the fault plan preloaded when asked), and the
// command's texts.
#ifndef BEEPERKIT_TESTS_TOOLKIT_BEEPER_VOLUME_FIXTURE_H
#define BEEPERKIT_TESTS_TOOLKIT_BEEPER_VOLUME_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "beeper_volume_texts.h"
#include "fault_plan.h"
#include "files.h"
#include "process.h"
#include "test_case.h"

// A temporary regular file for the simulated beeper, removed with the fixture.
class scratch_device {
public:
    scratch_device() : path_(dir_.file("device")) { EXPECT_FALSE(path_.empty()); }
    scratch_device(const scratch_device &) = delete;
    scratch_device &operator=(const scratch_device &) = delete;

    const std::string &path() const { return path_; }

    // beeper-sim's --device argument for this file.
    std::string sim_device() const { return "file:" + path_; }

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> content(4096);
        const int fd = open(path_.c_str(), O_RDONLY);
        const ssize_t n = read(fd, content.data(), content.size());
        close(fd);
        content.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return content;
    }

    void empty() const { EXPECT_EQ(truncate(path_.c_str(), 0), 0); }

private:
    scratch_dir dir_;
    std::string path_;
};

// A fault for the command's own system calls (open, write, close), numbered from 1.
struct command_fault {
    unsigned at = 0; // 0: none, only the trace
    int error = 0;
    const char *kind = "error"; // error, short or empty
};

// How a run is made.
struct command_setup {
    std::string device;                 // beeper-sim's --device; the scratch file when empty
    std::vector<std::string> sim_flags; // --empty-argv, --empty-name, --no-dev-null ...
    bool one_stream = false;            // standard error on standard output's stream
    bool traced = false;                // the fault plan preloaded, `fault` injected
    command_fault fault;
    std::vector<start_descriptor> starts; // standard descriptors closed or on a file
};

inline command_setup on_device(const std::string &device)
{
    command_setup setup;
    setup.device = device;
    return setup;
}

// What one run showed; with the fault plan, also the calls made (names, and
// the lines with what they were given) and the descriptors left open at exit.
struct command_result {
    process_result process;
    std::vector<std::string> calls;
    std::vector<std::string> call_lines;
    int fds_left = -1;
    bool traced = false; // the trace was written: the plan was loaded
};

class BeeperVolumeCommand : public ::testing::Test {
protected:
    command_result run(const std::vector<std::string> &args, const command_setup &setup = {})
    {
        const std::string trace = device_.path() + ".trace";
        std::vector<std::string> argv = target_command(BEEPER_SIM_PATH);
        argv.insert(argv.end(),
                    {"--device", setup.device.empty() ? device_.sim_device() : setup.device});
        argv.insert(argv.end(), setup.sim_flags.begin(), setup.sim_flags.end());
        argv.emplace_back("--");
        std::vector<std::string> volume = target_command(BEEPER_VOLUME_PATH);
        const std::vector<std::pair<const char *, std::string>> plan = {
            {"LD_PRELOAD", FAULT_SHIM_PATH},
            {"BEEPERKIT_FAULT_TRACE", trace},
            {"BEEPERKIT_FAULT_AT", std::to_string(setup.fault.at)},
            {"BEEPERKIT_FAULT_ERRNO", std::to_string(setup.fault.error)},
            {"BEEPERKIT_FAULT_KIND", setup.fault.kind},
        };
        // qemu-user is itself a host program: the preload goes to its guest alone.
        const bool qemu_user =
            volume.size() > 1 && volume.front().find("qemu-") != std::string::npos;
        if (setup.traced) {
            for (const auto &[name, value] : plan) {
                if (qemu_user && std::string(name) == "LD_PRELOAD") {
                    volume.insert(volume.end() - 1, {"-E", "LD_PRELOAD=" + value});
                } else {
                    setenv(name, value.c_str(), 1);
                }
            }
        }
        argv.insert(argv.end(), volume.begin(), volume.end());
        argv.insert(argv.end(), args.begin(), args.end());

        command_result seen;
        seen.process = run_process(argv, setup.one_stream, setup.starts);
        if (seen.process.exit_status == 125) {
            ADD_FAILURE() << "no private mount namespace: " << seen.process.err;
        }
        for (const auto &entry : plan) {
            unsetenv(entry.first);
        }
        if (setup.traced) {
            std::ifstream in(trace);
            seen.traced = in.good();
            const std::string left = "descriptors left open: ";
            for (std::string line; std::getline(in, line);) {
                if (line.rfind(left, 0) == 0) {
                    seen.fds_left = std::stoi(line.substr(left.size()));
                } else {
                    seen.call_lines.push_back(line);
                }
            }
            seen.calls = fault_trace_names(seen.call_lines);
            unlink(trace.c_str());
        }
        return seen;
    }

    // The same with the fault plan preloaded and `fault` injected.
    command_result run_traced(const std::vector<std::string> &args, command_fault fault,
                              command_setup setup = {})
    {
        setup.traced = true;
        setup.fault = fault;
        return run(args, setup);
    }

    std::vector<uint8_t> device_bytes() const { return device_.bytes(); }

    scratch_device device_;
};

#endif
