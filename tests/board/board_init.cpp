// beeper-board-init: the first and only process of the emulated ARM board.
//
// It mounts what the board needs, loads the kernel modules it is given (the
// model beeper driver last), links /dev/input/beeper0 to the model's event
// node, and then runs the test binaries, shows the system once, runs a
// program of the user's or gives a shell. It ends with one marker line that
// the host reads from the console; QEMU's own exit status says nothing.
//
//   init test          the test binaries, then the verdict
//   init demo          beeper-volume once with the level in /board/command,
//                      with what the driver made of it
//   init run           the program of /board/command, then its exit status
//   init shell         busybox's shell on the console, until it ends
//   init reload [PARAMS]   (not as the board's init) the model's module
//                          unloaded and loaded again with PARAMS
//
// The host script lays out the initramfs: /board/modules lists the modules to
// load in order, /board/tests the test binaries, /board/command the program
// and its arguments (each ended by a zero byte), /board/kernel the kernel's
// flavour, /board/test-filter the GoogleTest filter of the tests to run (empty:
// all), /board/two-cpu-tests and /board/two-cpu-filter those that need a
// second CPU, run after the others with CPU 1 brought online (the others run
// with it offline); /usr/bin/beeper-volume is the installed command,
// /bin/busybox the shell's.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "genl/genl.h"
#include "model_access.h"
#include "toolkit/process.h"
#include "util/value_file.h"

