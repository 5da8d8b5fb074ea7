// Loaded into the command under test (LD_PRELOAD): hands it another file
// than the one it names when it opens a given path for the Nth time, as a
// link moved between two looks at a name would, every time.
//   MBPEEK_TEST_OPEN_PATH     the path whose opens are counted
//   MBPEEK_TEST_OPEN_INSTEAD  what its Nth open opens instead
//   MBPEEK_TEST_OPEN_AT       N, from 1
// With N above 2, the first write to what open N - 1 gave fails with
// EPIPE, as on a line that has gone away: libmodbus's link recovery then
// opens the path again, and that open is the Nth.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using OpenFunction = int (*)(const char *, int, ...);
using WriteFunction = ssize_t (*)(int, const void *, size_t);

int opens_counted = 0;
int descriptor_to_fail = -1;

// The path the caller should get for its open of path, counting it.
const char *counted(const char *path, int *fd_to_watch)
{
    const char *watched = getenv("MBPEEK_TEST_OPEN_PATH");
    const char *instead = getenv("MBPEEK_TEST_OPEN_INSTEAD");
    const char *at = getenv("MBPEEK_TEST_OPEN_AT");
    *fd_to_watch = 0;
    if (watched == nullptr || instead == nullptr || at == nullptr || strcmp(path, watched) != 0)
        return path;
    const int nth = atoi(at);
    opens_counted++;
    if (opens_counted == nth - 1 && nth > 2)
        *fd_to_watch = 1;
    return opens_counted == nth ? instead : path;
}

int open_counted(const char *name, const char *path, int flags, mode_t mode)
{
    static OpenFunction real[2] = {};
    const bool large = strcmp(name, "open64") == 0;
    OpenFunction &next = real[large ? 1 : 0];
    if (next == nullptr)
        next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
    int watch = 0;
    const int fd = next(counted(path, &watch), flags, mode);
    if (watch != 0)
        descriptor_to_fail = fd;
    return fd;
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_counted("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_counted("open64", path, flags, mode);
}

// What a fortified build calls where the flags are not known at compile time.
int __open_2(const char *path, int flags) { return open_counted("open", path, flags, 0); }

int __open64_2(const char *path, int flags) { return open_counted("open64", path, flags, 0); }

ssize_t write(int fd, const void *data, size_t size)
{
    static WriteFunction next = nullptr;
    if (next == nullptr)
        next = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    if (fd != -1 && fd == descriptor_to_fail) {
        descriptor_to_fail = -1;
        errno = EPIPE;
        return -1;
    }
    return next(fd, data, size);
}
}
