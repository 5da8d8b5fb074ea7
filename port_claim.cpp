// The port's claim (see port_claim.h): lock files, flock, exclusive mode,
// the line's settings, and the signals that would end a run before it has
// put them back.

#include "port_claim.h"

#ifdef _WIN32

PortClaim claim_port(const char *, PortHolder *) { return PortClaim::kOurs; }
void note_settings_and_discard_input() {}
void close_line_and_let_go(modbus_t *ctx) { modbus_close(ctx); }
void let_go_of_port() {}

#else

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 4096;

// ------------------------------------------------- UUCP lock files

// minicom, cu, kermit, microcom and lockdev mark a port as theirs with a
// lock file, LCK..NAME in the system's lock folder, that holds their pid.
// /var/lock is the usual folder; on most systems today it leads to
// /run/lock, elsewhere the two are apart and either may be used. A run
// looks in both and writes its own in the first.
const char *const kLockFolders[] = {"/var/lock", "/run/lock"};

// The names a lock file may give a device: its path below /dev with each
// '/' as '_' (ttyUSB0, pts_4, serial_by-id_usb-...) and its last component
// (ttyUSB0, 4).
struct LockNames {
    char name[4][256];
    int count = 0;

    void add(const char *candidate, bool slashes_as_underscores)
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

    void add_names_of(const char *path)
    {
        if (strncmp(path, "/dev/", 5) == 0)
            add(path + 5, true);
        const char *last = strrchr(path, '/');
        add(last != nullptr ? last + 1 : path, false);
    }
};