namespace {

constexpr const char *VERDICT = "BEEPERKIT BOARD VERDICT:";
constexpr const char *DEMO_BEGIN = "--- board demo ---";
constexpr const char *DEMO_END = "--- board demo end ---";
constexpr const char *COMMAND = "/usr/bin/beeper-volume";
constexpr const char *RUN_BEGIN = "--- board run ---";
constexpr const char *RUN_END = "--- board run end: exit status";
constexpr const char *BUSYBOX = "/bin/busybox";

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

// Loads each module of /board/modules, in order (dependencies first); with
// `log_changes`, the model logs each change (its dev_dbg lines, enabled by
// dynamic debug).
bool load_modules(bool log_changes)
{
    // The model's parameters, as the host gives them (many_ops=1).
    std::string model_params = first_line("/board/model-params");
    if (log_changes) {
        model_params += model_params.empty() ? "dyndbg=+p" : " dyndbg=+p";
    }
    for (const std::string &path : read_lines("/board/modules")) {
        const bool model = path == MODEL_MODULE_PATH;
        const int error = load_module(path.c_str(), model ? model_params.c_str() : "");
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
        // "<4>", or "<12>" for a record that user space wrote, with its facility.
        const size_t close = line.find('>');
        if (line[0] == '<' && close != std::string::npos && close <= 4) {
            line.erase(0, close + 1);
        }
        lines.push_back(line);
        at += len + 1;
    }
    return lines;
}

// The kernel log's lines that tell of a kernel no longer whole.
std::vector<std::string> kernel_problems()
{
    const char *signs[] = {"Oops", "BUG:", "WARNING:", "Unable to handle", "Call trace"};
    std::vector<std::string> problems;
    for (const std::string &line : kernel_log()) {
        for (const char *sign : signs) {
            if (line.find(sign) != std::string::npos) {
                problems.push_back(line);
                break;
            }
        }
    }
    return problems;
}

// Whatever the tests did to the driver, the kernel must have stayed whole.
void check_kernel_log()
{
    for (const std::string &line : kernel_problems()) {
        fail("the kernel reported: " + line);
    }
}

// For a user's run or shell: the problems shown, nothing judged.
void show_kernel_problems()
{
    const std::vector<std::string> problems = kernel_problems();
    if (!problems.empty()) {
        std::printf("board: the kernel log shows problems:\n");
    }
    for (const std::string &line : problems) {
        std::printf("board: kernel: %s\n", line.c_str());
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

// The names that a GoogleTest summary lists as skipped.
std::vector<std::string> skipped_names(const std::string &output)
{
    std::vector<std::string> names;
    const std::string tag = "[  SKIPPED ] ";
    const size_t list = output.find("test, listed below:");
    const size_t lists = output.find("tests, listed below:");
    size_t at = std::min(list, lists);
    if (at == std::string::npos) {
        return names;
    }
    for (at = output.find('\n', at);
         at != std::string::npos && output.compare(at + 1, tag.size(), tag) == 0;
         at = output.find('\n', at + 1)) {
        const size_t begin = at + 1 + tag.size();
        names.push_back(output.substr(begin, output.find('\n', begin) - begin));
    }
    return names;
}

// Skips that the board admits: the cases that only 32-bit builds run, and
// the few that need what only the host has: iproute2's genl and ip (the
// board carries busybox alone) or netdev's page-pool group, which came
// after the boards' kernel. They run on the host.
bool skip_is_by_design(const std::string &name)
{
    static const char *const host_only[] = {
        "DumpKernel.TheControllersDumpListsTheFamiliesIproute2Lists",
        "EthtoolChannel.LinkInfoWithANestedHeaderBothWays",
        "GroupsKernel.RejoinRestoresEveryGroupByName",
    };
    for (const char *host_test : host_only) {
        if (name == host_test) {
            return true;
        }
    }
    return sizeof(long) == 8 && name == "Parse.ThirtyTwoBitRanges";
}

// Each test binary runs whole, or the tests that `filter` selects ("" for
// all); here nothing may be skipped but what a 64-bit build skips by design:
// generic netlink, the model driver and the device path are real on the board.
void run_test_binaries(const std::vector<std::string> &binaries, const std::string &filter)
{
    for (const std::string &binary : binaries) {
        std::printf("board: running %s%s%s\n", binary.c_str(), filter.empty() ? "" : " ",
                    filter.c_str());
        std::fflush(stdout);
        std::vector<std::string> argv = {binary, "--gtest_color=no"};
        if (!filter.empty()) {
            argv.push_back("--gtest_filter=" + filter);
        }
        const process_result result = run_process(argv);
        std::fputs(result.out.c_str(), stdout);
        std::fputs(result.err.c_str(), stdout);
        const int passed = summary_count(result.out, "[  PASSED  ]");
        const int skipped = summary_count(result.out, "[  SKIPPED ]");
        const int failed = summary_count(result.out, "[  FAILED  ]");
        int unexpected_skips = skipped;
        for (const std::string &name : skipped_names(result.out)) {
            unexpected_skips -= skip_is_by_design(name) ? 1 : 0;
        }
        const bool ok =
            result.exit_status == 0 && unexpected_skips == 0 && failed == 0 && passed > 0;
        std::printf("board: %s %s: exit status %d, %d passed, %d skipped (%d by design), %d "
                    "failed\n",
                    ok ? "ok  " : "FAIL", binary.c_str(), result.exit_status, passed, skipped,
                    skipped - unexpected_skips, failed);
        if (!ok) {
            ++failures;
        }
    }
}

// CPU 1 taken offline or brought back (CPU hotplug), and the count of CPUs
// online afterwards as programs see it.
bool set_second_cpu(bool online, long want_online)
{
    const char *value = online ? "1" : "0";
    if (write_file_value("/sys/devices/system/cpu/cpu1/online", value, 1) != 1) {
        fail(std::string("CPU 1 ") + (online ? "online" : "offline") + ": " + std::strerror(errno));
        return false;
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus != want_online) {
        fail("CPU 1 " + std::string(online ? "online" : "offline") + ": " + std::to_string(cpus) +
             " CPUs online, not " + std::to_string(want_online));
        return false;
    }
    std::printf("board: CPU 1 %s, %ld CPU%s online\n", online ? "online" : "offline", cpus,
                cpus == 1 ? "" : "s");
    return true;
}

// The test binaries of /board/tests; on a board of two CPUs whose boot names
// tests that need both, the others first with CPU 1 offline, as on a board of
// one, then those with both.
void run_test_suite()
{
    const std::vector<std::string> binaries = read_lines("/board/tests");
    if (binaries.empty()) {
        fail("no test binaries listed in /board/tests");
    }
    const std::vector<std::string> two_cpu_binaries = read_lines("/board/two-cpu-tests");
    if (!two_cpu_binaries.empty() && !set_second_cpu(false, 1)) {
        return;
    }
    run_test_binaries(binaries, first_line("/board/test-filter"));
    if (!two_cpu_binaries.empty() && set_second_cpu(true, 2)) {
        run_test_binaries(two_cpu_binaries, first_line("/board/two-cpu-filter"));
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

// The arguments of /board/command, each ended by a zero byte.
std::vector<std::string> board_command()
{
    std::vector<std::string> words;
    FILE *file = std::fopen("/board/command", "r");
    if (file == nullptr) {
        return words;
    }
    std::string word;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(char(c));
        }
    }
    std::fclose(file);
    return words;
}

// Runs `argv` on the console, its own output going there as it comes: its
// exit status, 128 and the signal's number when a signal ended it (as a
// shell says), 127 when it cannot start. With `session`, it leads a session
// whose controlling terminal is the console, so that ^C reaches it.
int run_on_console(const std::vector<std::string> &argv, bool session)
{
    std::vector<char *> words;
    for (const std::string &word : argv) {
        words.push_back(const_cast<char *>(word.c_str()));
    }
    words.push_back(nullptr);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        return 127;
    }
    if (child == 0) {
        if (session) {
            setsid();
            ioctl(STDIN_FILENO, TIOCSCTTY, 1);
        }
        execvp(words[0], words.data());
        std::fprintf(stderr, "board: cannot run %s: %s\n", words[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    // The board's init also reaps what the program leaves behind.
    for (pid_t done = 0; done != child;) {
        done = wait(&status);
        if (done < 0 && errno != EINTR) {
            return 127;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// busybox's applets as commands of their own, beside beeper-volume.
void install_busybox()
{
    if (access(BUSYBOX, X_OK) == 0) {
        mkdir("/sbin", 0755);
        mkdir("/usr/sbin", 0755);
        run_process({BUSYBOX, "--install", "-s"});
    }
}

void set_user_environment()
{
    setenv("HOME", "/root", 1);
    setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
    setenv("PS1", "board:\\w# ", 1);
    setenv("TERM", "vt100", 0);
    if (chdir("/root") != 0) {
        chdir("/");
    }
}

// The user's program, its output, then the exit status as the last line.
void run_user_program()
{
    const std::vector<std::string> command = board_command();
    set_user_environment();
    std::printf("%s\n", RUN_BEGIN);
    const int status = command.empty() ? 127 : run_on_console(command, false);
    if (command.empty()) {
        std::printf("board: no program in /board/command\n");
    }
    show_kernel_problems();
    std::printf("%s %d ---\n", RUN_END, status);
}

// An interactive shell on the console, and what to do with it.
void run_shell(const std::string &node)
{
    set_user_environment();
    if (access(BUSYBOX, X_OK) != 0) {
        fail("no shell on the board (/bin/busybox)");
        return;
    }
    utsname names{};
    uname(&names);
    std::printf("\nThe board: Debian's %s kernel (%s), long is %zu bits here.\n"
                "  %s -> /dev/input/%s (the model beeper, %s)\n"
                "  beeper-volume LEVEL, beeperkit-genl, and the rest of the build in /usr/bin\n"
                "  board-reload-model [many_ops=1]   the model's module again\n"
                "  dmesg   the kernel log; exit   powers the board off\n\n",
                names.release, names.machine, sizeof(long) * 8, BEEPER_DEVICE_LINK, node.c_str(),
                BEEPER_MODEL_MODULE);
    run_on_console({BUSYBOX, "sh", "-l"}, true);
    show_kernel_problems();
}

// `init reload [PARAMS]` from the board's shell: the model unloaded (its
// users gone first), loaded again with PARAMS, and the device link renewed.
int reload_model(const char *params)
{
    const int unloaded = unload_module(BEEPER_MODEL_MODULE);
    if (unloaded != 0 && unloaded != ENOENT) {
        std::fprintf(stderr, "board-reload-model: unloading %s: %s\n", BEEPER_MODEL_MODULE,
                     std::strerror(unloaded));
        return 1;
    }
    const int loaded = load_module(MODEL_MODULE_PATH, params);
    if (loaded != 0) {
        std::fprintf(stderr, "board-reload-model: loading %s: %s\n", MODEL_MODULE_PATH,
                     std::strerror(loaded));
        return 1;
    }
    const std::string node = link_model_beeper();
    if (node.empty()) {
        std::fprintf(stderr, "board-reload-model: the model beeper has no event node\n");
        return 1;
    }
    std::printf("board-reload-model: %s loaded%s%s, %s -> /dev/input/%s\n", BEEPER_MODEL_MODULE,
                params[0] != '\0' ? " with " : "", params, BEEPER_DEVICE_LINK, node.c_str());
    return 0;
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
    if (getpid() != 1) {
        if (argc >= 2 && std::strcmp(argv[1], "reload") == 0) {
            std::string params;
            for (int i = 2; i < argc; ++i) {
                params += std::string(i > 2 ? " " : "") + argv[i];
            }
            return reload_model(params.c_str());
        }
        std::fprintf(stderr, "usage: %s reload [PARAMS] (on the board, as it runs)\n", argv[0]);
        return 2;
    }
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

    const std::string mode = argc >= 2 ? argv[1] : "";
    const bool demo = argc == 2 && mode == "demo";
    const bool test = argc == 2 && mode == "test";
    const bool run = argc == 2 && mode == "run";
    const bool shell = argc == 2 && mode == "shell";
    if (!demo && !test && !run && !shell) {
        fail("usage: init test | init demo | init run | init shell");
    }
    std::printf("board: %s mode, long is %zu bits\n", mode.c_str(), sizeof(long) * 8);
    if (run || shell) {
        install_busybox();
    }

    if (failures == 0 && load_modules(demo)) {
        const std::string node = link_model_beeper();
        if (node.empty()) {
            fail("the model beeper has no event node (are evdev and beeper_model loaded?)");
        } else if (demo) {
            // The level as it was given, from a file: the kernel's command
            // line would split it at spaces and drop its quotes.
            const std::vector<std::string> level = board_command();
            if (level.size() != 1) {
                fail("the demo needs its level in /board/command");
            } else {
                run_demo(node, level[0].c_str());
            }
        } else if (run) {
            run_user_program();
        } else if (shell) {
            run_shell(node);
        } else {
            std::printf("board: %s -> /dev/input/%s, \"%s\"\n", BEEPER_DEVICE_LINK, node.c_str(),
                        BEEPER_MODEL_DEVICE_NAME);
            run_test_suite();
            check_kernel_log();
        }
    }
    if (run && failures > 0) {
        // The host takes the board's failure for the program's status.
        std::printf("%s 1 ---\n", RUN_END);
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
