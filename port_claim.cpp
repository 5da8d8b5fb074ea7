// The port's claim (see port_claim.h): flock and exclusive mode here, the
// lock files in uucp_lock.cpp, the line's settings in line_settings.cpp,
// the signals that would end a run before it has put them back in
// ending_signals.cpp; the refusal, and the proof that the line the
// library talks to is the one claimed.

#include "port_claim.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include "ending_signals.h"
#include "line_settings.h"
#include "uucp_lock.h"

namespace {

// The port as this run holds it, open beside the library's own descriptor
// from before the library touches it until after the library has closed
// it.
int claim_fd = -1;
// Why the claim could not open the port, where it could not.
int claim_open_error = 0;

// The name of a running process, where the system tells it (Linux's
// /proc), shown printable; "" elsewhere.
void program_name(long long pid, char *name, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%lld/comm", pid);
    name[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    char comm[64] = {};
    if (read(fd, comm, sizeof comm - 1) > 0) {
        comm[strcspn(comm, "\n")] = '\0';
        printable(comm, name, size);
    }
    close(fd);
}

// Says who holds the port: "PORT is locked by minicom (pid 977) HOW", or
// "... by pid 977 HOW" where the name is not known, or "... by another
// program HOW" where the pid is not; HOW says how it holds the port (in a
// lock file, with flock).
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

// Says what a lock file that holds the port says.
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

// Refuses the port that a lock file holds, as verdict says, having said
// so; fd, the port as the claim opened it (or -1), is closed.
PortClaim refused_by_lock_file(const char *port, const LockVerdict &verdict, int fd)
{
    say_held_by_lock_file(port, verdict);
    if (fd != -1)
        close(fd);
    return PortClaim::kHeld;
}

// The pid that holds an flock(2) lock on the open file fd, where the
// system lists its locks (Linux's /proc/locks); 0 when it cannot be told.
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

// Whether another program has the open port in exclusive mode (TIOCEXCL,
// as screen sets it), which keeps out every other open but root's: a run
// as root asks.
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

// Whether path leads to the file open as fd.
bool names_same_file(const char *path, int fd)
{
    struct stat named = {};
    struct stat open_file = {};
    return stat(path, &named) == 0 && fstat(fd, &open_file) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino &&
           named.st_rdev == open_file.st_rdev;
}

// How long after a request has gone out its reply may still come: the
// library's wait for its first byte and then for each next one. The two
// release series ask for them differently.
long long reply_wait_microseconds(modbus_t *ctx)
{
#if LIBMODBUS_VERSION_CHECK(3, 1, 0)
    uint32_t response_seconds = 0;
    uint32_t response_microseconds = 0;
    uint32_t byte_seconds = 0;
    uint32_t byte_microseconds = 0;
    modbus_get_response_timeout(ctx, &response_seconds, &response_microseconds);
    modbus_get_byte_timeout(ctx, &byte_seconds, &byte_microseconds);
    return (static_cast<long long>(response_seconds) + byte_seconds) * 1000000 +
           response_microseconds + byte_microseconds;
#else
    struct timeval response = {};
    struct timeval byte = {};
    modbus_get_response_timeout(ctx, &response);
    modbus_get_byte_timeout(ctx, &byte);
    return (static_cast<long long>(response.tv_sec) + byte.tv_sec) * 1000000 + response.tv_usec +
           byte.tv_usec;
#endif
}

// The port's device, the link it is given by resolved, and whether it
// could be. (Static: a path's worth of stack would be touched page by
// page on every run.)
char device[PATH_MAX];
bool device_resolved = false;

// Whether fd is open on the device: the file the system says it opened
// (Linux's /proc/self/fd) is the one at the device's path, not one that a
// link or a folder on the way, moved by another user meanwhile, led to
// instead; where the system does not say, the path must lead to it.
bool opened_as_device(int fd)
{
    if (!device_resolved)
        return names_same_file(device, fd);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Room for the device's path and one byte more: a longer one is
    // another file's. On the stack where it fits, as it does for any port
    // below /dev, so that no page more is touched on a run's way.
    char on_stack[256];
    const size_t room = strlen(device) + 2;
    char *opened = room <= sizeof on_stack ? on_stack : static_cast<char *>(malloc(room));
    if (opened == nullptr)
        return false;
    const ssize_t length = readlink(link, opened, room);
    const bool same = length == -1 ? names_same_file(device, fd)
                                   : static_cast<size_t>(length) == room - 2 &&
                                         memcmp(opened, device, room - 2) == 0;
    if (opened != on_stack)
        free(opened);
    return same;
}

// The name the kernel gives the character device open as fd, below /dev
// (Linux's /sys/dev/char/MAJOR:MINOR/uevent), into name; false where it
// gives none, as for a pseudo-terminal. A bind mount or a node made
// elsewhere reaches the same device by another path, and the lock files of
// the programs that hold it name it by this one.
bool kernel_name(int fd, char (&name)[PATH_MAX])
{
    struct stat open_file = {};
    if (fstat(fd, &open_file) == -1 || !S_ISCHR(open_file.st_mode))
        return false;
    char path[96];
    snprintf(path, sizeof path, "/sys/dev/char/%u:%u/uevent", major(open_file.st_rdev),
             minor(open_file.st_rdev));
    // Read whole, without stdio's buffer: this is on every run's way.
    int uevent_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (uevent_fd == -1)
        return false;
    char uevent[512];
    const ssize_t size = read(uevent_fd, uevent, sizeof uevent - 1);
    close(uevent_fd);
    if (size <= 0)
        return false;
    uevent[size] = '\0';
    const char *line = strstr(uevent, "DEVNAME=");
    if (line == nullptr || (line != uevent && line[-1] != '\n'))
        return false;
    line += 8;
    const int length = static_cast<int>(strcspn(line, "\n"));
    return snprintf(name, sizeof name, "/dev/%.*s", length, line) < static_cast<int>(sizeof name);
}

} // namespace

PortClaim claim_port(modbus_t *ctx, const char *port)
{
    device_resolved = realpath(port, device) != nullptr;
    if (!device_resolved)
        snprintf(device, sizeof device, "%s", port);
    // A lock file may name the port as given (a link under
    // /dev/serial/by-id, say) or the device it leads to; this run's own
    // name the device.
    LockNames names;
    names.add_names_of(port);
    names.add_names_of(device);
    const LockVerdict found = look_for_lock_files(names);
    if (found.kind != LockVerdict::kFree)
        return refused_by_lock_file(port, found, -1);

    // The device is opened by the name its lock files were looked for
    // under, and must be the file that name led to: a link or a folder
    // moved in between would have the run claim one port and look at the
    // lock files of another.
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1 && !opened_as_device(fd)) {
        close(fd);
        say_not_the_claimed_port(port, "the run opened it");
        return PortClaim::kMoved;
    }
    if (fd == -1) {
        // Unopenable here: the library will say why when it tries, and
        // should it open the port all the same, the run says that it holds
        // it by nothing.
        if (errno != EBUSY) {
            claim_open_error = errno;
            return PortClaim::kOurs;
        }
        say_in_exclusive_use(port);
        return PortClaim::kInExclusiveUse;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            say_held_by(port, flock_holder(fd), "with flock");
            close(fd);
            return PortClaim::kHeld;
        }
        fprintf(stderr, "mbpeek: going on without flock: %s\n", strerror(errno));
    }
    // Without TIOCGEXCL (and to an analyser that does not read the
    // system's headers) this is always false.
    // cppcheck-suppress knownConditionTrueFalse
    if (in_exclusive_use(fd)) {
        say_in_exclusive_use(port);
        close(fd);
        return PortClaim::kInExclusiveUse;
    }
    // The device as the kernel names it, where that is another name: its
    // holders' lock files name it so.
    static char named[PATH_MAX];
    const bool named_otherwise = kernel_name(fd, named) && strcmp(named, device) != 0;
    if (named_otherwise) {
        LockNames kernels;
        kernels.add_names_of(named);
        const LockVerdict held_by = look_for_lock_files(kernels);
        if (held_by.kind != LockVerdict::kFree)
            return refused_by_lock_file(port, held_by, fd);
    }
    const char *own_name = named_otherwise ? named : device;
    EndingSignalsHeld held;
    // Only a terminal has settings, and only a terminal below /dev gets
    // lock files.
    if (isatty(fd) != 0 && strncmp(own_name, "/dev/", 5) == 0) {
        LockNames own_names;
        own_names.add_names_of(own_name);
        const LockVerdict taken = take_lock_files(own_names);
        if (taken.kind != LockVerdict::kFree)
            return refused_by_lock_file(port, taken, fd);
    }
    note_found_settings(fd);
    claim_fd = fd;
    catch_ending_signals(fd, ctx);
    return PortClaim::kOurs;
}