// The pid a lock file holds: as text (the usual HDB form, ten characters
// and a newline) or as a 4-byte binary integer (older UUCP). 0 when there
// is no such file or no pid in it; -1 when it is there but unreadable.
long lock_file_pid(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT ? 0 : -1;
    char content[32] = {};
    ssize_t size = read(fd, content, sizeof content - 1);
    close(fd);
    if (size == -1)
        return -1;
    const bool text = strspn(content, " 0123456789\n") == static_cast<size_t>(size);
    if (!text && size == 4) {
        int32_t binary = 0;
        memcpy(&binary, content, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    long pid = strtol(content, nullptr, 10);
    return pid > 0 ? pid : 0;
}

// A process other than this one that exists, whether or not this run may
// signal it. (A stale lock's pid may since have been given to this run.)
bool is_running(long pid)
{
    return pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The name of a running process, where the system tells it (Linux's
// /proc); "" elsewhere.
void program_name(long pid, char *name, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    name[0] = '\0';
    FILE *comm = fopen(path, "re");
    if (comm == nullptr)
        return;
    if (fgets(name, static_cast<int>(size), comm) == nullptr)
        name[0] = '\0';
    fclose(comm);
    name[strcspn(name, "\n")] = '\0';
}

// Describes the holder: "locked by minicom (pid 977) HOW", or "locked by
// pid 977 HOW" where the name is not known, HOW saying how it holds the
// port (in a lock file, with flock).
void describe_holder(long pid, const char *how, PortHolder *holder)
{
    char name[64];
    program_name(pid, name, sizeof name);
    if (pid <= 0)
        snprintf(holder->text, sizeof holder->text, "locked by another program %s", how);
    else if (name[0] != '\0')
        snprintf(holder->text, sizeof holder->text, "locked by %s (pid %ld) %s", name, pid, how);
    else
        snprintf(holder->text, sizeof holder->text, "locked by pid %ld %s", pid, how);
}

// True, with the holder described, when the lock file at path holds the
// port: it names a process that is running, or it cannot be read to tell.
bool lock_file_holds(const char *path, PortHolder *holder)
{
    long pid = lock_file_pid(path);
    if (pid != -1 && !is_running(pid))
        return false;
    char how[kPathSize + 8];
    snprintf(how, sizeof how, "in %s", path);
    describe_holder(pid, how, holder);
    return true;
}

// True, with the holder described, when a live process holds a lock file
// for the port under any of its names in any lock folder. A file left by
// a process that has ended is stale, and no hold.
bool any_lock_file_holds(const LockNames &names, PortHolder *holder)
{
    char seen[2][kPathSize] = {};
    for (size_t f = 0; f < std::size(kLockFolders); f++) {
        // The same folder reached twice is looked at once.
        if (realpath(kLockFolders[f], seen[f]) == nullptr ||
            (f > 0 && strcmp(seen[f], seen[0]) == 0))
            continue;
        for (int n = 0; n < names.count; n++) {
            char path[kPathSize];
            snprintf(path, sizeof path, "%s/LCK..%s", kLockFolders[f], names.name[n]);
            if (lock_file_holds(path, holder))
                return true;
        }
    }
    return false;
}

// The lock files this run holds; empty names where it holds none. Read by
// the signal handler.
char own_lock_paths[2][kPathSize];

void remove_own_lock_files()
{
    for (char *path : own_lock_paths) {
        if (path[0] != '\0')
            unlink(path);
        path[0] = '\0';
    }
}

// Writes this run's own lock files, one under each of the device's names
// (pts_4 and 4 for /dev/pts/4; one name for /dev/ttyUSB0), since programs
// differ in which one they look for. Each is a temporary file first, then
// linked to the lock's name, which either succeeds whole or finds the
// lock there; a stale lock is replaced. False, with the holder described,
// when a live process holds one; where the lock folder cannot be written
// the run goes on without (flock still holds).
bool take_lock_files(const LockNames &names, PortHolder *holder)
{
    char temporary[kPathSize];
    snprintf(temporary, sizeof temporary, "%s/LTMP.%ld", kLockFolders[0],
             static_cast<long>(getpid()));
    // The lock folder is everyone's: a temporary file of this pid's left
    // by an earlier process is replaced, but never anything not this
    // user's.
    unlink(temporary);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1)
        return true;
    char content[16];
    int length = snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    bool written = write(fd, content, static_cast<size_t>(length)) == length;
    close(fd);
    bool port_free = true;
    for (int n = 0;
         written && port_free && n < names.count && n < static_cast<int>(std::size(own_lock_paths));
         n++) {
        char path[kPathSize];
        snprintf(path, sizeof path, "%s/LCK..%s", kLockFolders[0], names.name[n]);
        for (int attempt = 0; attempt < 2; attempt++) {
            if (link(temporary, path) == 0) {
                snprintf(own_lock_paths[n], sizeof own_lock_paths[n], "%s", path);
                break;
            }
            if (errno != EEXIST)
                break;
            if (lock_file_holds(path, holder)) {
                port_free = false;
                break;
            }
            unlink(path);
        }
    }
    unlink(temporary);
    if (!port_free)
        remove_own_lock_files();
    return port_free;
}

// ------------------------------------------------- flock and exclusive mode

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
    // Linux's device numbers, as that list writes them: major:minor.
    const auto device = static_cast<unsigned long long>(file.st_dev);
    const unsigned long long major = ((device >> 8) & 0xfff) | ((device >> 32) & ~0xfffULL);
    const unsigned long long minor = (device & 0xff) | ((device >> 12) & ~0xffULL);
    long holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        long pid = 0;
        unsigned long long lock_major = 0;
        unsigned long long lock_minor = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*d: FLOCK %*s %*s %ld %llx:%llx:%llu", &pid, &lock_major, &lock_minor,
                   &inode) == 4 &&
            lock_major == major && lock_minor == minor && inode == file.st_ino)
            holder = pid;
    }
    fclose(locks);
    return holder;
}

// True, with the holder described, when another program has the open
// port in exclusive mode (TIOCEXCL, as screen sets it), which keeps out
// every other open but root's: a run as root asks.
bool in_exclusive_use(int fd, PortHolder *holder)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        snprintf(holder->text, sizeof holder->text, "in exclusive use by another program");
        return true;
    }
#else
    (void)fd;
    (void)holder;
#endif
    return false;
}

// ------------------------------------------------- the line's settings

