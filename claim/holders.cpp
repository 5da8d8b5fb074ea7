// Who holds a port (see holders.h).

#include "holders.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include "hints/port_survey.h"
#include "hints/voice.h"
#include "system/files.h"

// Turns what the claim found about a busy port into one line on standard error, naming the process
// where it can. A lock file's verdict brings its pid along; for flock the pid is searched for by
// device and inode, and is named only if that process still has the port open. Both then share one
// helper, which looks up the name and picks the wording. Exclusive mode names nobody, as the
// system tells only that it is set. Nothing is kept between calls.
void program_name(long long pid, char *name, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%lld/comm", pid);
    if (!read_first_line(AT_FDCWD, path, name, size))
        name[0] = '\0';
}

namespace {

constexpr char kQuitIt[] = ": quit it, then run again";

// "PORT is locked by minicom (pid 977) HOW: quit it, then run again", or
// "... by pid 977 ..." where the name is not known.
void say_held_by(const char *port, long long pid, const char *how)
{
    char name[64];
    program_name(pid, name, sizeof name);
    if (name[0] != '\0')
        tell("%s is locked by %s (pid %lld) %s%s", port, name, pid, how, kQuitIt);
    else
        tell("%s is locked by pid %lld %s%s", port, pid, how, kQuitIt);
}

// The pid that took an flock(2) lock on the open file fd, where the system
// lists its locks (Linux's /proc/locks); 0 when it cannot be told.
long flock_holder(int fd)
{
    struct stat file = {};
    FILE *locks = fopen("/proc/locks", "re");
    // A failure of either call gives 0, which the caller words as "another program"; the list may
    // be open by then and has to be closed.
    if (locks == nullptr || fstat(fd, &file) == -1) {
        if (locks != nullptr)
            fclose(locks);
        return 0;
    }
    long holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        long pid = 0;
        unsigned int lock_major = 0;
        unsigned int lock_minor = 0;
        unsigned long long inode = 0;
        // The device is printed in hexadecimal and the inode in decimal: "3: FLOCK ADVISORY WRITE
        // 977 00:05:123 0 EOF" gives pid 977, major 0, minor 5, inode 123. The starred fields are
        // not counted, hence 4. A process still waiting for the lock is listed with "->" before
        // FLOCK, so it does not match.
        if (sscanf(line, "%*d: FLOCK %*s %*s %ld %x:%x:%llu", &pid, &lock_major, &lock_minor,
                   &inode) == 4 &&
            lock_major == major(file.st_dev) && lock_minor == minor(file.st_dev) &&
            inode == file.st_ino)
            holder = pid;
    }
    fclose(locks);
    return holder;
}

} // namespace

void say_held_by_lock_file(const char *port, const LockVerdict &verdict)
{
    switch (verdict.kind) {
    case LockVerdict::kFree:
        break;
    case LockVerdict::kHeld:
        // A lock file that could not be read, or holds no pid, is judged held without one, and
        // there is no process to tell the user to quit.
        if (verdict.pid > 0) {
            char how[kLockPathSize + 8];
            snprintf(how, sizeof how, "in %s", verdict.path);
            say_held_by(port, verdict.pid, how);
        } else {
            tell("%s is locked by another program in %s: if no program uses the port, remove "
                 "that file",
                 port, verdict.path);
        }
        break;
    case LockVerdict::kNotALockFile:
        tell("%s is not a lock file", verdict.path);
        break;
    case LockVerdict::kKeepsComingBack:
        tell("%s keeps coming back: another program is taking the port", verdict.path);
        break;
    }
}

void say_held_by_flock(const char *port, const char *device, int fd)
{
    const long holder = flock_holder(fd);
    if (holder > 0 && has_port_open(holder, device))
        say_held_by(port, holder, "with flock");
    else
        tell("%s is locked by another program with flock", port);
}

bool in_exclusive_use(int fd)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    // A failed ioctl counts as not exclusive, so it refuses no run.
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

void say_in_exclusive_use(const char *port)
{
    tell("%s is in exclusive mode: another program that has it open set it, or one that has ended "
         "left it while another kept the port open",
         port);
}
