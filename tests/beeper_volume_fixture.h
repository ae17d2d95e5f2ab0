// What the command tests share: the command's own texts, and a scratch file
// that beeper-sim puts at /dev/input/beeper0.
#ifndef BEEPERKIT_TESTS_BEEPER_VOLUME_FIXTURE_H
#define BEEPERKIT_TESTS_BEEPER_VOLUME_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

const std::string START = "Starting PWM beeper volume test\n";
const std::string REFUSED = START + "Value out of range, aborting\n";

inline std::string usage_for(const std::string &name)
{
    return name + " usage:\n   " + name + " <volume>\nchange beeper volume to level <volume>\n";
}

// A temporary regular file for the simulated beeper, removed with the fixture.
class scratch_device {
public:
    scratch_device()
    {
        char pattern[] = "/tmp/beeperkit-device-XXXXXX";
        const int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    ~scratch_device() { unlink(path_.c_str()); }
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
    std::string path_;
};

#endif
