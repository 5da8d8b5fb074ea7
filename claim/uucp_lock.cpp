// UUCP lock files (see uucp_lock.h).

#include "uucp_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "hints/voice.h"
#include "system/files.h"

namespace {

// /var/lock is the usual folder; on most systems today it leads to
// /run/lock, elsewhere the two are apart and either may be used. A run
// looks in both and writes its own in the first.
const char *const kLockFolders[] = {"/var/lock", "/run/lock"};

// The path of the lock file name in folder.
void lock_path(char (&path)[kLockPathSize], const char *folder, const char *name)
{
    snprintf(path, sizeof path, "%s/LCK..%s", folder, name);
}

// The highest pid the system gives, where it tells (Linux's
// /proc/sys/kernel/pid_max); else the highest a pid_t holds.
long long highest_pid()
{
    static long long highest = 0;
    if (highest != 0)
        return highest;
    highest = INT_MAX;
    char text[24];
    if (read_small_file(AT_FDCWD, "/proc/sys/kernel/pid_max", text, sizeof text) > 0 &&
        strtoll(text, nullptr, 10) > 0)
        highest = std::min(highest, strtoll(text, nullptr, 10));
    return highest;
}

// Whether pid is a process other than this one that exists, whether or
// not this run may signal it. (A stale lock's pid may since have been
// given to this run.)
bool another_process_runs(long long pid)
{
    return pid > 0 && pid <= highest_pid() && pid != getpid() &&
           (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// What stands at a lock file's name, and what it says. A file read stays
// open until this is destroyed: while it is, its inode number cannot pass
// to another file, so a name that still leads to that device and inode is
// still the file that was read.
struct LockFileRead {
    enum State : uint8_t {
        kAbsent,       // nothing, or a name too long to be a file's
        kUnsearchable, // a lock folder this run may not search: it cannot tell
        kNotALockFile, // a symbolic link, FIFO, socket, directory or device
        kUnreadable,   // a file this run may not read
        kNoPid,        // a file in which no pid can be read
        kPid,          // a file that holds pid
    } state = kAbsent;
    long long pid = 0;
    struct stat file = {}; // what was read, for a file
    int fd = -1;           // the file read, open

    LockFileRead() = default;
    ~LockFileRead()
    {
        if (fd != -1)
            close(fd);
    }
    LockFileRead(const LockFileRead &) = delete;
    LockFileRead &operator=(const LockFileRead &) = delete;
};

// Reads the lock file at path without following a link, blocking or taking
// a terminal, and only if it is a regular file: anything else is not even
// opened, as opening a FIFO would wake whoever waits to write to it, and
// tell them when a run looks.
void read_lock_file(const char *path, LockFileRead *read_into)
{
    LockFileRead &lock = *read_into;
    struct stat named = {};
    if (lstat(path, &named) == -1) {
        if (errno == ENOENT || errno == ENAMETOOLONG)
            lock.state = LockFileRead::kAbsent;
        else if (errno == EACCES)
            lock.state = LockFileRead::kUnsearchable;
        else
            lock.state = LockFileRead::kUnreadable;
        return;
    }
    if (!S_ISREG(named.st_mode)) {
        lock.state = LockFileRead::kNotALockFile;
        return;
    }
    lock.fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (lock.fd == -1) {
        // What stood there a moment ago may have been replaced since.
        if (errno == ENOENT)
            lock.state = LockFileRead::kAbsent;
        else if (errno == ELOOP || errno == ENXIO)
            lock.state = LockFileRead::kNotALockFile; // a link, a socket
        else
            lock.state = LockFileRead::kUnreadable;
        return;
    }
    if (fstat(lock.fd, &lock.file) == -1) {
        lock.state = LockFileRead::kUnreadable;
    } else if (!S_ISREG(lock.file.st_mode)) {
        lock.state = LockFileRead::kNotALockFile;
    } else {
        // Every form a program writes is shorter than this: a file that
        // fills it is of none.
        char content[32] = {};
        const ssize_t size = read(lock.fd, content, sizeof content - 1);
        if (size == -1)
            lock.state = LockFileRead::kUnreadable;
        else if (size < static_cast<ssize_t>(sizeof content - 1) &&
                 pid_written(content, static_cast<size_t>(size), highest_pid(), &lock.pid))
            lock.state = LockFileRead::kPid;
        else
            lock.state = LockFileRead::kNoPid;
    }
}

// What a lock file says of the port.
enum class Finding : uint8_t {
    kNothing,       // no lock file, or none this run can see
    kStale,         // a lock whose process has ended: it holds nothing
    kUnsearchable,  // the lock folder may not be searched
    kStandsInTheWay // the verdict's
};

struct Judgement {
    Finding finding = Finding::kNothing;
    LockVerdict verdict; // kFree but where the finding stands in the way
};

// What the lock file at path, read as lock, says of the port.
Judgement judge(const char *path, const LockFileRead &lock)
{
    Judgement judged;
    LockVerdict &verdict = judged.verdict;
    switch (lock.state) {
    case LockFileRead::kAbsent:
        return judged;
    case LockFileRead::kUnsearchable:
        judged.finding = Finding::kUnsearchable;
        return judged;
    case LockFileRead::kPid:
        if (!another_process_runs(lock.pid)) {
            judged.finding = Finding::kStale;
            return judged;
        }
        verdict.kind = LockVerdict::kHeld;
        verdict.pid = lock.pid;
        break;
    case LockFileRead::kNotALockFile:
        verdict.kind = LockVerdict::kNotALockFile;
        break;
    case LockFileRead::kUnreadable:
    case LockFileRead::kNoPid:
        verdict.kind = LockVerdict::kHeld;
        break;
    }
    judged.finding = Finding::kStandsInTheWay;
    snprintf(verdict.path, sizeof verdict.path, "%s", path);
    return judged;
}

// Writes all of data, a part at a time where the system takes only a part
// (a file-size limit first takes what fits); false, with errno, when it
// takes no more.
bool write_whole(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Takes signal_number, held and pending, so that it is never delivered.
void consume_pending(int signal_number)
{
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, signal_number) == 1) {
        sigset_t just_this;
        sigemptyset(&just_this);
        sigaddset(&just_this, signal_number);
        const struct timespec no_wait = {};
        sigtimedwait(&just_this, nullptr, &no_wait);
    }
}

void say_going_on_without(const char *path, const char *reason)
{
    tell("going on without a lock file: %s: %s", path, reason);
}

// Removes the stale lock file at path, read as lock, unless another
// program has put a file of its own there since; says what it did. False,
// having said why, when it cannot.
bool remove_stale_lock_file(const char *path, const LockFileRead &lock)
{
    if (!name_is(path, lock.file))
        return true;
    if (unlink(path) == 0) {
        tell("removed stale lock file %s (pid %lld: no such process)", path, lock.pid);
        return true;
    }
    if (errno == ENOENT)
        return true;
    tell("cannot remove stale lock file %s: %s", path, strerror(errno));
    return false;
}

// The lock files this run holds, all links to one file it wrote and keeps
// open, own_file: while it is open its inode cannot be freed and given to
// another file, so a name that leads to that device and inode is still
// this run's file, holding its pid. Read by the signal handler.
struct OwnLockFile {
    char path[kLockPathSize];
    volatile sig_atomic_t held;
};
OwnLockFile own_lock_files[2];
volatile sig_atomic_t own_file = -1;
struct stat own_file_status;

// Links the draft, this run's lock file own_file, to the lock file's name
// at path, as own_lock_files[slot]. The link either succeeds whole or
// finds a lock there: a stale one is removed and the link tried again;
// one that is back at once means another program is after the port.
LockVerdict link_own_lock_file(const char *draft, const char *path, int slot)
{
    bool removed_stale = false;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (link(draft, path) == 0) {
            // The name is the run's only while it is still the file the
            // run wrote: another program may have put its own there since.
            if (name_is(path, own_file_status)) {
                snprintf(own_lock_files[slot].path, sizeof own_lock_files[slot].path, "%s", path);
                own_lock_files[slot].held = 1;
                return {};
            }
            LockFileRead replaced;
            read_lock_file(path, &replaced);
            const Judgement judged = judge(path, replaced);
            if (judged.finding != Finding::kStandsInTheWay)
                say_going_on_without(path, "replaced by another file as it was made");
            return judged.verdict;
        }
        if (errno != EEXIST) {
            say_going_on_without(path, strerror(errno));
            return {};
        }
        LockFileRead lock;
        read_lock_file(path, &lock);
        const Judgement judged = judge(path, lock);
        if (judged.finding == Finding::kStandsInTheWay)
            return judged.verdict;
        if (judged.finding != Finding::kStale)
            continue;
        if (removed_stale)
            break;
        if (!remove_stale_lock_file(path, lock))
            return {};
        removed_stale = true;
    }
    LockVerdict verdict;
    verdict.kind = LockVerdict::kKeepsComingBack;
    snprintf(verdict.path, sizeof verdict.path, "%s", path);
    return verdict;
}

} // namespace

