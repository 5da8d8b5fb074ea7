// The port's claim (see port_claim.h): flock and exclusive mode here, the
// lock files in uucp_lock.cpp, the line's settings in line_settings.cpp;
// the refusal, and the signals that would end a run before it has put
// them back.

#include "port_claim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include "line_settings.h"
#include "uucp_lock.h"

namespace {

// Every signal whose default action ends the process and that another
// process, the terminal or the system sends. The program's own faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP) keep their
// default, and so do the real-time signals.
constexpr int kEndingSignals[] = {
    SIGINT,    SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGALRM,
    SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The port as this run holds it, open beside the library's own descriptor
// from before the library touches it until after the library has closed
// it. Read by the signal handler.
volatile sig_atomic_t claim_fd = -1;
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

// The ending signals, as a set.
sigset_t ending_signals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : kEndingSignals)
        sigaddset(&ending, signal_number);
    return ending;
}

// Ends the run by the signal that came, as it would have ended without a
// handler (a shell sees 128 + its number; SIGQUIT dumps core), but with the
// line's settings put back and the lock files gone first. Process 1 of a
// pid namespace (a container's entrypoint) is not ended by a signal it
// sends itself at its default action: it ends with the status a shell
// would have seen. The other ending signals are held meanwhile. Only
// async-signal-safe calls here.
void let_go_and_end(int signal_number)
{
    if (claim_fd != -1)
        put_settings_back_if_ours(claim_fd);
    remove_own_lock_files();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    raise(signal_number);
    // raise() returns where the signal was dropped, as for process 1.
    // cppcheck-suppress unreachableCode
    _exit(128 + signal_number);
}

// Each ending signal lets go of the port on its way out. One that the
// caller ignores (nohup, a background job) stays ignored: its handler is
// taken back at once, and as the ending signals are held meanwhile, none
// of them can come in between.
void catch_ending_signals()
{
    struct sigaction action = {};
    action.sa_handler = let_go_and_end;
    action.sa_mask = ending_signals();
    for (int signal_number : kEndingSignals) {
        struct sigaction before = {};
        if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal_number, &before, nullptr);
    }
}

// The ending signals held back for as long as it lives: one that comes
// while the lock files are made or removed waits until they are known, or
// gone, and the handlers that remove them are in place.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld()
    {
        const sigset_t ending = ending_signals();
        sigprocmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

  private:
    sigset_t before_;
};

// The port's device, the link it is given by resolved. (Static: a path's
// worth of stack would be touched page by page on every run.)
char device[PATH_MAX];

} // namespace

PortClaim claim_port(const char *port)
{
    if (realpath(port, device) == nullptr)
        snprintf(device, sizeof device, "%s", port);
    // A lock file may name the port as given (a link under
    // /dev/serial/by-id, say) or the device it leads to; this run's own
    // name the device.
    LockNames names;
    names.add_names_of(port);
    names.add_names_of(device);
    const LockVerdict found = look_for_lock_files(names);
    if (found.kind != LockVerdict::kFree) {
        say_held_by_lock_file(port, found);
        return PortClaim::kHeld;
    }

    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        // Unopenable here: the library will say why when it tries, and
        // should it open the port all the same, the run says that it holds
        // it by nothing.
        if (errno != EBUSY) {
            claim_open_error = errno;
            return PortClaim::kOurs;
        }
        say_in_exclusive_use(port);
        return PortClaim::kHeld;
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
        return PortClaim::kHeld;
    }
    EndingSignalsHeld held;
    // Only a terminal has settings, and only a terminal below /dev gets
    // lock files.
    if (isatty(fd) != 0 && strncmp(device, "/dev/", 5) == 0) {
        LockNames own_names;
        own_names.add_names_of(device);
        const LockVerdict taken = take_lock_files(own_names);
        if (taken.kind != LockVerdict::kFree) {
            say_held_by_lock_file(port, taken);
            close(fd);
            return PortClaim::kHeld;
        }
    }
    note_found_settings(fd);
    claim_fd = fd;
    catch_ending_signals();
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

// libmodbus's own close puts back what it found at its last open, over
// whatever another program set since, and after a reopen in recovery what
// it found was its own; so the settings are this run's to put back, and
// the library closes a line it no longer holds.
void close_line_and_let_go(modbus_t *ctx)
{
    const int library_fd = modbus_get_socket(ctx);
    if (claim_fd != -1 && library_fd >= 0) {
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
    put_settings_back_if_ours(claim_fd);
    close(claim_fd);
    claim_fd = -1;
    remove_own_lock_files();
}
