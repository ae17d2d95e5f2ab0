// beeper-board-init: the first and only process of the emulated ARM board.
//
// It mounts what the board needs, loads the kernel modules it is given (the
// model beeper driver last), links /dev/input/beeper0 to the model's event
// node, and then either runs the test binaries or shows the system once. It
// ends with one verdict line that the host reads from the console; QEMU's own
// exit status says nothing.
//
//   init test          the test binaries, then the verdict
//   init demo LEVEL    beeper-volume LEVEL once, with what the driver made of it
//
// The host script lays out the initramfs: /board/modules lists the modules to
// load in order, /board/tests the test binaries, /usr/bin/beeper-volume is the
// installed command.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "genl/genl.h"
#include "model_access.h"
#include "run_process.h"
#include "util/value_file.h"

namespace {

constexpr const char *VERDICT = "BEEPERKIT BOARD VERDICT:";
constexpr const char *DEMO_BEGIN = "--- board demo ---";
constexpr const char *DEMO_END = "--- board demo end ---";
constexpr const char *COMMAND = "/usr/bin/beeper-volume";

int failures = 0;

void fail(const std::string &what)
{
    std::printf("board: FAIL: %s\n", what.c_str());
    ++failures;
}

// The kernel starts init with no descriptors open unless the initramfs holds
// /dev/console; devtmpfs provides it once mounted.
bool open_console()
{
    const int fd = open("/dev/console", O_RDWR);
    if (fd < 0) {
        return false;
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

// /tmp stays the initramfs's own, writable already: a build tree, and so the
// test binaries, may well lie under it.
bool mount_filesystems()
{
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    // Sticky and open to all, as tests that drop their privileges write there too.
    mkdir("/tmp", 01777);
    chmod("/tmp", 01777);
    return mount("proc", "/proc", "proc", 0, nullptr) == 0 &&
           mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0 &&
           mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) == 0;
}

std::vector<std::string> read_lines(const char *path)
{
    std::vector<std::string> lines;
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return lines;
    }
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        if (line[0] != '\0') {
            lines.emplace_back(line);
        }
    }
    std::fclose(file);
    return lines;
}

// Loads each module of /board/modules, in order (dependencies first).
bool load_modules()
{
    for (const std::string &path : read_lines("/board/modules")) {
        const int error = load_module(path.c_str(), "");
        if (error != 0 && error != EEXIST) {
            fail("loading " + path + ": " + std::strerror(error));
            return false;
        }
        std::printf("board: loaded %s\n", path.c_str());
    }
    return true;
}

// The kernel's log so far, one line per entry, without the level prefixes.
std::vector<std::string> kernel_log()
{
    static char text[1 << 17];
    const int got = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, text, sizeof text);
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    std::vector<std::string> lines;
    for (size_t at = 0; at < n;) {
        const char *end = static_cast<const char *>(std::memchr(text + at, '\n', n - at));
        const size_t len = end != nullptr ? static_cast<size_t>(end - (text + at)) : n - at;
        std::string line(text + at, len);
        if (line.size() > 3 && line[0] == '<' && line[2] == '>') {
            line.erase(0, 3);
        }
        lines.push_back(line);
        at += len + 1;
    }
    return lines;
}

// Whatever the tests did to the driver, the kernel must have stayed whole.
void check_kernel_log()
{
    const char *signs[] = {"Oops", "BUG:", "WARNING:", "Unable to handle", "Call trace"};
    for (const std::string &line : kernel_log()) {
        for (const char *sign : signs) {
            if (line.find(sign) != std::string::npos) {
                fail("the kernel reported: " + line);
            }
        }
    }
}

// The count in a GoogleTest summary line such as "[  SKIPPED ] 2 tests, listed below:".
int summary_count(const std::string &output, const char *tag)
{
    const std::string key = std::string(tag) + " ";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
        const char *digits = output.c_str() + at + key.size();
        char *end = nullptr;
        const long count = std::strtol(digits, &end, 10);
        if (end != digits && std::strncmp(end, " test", 5) == 0) {
            return static_cast<int>(count);
        }
    }
    return 0;
}

// Each test binary runs whole; here nothing may be skipped: generic netlink,
// the model driver and the device path are real on the board.
void run_test_suite()
{
    const std::vector<std::string> binaries = read_lines("/board/tests");
    if (binaries.empty()) {
        fail("no test binaries listed in /board/tests");
    }
    for (const std::string &binary : binaries) {
        std::printf("board: running %s\n", binary.c_str());
        std::fflush(stdout);
        const process_result result = run_process({binary, "--gtest_color=no"});
        std::fputs(result.out.c_str(), stdout);
        std::fputs(result.err.c_str(), stdout);
        const int passed = summary_count(result.out, "[  PASSED  ]");
        const int skipped = summary_count(result.out, "[  SKIPPED ]");
        const int failed = summary_count(result.out, "[  FAILED  ]");
        const bool ok = result.exit_status == 0 && skipped == 0 && failed == 0 && passed > 0;
        std::printf("board: %s %s: exit status %d, %d passed, %d skipped, %d failed\n",
                    ok ? "ok  " : "FAIL", binary.c_str(), result.exit_status, passed, skipped,
                    failed);
        if (!ok) {
            ++failures;
        }
    }
}