void LockNames::add(const char *candidate, bool slashes_as_underscores)
{
    if (count == static_cast<int>(std::size(name)) || *candidate == '\0' ||
        strlen(candidate) >= sizeof name[0])
        return;
    char *slot = name[count];
    strcpy(slot, candidate);
    if (slashes_as_underscores)
        std::replace(slot, slot + strlen(slot), '/', '_');
    for (int i = 0; i < count; i++)
        if (strcmp(name[i], slot) == 0)
            return;
    count++;
}

void LockNames::add_names_of(const char *path)
{
    if (strncmp(path, "/dev/", 5) == 0)
        add(path + 5, true);
    const char *last = strrchr(path, '/');
    add(last != nullptr ? last + 1 : path, false);
}

bool pid_written(const char *content, size_t size, long long highest_pid, long long *pid)
{
    size_t i = 0;
    while (i < size && content[i] == ' ')
        i++;
    const size_t number = i;
    if (i < size && content[i] == '-')
        i++;
    const size_t digits = i;
    while (i < size && content[i] >= '0' && content[i] <= '9')
        i++;
    const size_t end = i;
    while (i < size && content[i] == ' ')
        i++;
    if (i < size && content[i] == '\n')
        i++;
    if (end > digits && i == size) {
        char text[32] = {};
        memcpy(text, content + number, std::min(end - number, sizeof text - 1));
        *pid = strtoll(text, nullptr, 10);
        return true;
    }
    long long binary = 0;
    if (size == sizeof(int32_t)) {
        int32_t native_int = 0;
        memcpy(&native_int, content, sizeof native_int);
        binary = native_int;
    } else if (size == sizeof(int64_t)) {
        int64_t native_long = 0;
        memcpy(&native_long, content, sizeof native_long);
        binary = native_long;
    }
    if (binary <= 0 || binary > highest_pid)
        return false;
    *pid = binary;
    return true;
}

