// beeper-board-init: the first and only process of the emulated ARM board.
//
// It loads the kernel modules it is given (evdev and uinput among them),
// creates through /dev/uinput a virtual beeper that declares EV_SND with the
// volume code, links /dev/input/beeper0 to its event node and runs the
// installed beeper-volume against it, reading back as the device's owner what
// the kernel delivered. In test mode it then runs the test binaries, and ends
// with one verdict line that the host reads from the console; QEMU's own exit
// status says nothing.
//
//   init test          the checks and the test suite, then the verdict
//   init demo LEVEL    beeper-volume LEVEL once, with what the beeper received
//
// The host script lays out the initramfs: /board/modules lists the modules to
// load in order, /board/tests the test binaries, /usr/bin/beeper-volume is the
// installed command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *VERDICT = "BEEPERKIT BOARD VERDICT:";
constexpr const char *DEMO_BEGIN = "--- board demo ---";
constexpr const char *DEMO_END = "--- board demo end ---";
constexpr const char *COMMAND = "/usr/bin/beeper-volume";
constexpr const char *DEVICE_LINK = "/dev/input/beeper0";
constexpr unsigned short VOLUME_CODE = 3;

int failures = 0;

void fail(const char *what)
{
    std::printf("board: FAIL: %s\n", what);
    ++failures;
}

void fail_errno(const char *what)
{
    std::printf("board: FAIL: %s: %s\n", what, std::strerror(errno));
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

std::string read_file(const char *path)
{
    std::string text;
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        return text;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

// Loads each module of /board/modules, in order (dependencies first).
bool load_modules()
{
    const std::vector<std::string> modules = read_lines("/board/modules");
    for (const std::string &path : modules) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail_errno(path.c_str());
            return false;
        }
        const long loaded = syscall(SYS_finit_module, fd, "", 0);
        const int error = errno;
        close(fd);
        if (loaded != 0 && error != EEXIST) {
            errno = error;
            fail_errno(("loading " + path).c_str());
            return false;
        }
        std::printf("board: loaded %s\n", path.c_str());
    }
    return true;
}

struct virtual_beeper {
    int fd = -1;           // the owner's end: /dev/uinput
    std::string node_name; // eventN under /dev/input
};

// The event node that the input core gave the uinput device.
std::string find_event_node(int uinput_fd)
{
    char sysname[64] = {};
    if (ioctl(uinput_fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) {
        return "";
    }
    const std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) {
        return "";
    }
    std::string node;
    while (const dirent *entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, "event", 5) == 0) {
            node = entry->d_name;
        }
    }
    closedir(entries);
    return node;
}

bool create_virtual_beeper(virtual_beeper *beeper)
{
    beeper->fd = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (beeper->fd < 0) {
        fail_errno("/dev/uinput");
        return false;
    }
    uinput_setup setup = {};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0xbee;
    setup.id.product = 0x0001;
    std::snprintf(setup.name, sizeof setup.name, "beeperkit virtual beeper");
    if (ioctl(beeper->fd, UI_SET_EVBIT, EV_SND) < 0 ||
        ioctl(beeper->fd, UI_SET_SNDBIT, VOLUME_CODE) < 0 ||
        ioctl(beeper->fd, UI_DEV_SETUP, &setup) < 0 || ioctl(beeper->fd, UI_DEV_CREATE) < 0) {
        fail_errno("creating the uinput device");
        return false;
    }
    beeper->node_name = find_event_node(beeper->fd);
    if (beeper->node_name.empty()) {
        fail("the virtual beeper has no event node (is evdev loaded?)");
        return false;
    }
    // devtmpfs creates the node as the device registers; give it a moment anyway.
    const std::string node = "/dev/input/" + beeper->node_name;
    struct stat st;
    for (int tries = 0; stat(node.c_str(), &st) != 0 && tries < 100; ++tries) {
        usleep(20 * 1000);
    }
    if (symlink(beeper->node_name.c_str(), DEVICE_LINK) != 0) {
        fail_errno(DEVICE_LINK);
        return false;
    }
    std::printf("board: virtual beeper \"%s\" at %s -> %s\n", setup.name, DEVICE_LINK,
                node.c_str());
    return true;
}

// Every event that the kernel has handed to the device's owner so far.
std::vector<input_event> take_events(const virtual_beeper &beeper)
{
    std::vector<input_event> events;
    input_event batch[16];
    ssize_t n;
    while ((n = read(beeper.fd, batch, sizeof batch)) > 0) {
        events.insert(events.end(), batch, batch + static_cast<size_t>(n) / sizeof(input_event));
    }
    return events;
}