// The line as this run holds it, from before the library touches it until
// after the library has closed it; the settings it was found with, and
// those the library gave it for the run, each with whether it is known.
// Read by the signal handler.
volatile sig_atomic_t line_fd = -1;
volatile sig_atomic_t found_settings_known = 0;
volatile sig_atomic_t run_settings_known = 0;
struct termios found_settings;
struct termios run_settings;

bool same_settings(const struct termios &a, const struct termios &b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || cfgetispeed(&a) != cfgetispeed(&b) ||
        cfgetospeed(&a) != cfgetospeed(&b))
        return false;
    for (size_t i = 0; i < std::size(a.c_cc); i++)
        if (a.c_cc[i] != b.c_cc[i])
            return false;
    return true;
}

// Puts back the settings the run found, unless another program has set
// its own since the library set the line up: those are left as they are.
// Done once. Only async-signal-safe calls here.
void put_settings_back_if_ours()
{
    if (found_settings_known == 0)
        return;
    struct termios now;
    if (run_settings_known == 0 ||
        (tcgetattr(line_fd, &now) == 0 && same_settings(now, run_settings)))
        tcsetattr(line_fd, TCSANOW, &found_settings);
    found_settings_known = 0;
}

// Ends the run by the signal that came, as it would have ended without a
// handler, but with the line's settings put back and the lock files gone
// first. Only async-signal-safe calls here.
void let_go_and_die(int signal_number)
{
    put_settings_back_if_ours();
    for (const char *path : own_lock_paths)
        if (path[0] != '\0')
            unlink(path);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Every signal whose default action ends the process and that another
// process or the terminal sends: each lets go of the port on its way out.
// One that the caller ignores (nohup, a background job) stays ignored.
void catch_ending_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        struct sigaction action = {};
        sigaction(signal_number, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = let_go_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal_number, &action, nullptr);
    }
}

} // namespace

// It honours every convention a serial program uses to say that a port
// is taken: a UUCP lock file, flock(2), exclusive mode; and it takes the
// first two itself, a lock file only for a terminal below /dev.
PortClaim claim_port(const char *port, PortHolder *holder)
{
    char device[kPathSize];
    if (realpath(port, device) == nullptr)
        snprintf(device, sizeof device, "%s", port);
    // A lock file may name the port as given (a link under
    // /dev/serial/by-id, say) or the device it leads to; this run's own
    // name the device.
    LockNames own_names;
    own_names.add_names_of(device);
    LockNames names;
    names.add_names_of(port);
    names.add_names_of(device);
    if (any_lock_file_holds(names, holder))
        return PortClaim::kHeld;

    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        if (errno != EBUSY)
            return PortClaim::kUnopenable;
        snprintf(holder->text, sizeof holder->text, "in exclusive use by another program");
        return PortClaim::kHeld;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        describe_holder(flock_holder(fd), "with flock", holder);
        close(fd);
        return PortClaim::kHeld;
    }
    if (in_exclusive_use(fd, holder) ||
        (isatty(fd) && strncmp(device, "/dev/", 5) == 0 && !take_lock_files(own_names, holder))) {
        close(fd);
        return PortClaim::kHeld;
    }
    found_settings_known = tcgetattr(fd, &found_settings) == 0;
    line_fd = fd;
    catch_ending_signals();
    return PortClaim::kOurs;
}

void note_settings_and_discard_input()
{
    if (line_fd == -1)
        return;
    if (found_settings_known != 0 && tcgetattr(line_fd, &run_settings) == 0)
        run_settings_known = 1;
    tcflush(line_fd, TCIFLUSH);
}

// libmodbus's own close puts back what it found at its last open, over
// whatever another program set since, and after a reopen in recovery what
// it found was its own; so the settings are this run's to put back, and
// the library closes a line it no longer holds.
void close_line_and_let_go(modbus_t *ctx)
{
    int library_fd = modbus_get_socket(ctx);
    if (line_fd != -1 && library_fd >= 0) {
        put_settings_back_if_ours();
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
    if (line_fd == -1)
        return;
    put_settings_back_if_ours();
    close(line_fd);
    line_fd = -1;
    remove_own_lock_files();
}

#endif
