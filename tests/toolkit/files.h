// Scratch files for the tests: one directory of their own, made at the start
// and removed whole at the end (without a shell: the suite also runs on the
// emulated board, which has none).
#ifndef BEEPERKIT_TESTS_TOOLKIT_FILES_H
#define BEEPERKIT_TESTS_TOOLKIT_FILES_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

// Everything in the file open as `fd`, from its start, whatever its offset.
inline std::string descriptor_text(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) {
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

class scratch_dir {
public:
    scratch_dir()
    {
        char pattern[] = "/tmp/beeperkit-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~scratch_dir() { remove(); }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    // False when no directory could be made (the path is then empty).
    bool made() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

    // The path of `name` in the directory, made to hold `content` (a file
    // created or emptied first); "" when it could not be written whole.
    std::string file(const std::string &name, const std::string &content = "") const
    {
        const std::string path = path_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return "";
        }
        const bool whole =
            write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        return close(fd) == 0 && whole ? path : "";
    }

    // `name` in the directory opened for reading and writing, made empty
    // first; its owner closes it. nullptr with errno when it cannot be had.
    FILE *stream(const std::string &name) const
    {
        return std::fopen((path_ + "/" + name).c_str(), "w+");
    }

    // Removes the directory and all in it, at once rather than at the end;
    // what the removal failed with.
    std::error_code remove()
    {
        std::error_code error;
        if (made()) {
            std::filesystem::remove_all(path_, error);
            path_.clear();
        }
        return error;
    }

private:
    std::string path_;
};

#endif