LockVerdict look_for_lock_files(const LockNames &names)
{
    LockVerdict free;
    struct stat folders[std::size(kLockFolders)] = {};
    for (size_t f = 0; f < std::size(kLockFolders); f++) {
        // The same folder reached twice is looked at once.
        if (stat(kLockFolders[f], &folders[f]) == -1 ||
            (f > 0 && folders[f].st_dev == folders[0].st_dev &&
             folders[f].st_ino == folders[0].st_ino))
            continue;
        for (int n = 0; n < names.count; n++) {
            char path[kLockPathSize];
            lock_path(path, kLockFolders[f], names.name[n]);
            LockFileRead lock;
            read_lock_file(path, &lock);
            const Judgement judged = judge(path, lock);
            if (judged.finding == Finding::kStandsInTheWay)
                return judged.verdict;
            // Only a stale lock file this user wrote vouches for what this
            // user's program left: the lock folder is everyone's to write.
            free.stale_seen = free.stale_seen ||
                              (judged.finding == Finding::kStale && lock.file.st_uid == geteuid());
            // Other programs' lock files there cannot be seen, nor can the
            // run write its own.
            if (judged.finding == Finding::kUnsearchable) {
                say_going_on_without(kLockFolders[f], strerror(EACCES));
                break;
            }
        }
    }
    return free;
}

// Each lock file is a draft of an unforeseeable name first, readable by
// all whatever the umask, then linked to the lock's name.
LockVerdict take_lock_files(const LockNames &names)
{
    LockVerdict verdict;
    if (names.count == 0)
        return verdict;
    char first[kLockPathSize];
    lock_path(first, kLockFolders[0], names.name[0]);
    char draft[kLockPathSize];
    snprintf(draft, sizeof draft, "%s/LTMP.XXXXXX", kLockFolders[0]);
    int fd = mkostemp(draft, O_CLOEXEC);
    if (fd == -1) {
        // No lock folder, or one that is not this user's to write: the
        // system keeps no lock files for this user, and no program that
        // this user runs can either.
        if (errno != ENOENT && errno != EACCES)
            say_going_on_without(first, strerror(errno));
        return verdict;
    }
    char content[16];
    const int length = snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    sigset_t pending_before;
    sigpending(&pending_before);
    errno = 0;
    const bool written = fchmod(fd, 0644) == 0 &&
                         write_whole(fd, content, static_cast<size_t>(length)) &&
                         fstat(fd, &own_file_status) == 0;
    if (!written) {
        const int error = errno;
        // A file-size limit sends SIGXFSZ as well as failing the write,
        // held meanwhile: said below, it ends nothing.
        if (error == EFBIG && sigismember(&pending_before, SIGXFSZ) == 0)
            consume_pending(SIGXFSZ);
        close(fd);
        unlink(draft);
        say_going_on_without(first, error == 0 ? strerror(EIO) : strerror(error));
        return verdict;
    }
    own_file = fd;
    for (int n = 0; n < names.count && n < static_cast<int>(std::size(own_lock_files)) &&
                    verdict.kind == LockVerdict::kFree;
         n++) {
        char path[kLockPathSize];
        lock_path(path, kLockFolders[0], names.name[n]);
        verdict = link_own_lock_file(draft, path, n);
    }
    unlink(draft);
    if (verdict.kind != LockVerdict::kFree)
        remove_own_lock_files();
    return verdict;
}

void remove_own_lock_files()
{
    for (OwnLockFile &lock : own_lock_files) {
        if (lock.held == 0)
            continue;
        lock.held = 0;
        if (name_is(lock.path, own_file_status))
            unlink(lock.path);
    }
    if (own_file != -1) {
        close(own_file);
        own_file = -1;
    }
}