const char *source_name(uint32_t source)
{
    switch (source) {
    case BEEPER_SOURCE_EVENT:
        return "event";
    case BEEPER_SOURCE_SYSFS:
        return "sysfs";
    default:
        return "none";
    }
}

// The command once, then what the driver made of it: its log line, the
// message that a channel opened beforehand received, the sysfs value.
void run_demo(const std::string &node, const char *level)
{
    int32_t family_id = -1;
    char group_name[GENL_NAMSIZ] = "";
    uint32_t group_id = 0;
    const int channel = genl_open_channel(BEEPER_FAMILY_NAME, &family_id, group_name, &group_id);

    std::printf("%s\n", DEMO_BEGIN);
    std::printf("$ beeper-volume %s      (%s -> /dev/input/%s, the model beeper driver)\n", level,
                BEEPER_DEVICE_LINK, node.c_str());
    std::fflush(stdout);
    const process_result result = run_process({COMMAND, level});
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stdout);
    std::printf("exit status %d\n\n", result.exit_status);

    std::printf("The driver's log (dmesg):\n");
    for (const std::string &line : kernel_log()) {
        if (line.find(BEEPER_MODEL_MODULE ": volume") != std::string::npos) {
            std::printf("  %s\n", line.c_str());
        }
    }

    std::printf("\nA channel opened before the run received:\n");
    volume_message message;
    int received = 0;
    while (channel >= 0 && receive_volume(channel, family_id, 500000, &message) == 1) {
        std::printf("  family %s (id %d), group %s (id %u): command %d (volume), level %d, "
                    "source %s, message %u\n",
                    BEEPER_FAMILY_NAME, int(family_id), group_name, unsigned(group_id),
                    BEEPER_CMD_VOLUME, int(message.level), source_name(message.source),
                    unsigned(message.sequence));
        ++received;
    }
    if (received == 0) {
        std::printf("  nothing\n");
    }
    if (channel >= 0) {
        genl_close_channel(channel);
    }

    const std::string attribute = BEEPER_MODEL_VOLUME_PATH;
    char value[32] = {};
    const ssize_t n = read_file_value(attribute.c_str(), value, sizeof value - 1);
    std::printf("\nThe driver's sysfs attribute %s: %s\n", attribute.c_str(),
                n >= 0 ? value : std::strerror(int(-n)));
    std::printf("%s\n", DEMO_END);
}

[[noreturn]] void power_off()
{
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    // Without a power-off the kernel panics as init ends; -no-reboot stops QEMU then.
    _exit(failures == 0 ? 0 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    const bool mounted = mount_filesystems();
    if (!open_console()) {
        power_off();
    }
    if (!mounted) {
        fail(std::string("mounting /proc, /sys and /dev: ") + std::strerror(errno));
    }
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", "/tmp", 1);
    setenv("TMPDIR", "/tmp", 1);
    // The load test's million messages would take one emulated core past the
    // board's time; a sixteenth of them still crosses the real ARM kernel.
    setenv("BEEPERKIT_LOAD_MESSAGES", "65536", 1);

    const bool demo = argc == 3 && std::strcmp(argv[1], "demo") == 0;
    const bool test = argc == 2 && std::strcmp(argv[1], "test") == 0;
    if (!demo && !test) {
        fail("usage: init test | init demo LEVEL");
    }
    std::printf("board: %s mode, long is %zu bits\n", demo ? "demo" : "test", sizeof(long) * 8);

    if (failures == 0 && load_modules()) {
        const std::string node = link_model_beeper();
        if (node.empty()) {
            fail("the model beeper has no event node (are evdev and beeper_model loaded?)");
        } else if (demo) {
            run_demo(node, argv[2]);
        } else {
            std::printf("board: %s -> /dev/input/%s, \"%s\"\n", BEEPER_DEVICE_LINK, node.c_str(),
                        BEEPER_MODEL_DEVICE_NAME);
            run_test_suite();
            check_kernel_log();
        }
    }
    if (test || failures > 0) {
        if (failures == 0) {
            std::printf("%s PASS\n", VERDICT);
        } else {
            std::printf("%s FAIL (%d failure%s)\n", VERDICT, failures, failures == 1 ? "" : "s");
        }
    }
    power_off();
}
