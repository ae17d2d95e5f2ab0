// beeper-sim: runs a command with a simulated beeper at /dev/input/beeper0,
// inside a private mount namespace, so that nothing under the machine's real
// /dev is created or changed. Also decodes what a simulated beeper received.
//
//   beeper-sim --device file:PATH|missing|full [--empty-argv|--empty-name]
//              [--no-dev-null] [--open-files N] -- COMMAND [ARG...]
//   beeper-sim --decode PATH
//
// file:PATH binds an existing regular file at the device path; missing leaves
// nothing there; full binds the real /dev/full (opens, every write fails with
// ENOSPC). --empty-argv starts the command with no arguments at all, and
// --empty-name with "" as its program name. --no-dev-null gives it a /dev
// without /dev/null (as a bare chroot or initramfs may have), and
// --open-files N a limit of N open descriptors. The exit status is the command's;
// 125 when the sandbox could not be made, 127 when the command could not be run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sched.h>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int SETUP_FAILED = 125;
constexpr int EXEC_FAILED = 127;
constexpr const char *DEVICE_PATH = "/dev/input/beeper0";

int usage()
{
    std::fprintf(stderr, "usage: beeper-sim --device file:PATH|missing|full "
                         "[--empty-argv|--empty-name] [--no-dev-null] [--open-files N] -- "
                         "COMMAND [ARG...]\n"
                         "       beeper-sim --decode PATH\n");
    return 2;
}

int setup_failed(const char *what)
{
    std::fprintf(stderr, "beeper-sim: %s: %s\n", what, std::strerror(errno));
    return SETUP_FAILED;
}

bool write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const ssize_t len = static_cast<ssize_t>(std::strlen(text));
    const bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

// As root a mount namespace is enough; an ordinary user first needs a user
// namespace in which it is root.
bool enter_private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) == 0) {
        return true;
    }
    if (errno != EPERM) {
        return false;
    }
    const unsigned uid = getuid();
    const unsigned gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1\n", uid);
    if (!write_text("/proc/self/uid_map", map) || !write_text("/proc/self/setgroups", "deny")) {
        return false;
    }
    std::snprintf(map, sizeof map, "0 %u 1\n", gid);
    return write_text("/proc/self/gid_map", map);
}

// Binds the file open as `fd` onto a new, empty placeholder at `path`.
bool bind_at(int fd, const char *path)
{
    const int placeholder = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (placeholder < 0) {
        return false;
    }
    close(placeholder);
    char source[64];
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    return mount(source, path, nullptr, MS_BIND, nullptr) == 0;
}

// The file to put at the device path, opened inside the namespace (a bind
// takes its source from the caller's own mounts) and before /dev is covered.
bool open_device_source(const char *device, int *fd)
{
    *fd = -1;
    if (std::strncmp(device, "file:", 5) == 0) {
        *fd = open(device + 5, O_PATH);
    } else if (std::strcmp(device, "full") == 0) {
        *fd = open("/dev/full", O_PATH);
    } else {
        return true;
    }
    return *fd >= 0;
}

bool is_known_device(const char *device)
{
    return std::strncmp(device, "file:", 5) == 0 || std::strcmp(device, "full") == 0 ||
           std::strcmp(device, "missing") == 0;
}

struct sandbox {
    const char *device = nullptr;
    bool empty_argv = false;
    bool empty_name = false;
    bool no_dev_null = false;
    long open_files = -1; // -1: the caller's limit
};

int run_sandboxed(const sandbox &box, char **command)
{
    const char *device = box.device;
    if (!is_known_device(device)) {
        return usage();
    }
    if (!enter_private_mount_namespace()) {
        std::fprintf(stderr,
                     "beeper-sim: cannot make a private mount namespace (%s): run as root, or "
                     "allow unprivileged user namespaces\n",
                     std::strerror(errno));
        return SETUP_FAILED;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return setup_failed("making mounts private");
    }
    int device_fd = -1;
    if (!open_device_source(device, &device_fd)) {
        return setup_failed(device);
    }
    // Cover only /dev/input where the machine has one; otherwise a fresh /dev.
    struct stat st;
    const bool has_input_dir =
        !box.no_dev_null && stat("/dev/input", &st) == 0 && S_ISDIR(st.st_mode);
    const char *cover = has_input_dir ? "/dev/input" : "/dev";
    const int null_fd = has_input_dir || box.no_dev_null ? -1 : open("/dev/null", O_PATH);
    if (mount("beeper-sim", cover, "tmpfs", 0, "mode=0755") != 0) {
        return setup_failed(cover);
    }
    if (!has_input_dir && mkdir("/dev/input", 0755) != 0) {
        return setup_failed("/dev/input");
    }
    // A fresh /dev keeps the machine's /dev/null, as every system has one.
    if (null_fd >= 0 && !bind_at(null_fd, "/dev/null")) {
        return setup_failed("/dev/null");
    }
    if (device_fd >= 0) {
        if (!bind_at(device_fd, DEVICE_PATH)) {
            return setup_failed(DEVICE_PATH);
        }
        close(device_fd);
    }
    if (null_fd >= 0) {
        close(null_fd);
    }

    if (box.open_files >= 0) {
        const rlimit limit{static_cast<rlim_t>(box.open_files),
                           static_cast<rlim_t>(box.open_files)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return setup_failed("the limit of open files");
        }
    }

    char *no_args[] = {nullptr};
    const char *program = command[0];
    char no_name[] = "";
    if (box.empty_name) {
        command[0] = no_name;
    }
    execvp(program, box.empty_argv ? no_args : command);
    std::fprintf(stderr, "beeper-sim: %s: %s\n", program, std::strerror(errno));
    return EXEC_FAILED;
}

int decode(const char *path)
{
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "beeper-sim: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    unsigned char bytes[64 * sizeof(input_event)];
    const size_t size = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);

    const size_t count = size / sizeof(input_event);
    std::printf("received %zu event%s%s", count, count == 1 ? "" : "s", count == 1 ? ":" : "");
    for (size_t i = 0; i < count; ++i) {
        input_event event;
        std::memcpy(&event, bytes + i * sizeof event, sizeof event);
        std::printf("%s type 0x%02x%s code %u value %d\n", count == 1 ? "" : "\n ", event.type,
                    event.type == EV_SND ? " (EV_SND)" : "", event.code, event.value);
    }
    if (count == 0) {
        std::printf("\n");
    }
    if (size % sizeof(input_event) != 0) {
        std::printf("and %zu stray bytes, not a whole event\n", size % sizeof(input_event));
    }
    std::printf("raw (%zu bytes, %zu per event on this platform):", size, sizeof(input_event));
    for (size_t i = 0; i < size; ++i) {
        std::printf(" %02x", bytes[i]);
    }
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) {
        return decode(argv[2]);
    }
    sandbox box;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
            box.device = argv[++i];
        } else if (std::strcmp(argv[i], "--empty-argv") == 0) {
            box.empty_argv = true;
        } else if (std::strcmp(argv[i], "--empty-name") == 0) {
            box.empty_name = true;
        } else if (std::strcmp(argv[i], "--no-dev-null") == 0) {
            box.no_dev_null = true;
        } else if (std::strcmp(argv[i], "--open-files") == 0 && i + 1 < argc) {
            char *end = nullptr;
            box.open_files = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || box.open_files < 0) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (box.device == nullptr || i + 1 >= argc) {
        return usage();
    }
    return run_sandboxed(box, argv + i + 1);
}
