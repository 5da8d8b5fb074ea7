// What the system tells through its files (see files.h).

#include "files.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

// Reads small files into the caller's buffer and tells whether descriptors and paths reach the
// same file, keeping no state between calls. The first-line reader cuts the whole-file reader's
// text in place. Identity rests on device and inode numbers, and a failed stat call counts as no
// match.
ssize_t read_small_file(int dir, const char *path, char *text, size_t size)
{
    text[0] = '\0';
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
    const int fd = openat(dir, path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    size_t got = 0;
    // A size of 16 reads at most 15 bytes; size must be at least 1, or size - 1 wraps.
    while (got < size - 1) {
        const ssize_t part = read(fd, text + got, size - 1 - got);
        if (part == -1 && errno == EINTR)
            continue;
        if (part <= 0) {
            // An error after some bytes keeps them; an empty file gives 0, not -1.
            if (part == -1 && got == 0) {
                close(fd);
                return -1;
            }
            break;
        }
        got += static_cast<size_t>(part);
    }
    text[got] = '\0';
    close(fd);
    return static_cast<ssize_t>(got);
}

bool read_first_line(int dir, const char *path, char *text, size_t size)
{
    const ssize_t got = read_small_file(dir, path, text, size);
    for (ssize_t i = 0; i < got; i++)
        if (text[i] == '\n')
            text[i] = '\0';
    // A leading newline also gives false.
    return got > 0 && text[0] != '\0';
}

bool same_open_file(int a, int b)
{
    struct stat first = {};
    struct stat second = {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino && first.st_rdev == second.st_rdev;
}

bool path_leads_to(const char *path, int fd)
{
    struct stat named = {};
    struct stat open_file = {};
    return stat(path, &named) == 0 && fstat(fd, &open_file) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino &&
           named.st_rdev == open_file.st_rdev;
}

bool name_is(const char *path, const struct stat &file)
{
    struct stat now = {};
    return lstat(path, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

bool is_pid_name(const char *name)
{
    // "12a" fails, 2 against 3; an empty name would pass as 0 == 0.
    return *name != '\0' && strspn(name, "0123456789") == strlen(name);
}

long long now_milliseconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit time_t cannot overflow.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
