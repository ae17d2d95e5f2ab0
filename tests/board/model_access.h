// The board's programs and the model beeper driver: loading and unloading
// kernel modules, finding the model's input device in sysfs, and linking
// /dev/input/beeper0 to its event node.
#ifndef BEEPERKIT_TESTS_BOARD_MODEL_ACCESS_H
#define BEEPERKIT_TESTS_BOARD_MODEL_ACCESS_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "driver/beeper_model.h"
#include "genl/genl.h"

// Where the board's init and tests find the model's module.
constexpr const char *MODEL_MODULE_PATH = "/board/beeper_model.ko";
constexpr const char *BEEPER_DEVICE_LINK = "/dev/input/beeper0";

// Loads the module at `path` with `params` ("" for none): 0, or the errno of
// the open or of finit_module.
inline int load_module(const char *path, const char *params)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const long loaded = syscall(SYS_finit_module, fd, params, 0);
    const int error = loaded == 0 ? 0 : errno;
    close(fd);
    return error;
}

// Unloads the module `name` without waiting for its users: 0 or the errno.
inline int unload_module(const char *name)
{
    return syscall(SYS_delete_module, name, O_NONBLOCK) == 0 ? 0 : errno;
}

// The first line of a small file, without its newline; "" when unreadable.
inline std::string first_line(const std::string &path)
{
    char text[256] = {};
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return "";
    }
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    text[std::strcspn(text, "\n")] = '\0';
    return got ? text : "";
}

// The first entry of `dir` whose name starts with `prefix`; "" when none.
inline std::string entry_with_prefix(const std::string &dir, const char *prefix)
{
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) {
        return "";
    }
    std::string found;
    while (const dirent *entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(entries);
    return found;
}

// The sysfs directory of the model's input device ("/sys/class/input/inputN"),
// or "" when the model is not loaded.
inline std::string model_input_dir()
{
    const std::string classes = "/sys/class/input";
    DIR *entries = opendir(classes.c_str());
    if (entries == nullptr) {
        return "";
    }
    std::string found;
    while (const dirent *entry = readdir(entries)) {
        const std::string dir = classes + "/" + entry->d_name;
        if (std::strncmp(entry->d_name, "input", 5) == 0 &&
            first_line(dir + "/name") == BEEPER_MODEL_DEVICE_NAME) {
            found = dir;
            break;
        }
    }
    closedir(entries);
    return found;
}

// Points /dev/input/beeper0 at the model's event node, once devtmpfs shows
// it: the node's name ("eventN"), or "" when the model has none.
inline std::string link_model_beeper()
{
    const std::string dir = model_input_dir();
    const std::string node = dir.empty() ? "" : entry_with_prefix(dir, "event");
    if (node.empty()) {
        return "";
    }
    const std::string path = "/dev/input/" + node;
    struct stat st;
    for (int tries = 0; stat(path.c_str(), &st) != 0 && tries < 100; ++tries) {
        usleep(20 * 1000);
    }
    mkdir("/dev/input", 0755);
    unlink(BEEPER_DEVICE_LINK);
    return symlink(node.c_str(), BEEPER_DEVICE_LINK) == 0 ? node : "";
}

// One BEEPER_CMD_VOLUME message, its four attributes decoded.
struct volume_message {
    int32_t level = 0;
    uint32_t source = 0;
    uint32_t sequence = 0;
    // The origin nest: its kind (UINT32_MAX when missing) and detail.
    uint32_t kind = UINT32_MAX;
    std::string detail;
};

// The origin nest's payload as genl_receive copies it (no length comes
// with it: the rest of the buffer stays zero), read by the test itself:
// the kind, then the detail, each only when its attribute is whole.
inline void decode_origin(const uint8_t *nest, size_t room, volume_message *message)
{
    for (size_t at = 0; at + 4 <= room;) {
        uint16_t len, type;
        std::memcpy(&len, nest + at, sizeof len);
        std::memcpy(&type, nest + at + 2, sizeof type);
        if (len < 4 || at + len > room) {
            return;
        }
        if (type == BEEPER_ORIGIN_KIND && len == 8) {
            std::memcpy(&message->kind, nest + at + 4, sizeof message->kind);
        } else if (type == BEEPER_ORIGIN_DETAIL && std::memchr(nest + at + 4, 0, len - 4u)) {
            message->detail = reinterpret_cast<const char *>(nest + at + 4);
        }
        at += (len + 3u) & ~3u;
    }
}

// genl_receive for the model's message: its result, and *message filled
// when it is 1.
inline int receive_volume(int channel, int32_t family_id, int32_t timeout_us,
                          volume_message *message)
{
    uint8_t level[4], source[4], sequence[4];
    uint8_t origin[252] = {};
    const int got = genl_receive(channel, family_id, BEEPER_CMD_VOLUME, timeout_us, 4, level,
                                 source, sequence, origin);
    if (got == 1) {
        std::memcpy(&message->level, level, sizeof level);
        std::memcpy(&message->source, source, sizeof source);
        std::memcpy(&message->sequence, sequence, sizeof sequence);
        message->kind = UINT32_MAX;
        message->detail.clear();
        decode_origin(origin, sizeof origin, message);
    }
    return got;
}

// The command name that the kernel keeps for this process (what the model
// gives as the detail of a change that it writes), "" when unreadable.
inline std::string own_command_name()
{
    return first_line("/proc/self/comm");
}

#endif
