// Who holds a port (see holders.h).

#include "holders.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include "hints/printable.h"
#include "system/files.h"

void program_name(long long pid, char *name, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%lld/comm", pid);
    name[0] = '\0';
    char comm[64];
    if (read_first_line(AT_FDCWD, path, comm, sizeof comm))
        printable(comm, name, size);
}

void say_held_by(const char *port, long long pid, const char *how)
{
    char name[64];
    program_name(pid, name, sizeof name);
    if (pid <= 0)
        fprintf(stderr, "mbpeek: %s is locked by another program %s\n", port, how);
    else if (name[0] != '\0')
        fprintf(stderr, "mbpeek: %s is locked by %s (pid %lld) %s\n", port, name, pid, how);
    else
        fprintf(stderr, "mbpeek: %s is locked by pid %lld %s\n", port, pid, how);
}

void say_held_by_lock_file(const char *port, const LockVerdict &verdict)
{
    char shown[kLockPathSize];
    printable(verdict.path, shown, sizeof shown);
    switch (verdict.kind) {
    case LockVerdict::kFree:
        break;
    case LockVerdict::kHeld: {
        char how[kLockPathSize + 8];
        snprintf(how, sizeof how, "in %s", shown);
        say_held_by(port, verdict.pid, how);
        break;
    }
    case LockVerdict::kNotALockFile:
        fprintf(stderr, "mbpeek: %s is not a lock file\n", shown);
        break;
    case LockVerdict::kKeepsComingBack:
        fprintf(stderr, "mbpeek: %s keeps coming back: another program is taking the port\n",
                shown);
        break;
    }
}

long flock_holder(int fd)
{
    struct stat file = {};
    FILE *locks = fopen("/proc/locks", "re");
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
        if (sscanf(line, "%*d: FLOCK %*s %*s %ld %x:%x:%llu", &pid, &lock_major, &lock_minor,
                   &inode) == 4 &&
            lock_major == major(file.st_dev) && lock_minor == minor(file.st_dev) &&
            inode == file.st_ino)
            holder = pid;
    }
    fclose(locks);
    return holder;
}

bool in_exclusive_use(int fd)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

void say_in_exclusive_use(const char *port)
{
    fprintf(stderr, "mbpeek: %s is in exclusive use by another program\n", port);
}