struct run_result {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs argv to its end; its output goes to the console, or is captured.
run_result run(const std::vector<std::string> &argv, bool capture)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (capture) {
            const int out = open("/tmp/run.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open("/tmp/run.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
        }
        execv(args[0], args.data());
        std::fprintf(stderr, "board: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    run_result result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    if (capture) {
        result.out = read_file("/tmp/run.out");
        result.err = read_file("/tmp/run.err");
    }
    return result;
}

void print_event(const input_event &event)
{
    std::printf("type 0x%02x%s code %u value %d", event.type,
                event.type == EV_SND ? " (EV_SND)" : "", event.code, event.value);
}

// beeper-volume with one level: its output and status, and exactly the one
// event that the kernel delivered to the beeper, or none for a refused level.
void check_level(const virtual_beeper &beeper, const char *arg, bool accepted, int level)
{
    take_events(beeper);
    const run_result result = run({COMMAND, arg}, true);
    const std::vector<input_event> events = take_events(beeper);

    std::string want_out = "Starting PWM beeper volume test\n";
    if (accepted) {
        want_out += "Will change beeper volume to " + std::to_string(level) + " \n" +
                    "Finished volume change\n";
    } else {
        want_out += "Value out of range, aborting\n";
    }
    const int want_status = accepted ? 0 : 1;
    const size_t want_events = accepted ? 1 : 0;

    bool ok = result.exit_status == want_status && result.out == want_out && result.err.empty() &&
              events.size() == want_events;
    if (ok && accepted) {
        ok = events[0].type == EV_SND && events[0].code == VOLUME_CODE && events[0].value == level;
    }
    std::printf("board: %s beeper-volume %s: exit status %d, %zu event%s", ok ? "ok  " : "FAIL",
                arg, result.exit_status, events.size(), events.size() == 1 ? "" : "s");
    for (const input_event &event : events) {
        std::printf(", ");
        print_event(event);
    }
    std::printf("\n");
    if (!ok) {
        std::printf("board:   stdout: \"%s\"\nboard:   wanted: \"%s\"\nboard:   stderr: \"%s\"\n",
                    result.out.c_str(), want_out.c_str(), result.err.c_str());
        ++failures;
    }
}

void check_volume_command(const virtual_beeper &beeper)
{
    const struct {
        const char *arg;
        bool accepted;
        int level;
    } cases[] = {
        {"16", true, 16},
        {"-1", true, -1},
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"12abc", false, 0},
    };
    for (const auto &c : cases) {
        check_level(beeper, c.arg, c.accepted, c.level);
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

// Each test binary runs whole; here nothing may be skipped: generic netlink
// and the device path are real on the board.
void run_test_suite()
{
    const std::vector<std::string> binaries = read_lines("/board/tests");
    if (binaries.empty()) {
        fail("no test binaries listed in /board/tests");
    }
    for (const std::string &binary : binaries) {
        std::printf("board: running %s\n", binary.c_str());
        const run_result result = run({binary, "--gtest_color=no"}, true);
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

void run_demo(const virtual_beeper &beeper, const char *level)
{
    std::printf("%s\n", DEMO_BEGIN);
    std::printf("$ beeper-volume %s      (%s -> /dev/input/%s, a uinput device)\n", level,
                DEVICE_LINK, beeper.node_name.c_str());
    take_events(beeper);
    const run_result result = run({COMMAND, level}, false);
    const std::vector<input_event> events = take_events(beeper);
    std::printf("exit status %d\n\n", result.exit_status);
    std::printf("The virtual beeper's owner read %zu event%s from /dev/uinput%s\n", events.size(),
                events.size() == 1 ? "" : "s", events.empty() ? "" : ":");
    for (const input_event &event : events) {
        std::printf("  ");
        print_event(event);
        std::printf("\n  raw (%zu bytes, the kernel's timestamp first):", sizeof event);
        const auto *bytes = reinterpret_cast<const unsigned char *>(&event);
        for (size_t i = 0; i < sizeof event; ++i) {
            std::printf(" %02x", bytes[i]);
        }
        std::printf("\n");
    }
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
        fail_errno("mounting /proc, /sys and /dev");
    }
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", "/tmp", 1);
    setenv("TMPDIR", "/tmp", 1);
    mkdir("/dev/input", 0755);

    const bool demo = argc == 3 && std::strcmp(argv[1], "demo") == 0;
    const bool test = argc == 2 && std::strcmp(argv[1], "test") == 0;
    if (!demo && !test) {
        fail("usage: init test | init demo LEVEL");
    }
    std::printf("board: %s mode, long is %zu bits, input_event is %zu bytes\n",
                demo ? "demo" : "test", sizeof(long) * 8, sizeof(input_event));

    virtual_beeper beeper;
    if (failures == 0 && load_modules() && create_virtual_beeper(&beeper)) {
        if (demo) {
            run_demo(beeper, argv[2]);
        } else {
            check_volume_command(beeper);
            run_test_suite();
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