void note_line_opened(const char *port, long baud)
{
    if (claim_fd == -1) {
        if (claim_open_error != 0)
            fprintf(stderr, "mbpeek: going on without a claim of the port: %s\n",
                    strerror(claim_open_error));
        return;
    }
    note_run_settings(claim_fd);
    tcflush(claim_fd, TCIFLUSH);
    say_what_the_line_runs(port, baud);
}

bool library_line_is_claimed(modbus_t *ctx)
{
    const int library_fd = modbus_get_socket(ctx);
    if (library_fd < 0)
        return true;
    // Where the claim could not open the port, the line the library opened
    // must at least be the device whose lock files were looked for.
    if (claim_fd == -1)
        return claim_open_error == 0 || opened_as_device(library_fd);
    return same_file(claim_fd, library_fd);
}

void say_not_the_claimed_port(const char *port, const char *when)
{
    char shown[PATH_MAX];
    printable(port, shown, sizeof shown);
    fprintf(stderr, "mbpeek: %s is not the port this run claimed: its name led elsewhere when %s\n",
            shown, when);
}

void note_request_out(modbus_t *ctx)
{
    if (claim_fd != -1)
        open_reply_window(reply_wait_microseconds(ctx));
}

void note_request_done() { close_reply_window(); }

// libmodbus's own close puts back what it found at its last open, over
// whatever another program set since, and after a reopen in recovery what
// it found was its own; so on the claimed line the settings are this
// run's to put back, and the library closes a line it no longer holds. A
// line the library opened elsewhere is put back as the library found it.
void close_line_and_let_go(modbus_t *ctx)
{
    const int library_fd = modbus_get_socket(ctx);
    if (claim_fd != -1 && library_fd >= 0 && same_file(claim_fd, library_fd)) {
        put_settings_back_if_ours(claim_fd);
        modbus_set_socket(ctx, -1);
        modbus_close(ctx);
        close(library_fd);
    } else {
        modbus_close(ctx);
    }
    let_go_of_port();
}

void let_go_of_port()
{
    if (claim_fd == -1)
        return;
    EndingSignalsHeld held;
    forget_claimed_line();
    put_settings_back_if_ours(claim_fd);
    close(claim_fd);
    claim_fd = -1;
    remove_own_lock_files();
}

const char *claimed_device(const char *port) { return device[0] != '\0' ? device : port; }

bool runs_with_borrowed_rights()
{
#if __has_include(<sys/auxv.h>)
    return getauxval(AT_SECURE) != 0;
#else
    return getuid() != geteuid() || getgid() != getegid();
#endif
}
