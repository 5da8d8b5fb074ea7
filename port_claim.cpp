// The port's claim (see port_claim.h): lock files, flock, exclusive mode,
// the line's settings, and the signals that would end a run before it has
// put them back.

#include "port_claim.h"

#ifdef _WIN32

PortClaim claim_port(const char *, PortRefusal *) { return PortClaim::kOurs; }
void note_settings_and_discard_input() {}
void say_what_the_line_runs(const char *, long) {}
void close_line_and_let_go(modbus_t *ctx) { modbus_close(ctx); }
void let_go_of_port() {}

#else

#include <algorithm>
#include <cerrno>
#include <climits>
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

// Every signal whose default action ends the process and that another
// process or the terminal sends.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// Copies text to out (of size bytes) with each control character, which
// could move the cursor, retitle the window or clear the screen of the
// terminal it reaches, as '?'. For what the system supplied, which another
// user may have chosen: a process name, a lock file's name.
void printable(const char *text, char *out, size_t size)
{
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out[i] = byte < 0x20 || byte == 0x7f ? '?' : text[i];
    }
    out[i] = '\0';
}

// ------------------------------------------------- UUCP lock files

// minicom, cu, kermit, microcom and lockdev mark a port as theirs with a
// lock file, LCK..NAME in the system's lock folder, that holds their pid.
// /var/lock is the usual folder; on most systems today it leads to
// /run/lock, elsewhere the two are apart and either may be used. A run
// looks in both and writes its own in the first. The folder is everyone's
// to write: what stands in it may have been put there to harm a run.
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

// The highest pid the system gives, where it tells (Linux's
// /proc/sys/kernel/pid_max); else the highest a pid_t holds.
long long highest_pid()
{
    static long long highest = 0;
    if (highest != 0)
        return highest;
    highest = INT_MAX;
    int fd = open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    if (fd != -1) {
        char text[24] = {};
        if (read(fd, text, sizeof text - 1) > 0 && strtoll(text, nullptr, 10) > 0)
            highest = std::min(highest, strtoll(text, nullptr, 10));
        close(fd);
    }
    return highest;
}

// The pid written in a lock file's content: as text, digits with blanks
// before them and a newline after (the HDB form's ten columns, "%4d\n" and
// the like), or as a binary integer of the widths programs write (4 bytes,
// a native int, older UUCP; 8 bytes, a native long, as microcom writes it
// on a 64-bit machine). Four or eight bytes that are no text are taken as
// binary only when they make a number a pid can be: else they may be text
// of another kind. False when no pid can be read.
bool pid_written(const char *content, size_t size, long long *pid)
{
    size_t i = strspn(content, " ");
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
        *pid = strtoll(content + number, nullptr, 10);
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
    if (binary <= 0 || binary > highest_pid())
        return false;
    *pid = binary;
    return true;
}

// A process other than this one that exists, whether or not this run may
// signal it. (A stale lock's pid may since have been given to this run.)
bool is_running(long long pid)
{
    return pid > 0 && pid <= highest_pid() && pid != getpid() &&
           (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// What stands at a lock file's name, and what it says.
struct LockFileRead {
    enum State : uint8_t {
        kAbsent,       // nothing, or a name too long to be a file's
        kNotALockFile, // a symbolic link, FIFO, socket, directory or device
        kUnreadable,   // a file this run may not read
        kNoPid,        // a file in which no pid can be read
        kPid,          // a file that holds pid
    } state = kAbsent;
    long long pid = 0;
    struct stat file = {}; // what was read, for a file
};

// Reads the lock file at path without following a link, blocking or taking
// a terminal, and only if it is a regular file.
LockFileRead read_lock_file(const char *path)
{
    LockFileRead lock;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENOENT || errno == ENAMETOOLONG)
            lock.state = LockFileRead::kAbsent;
        else if (errno == ELOOP || errno == ENXIO)
            lock.state = LockFileRead::kNotALockFile; // a link, a socket
        else
            lock.state = LockFileRead::kUnreadable;
        return lock;
    }
    if (fstat(fd, &lock.file) == -1) {
        lock.state = LockFileRead::kUnreadable;
    } else if (!S_ISREG(lock.file.st_mode)) {
        lock.state = LockFileRead::kNotALockFile;
    } else {
        // Every form a program writes is shorter than this: a file that
        // fills it is of none.
        char content[32] = {};
        const ssize_t size = read(fd, content, sizeof content - 1);
        if (size == -1)
            lock.state = LockFileRead::kUnreadable;
        else if (size < static_cast<ssize_t>(sizeof content - 1) &&
                 pid_written(content, static_cast<size_t>(size), &lock.pid))
            lock.state = LockFileRead::kPid;
        else
            lock.state = LockFileRead::kNoPid;
    }
    close(fd);
    return lock;
}

// The name of a running process, where the system tells it (Linux's
// /proc), its control characters as '?'; "" elsewhere.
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

// The refusal for a holder: "PORT is locked by minicom (pid 977) HOW", or
// "... by pid 977 HOW" where the name is not known, or "... by another
// program HOW" where the pid is not; HOW says how it holds the port (in a
// lock file, with flock).
void refuse_for_holder(const char *port, long long pid, const char *how, PortRefusal *refusal)
{
    char name[64];
    program_name(pid, name, sizeof name);
    if (pid <= 0)
        snprintf(refusal->line, sizeof refusal->line, "%s is locked by another program %s", port,
                 how);
    else if (name[0] != '\0')
        snprintf(refusal->line, sizeof refusal->line, "%s is locked by %s (pid %lld) %s", port,
                 name, pid, how);
    else
        snprintf(refusal->line, sizeof refusal->line, "%s is locked by pid %lld %s", port, pid,
                 how);
}

// True, with the refusal said, when what stands at the lock file's path
// holds the port: anything but a lock file, a file that names a process
// that runs, or one that cannot be read to tell. Nothing, and a file whose
// pid no running process has, hold nothing: such a file is stale.
bool lock_file_holds(const char *port, const char *path, const LockFileRead &lock,
                     PortRefusal *refusal)
{
    if (lock.state == LockFileRead::kAbsent ||
        (lock.state == LockFileRead::kPid && !is_running(lock.pid)))
        return false;
    char shown[kPathSize];
    printable(path, shown, sizeof shown);
    if (lock.state == LockFileRead::kNotALockFile) {
        snprintf(refusal->line, sizeof refusal->line, "%s is not a lock file", shown);
        return true;
    }
    char how[kPathSize + 8];
    snprintf(how, sizeof how, "in %s", shown);
    refuse_for_holder(port, lock.state == LockFileRead::kPid ? lock.pid : 0, how, refusal);
    return true;
}

// True, with the refusal said, when a live process holds a lock file for
// the port under any of its names in any lock folder.
bool any_lock_file_holds(const char *port, const LockNames &names, PortRefusal *refusal)
{
    struct stat folders[std::size(kLockFolders)] = {};
    for (size_t f = 0; f < std::size(kLockFolders); f++) {
        // The same folder reached twice is looked at once.
        if (stat(kLockFolders[f], &folders[f]) == -1 ||
            (f > 0 && folders[f].st_dev == folders[0].st_dev &&
             folders[f].st_ino == folders[0].st_ino))
            continue;
        for (int n = 0; n < names.count; n++) {
            char path[kPathSize];
            snprintf(path, sizeof path, "%s/LCK..%s", kLockFolders[f], names.name[n]);
            if (lock_file_holds(port, path, read_lock_file(path), refusal))
                return true;
        }
    }
    return false;
}

// Removes the stale lock file at path, read as lock, unless another
// program has put a file of its own there since. False, having said why,
// when it cannot.
bool remove_stale_lock_file(const char *path, const LockFileRead &lock)
{
    struct stat now = {};
    if (lstat(path, &now) == -1 || now.st_dev != lock.file.st_dev ||
        now.st_ino != lock.file.st_ino || unlink(path) == 0 || errno == ENOENT)
        return true;
    char shown[kPathSize];
    printable(path, shown, sizeof shown);
    fprintf(stderr, "mbpeek: cannot remove stale lock file %s: %s\n", shown, strerror(errno));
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
// differ in which one they look for, readable by all whatever the umask.
// Each is a temporary file of an unforeseeable name first, then linked to
// the lock's name, which either succeeds whole or finds the lock there; a
// stale lock is replaced. False, with the refusal said, when another
// program holds one; where the lock folder cannot be written, or a stale
// lock file cannot be removed, the run goes on without (flock still
// holds). The ending signals are to be blocked meanwhile.
bool take_lock_files(const char *port, const LockNames &names, PortRefusal *refusal)
{
    char temporary[kPathSize];
    snprintf(temporary, sizeof temporary, "%s/LTMP.XXXXXX", kLockFolders[0]);
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd == -1)
        return true;
    char content[16];
    int length = snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    struct stat own = {};
    bool written = fchmod(fd, 0644) == 0 &&
                   write(fd, content, static_cast<size_t>(length)) == length &&
                   fstat(fd, &own) == 0;
    close(fd);
    bool port_free = true;
    for (int n = 0;
         written && port_free && n < names.count && n < static_cast<int>(std::size(own_lock_paths));
         n++) {
        char path[kPathSize];
        snprintf(path, sizeof path, "%s/LCK..%s", kLockFolders[0], names.name[n]);
        for (int attempt = 0; attempt < 2; attempt++) {
            if (link(temporary, path) == 0) {
                // The name is the run's only while it is still the file the
                // run wrote: another program may have put its own there
                // since.
                struct stat linked = {};
                if (lstat(path, &linked) == 0 && linked.st_dev == own.st_dev &&
                    linked.st_ino == own.st_ino)
                    snprintf(own_lock_paths[n], sizeof own_lock_paths[n], "%s", path);
                else
                    port_free = !lock_file_holds(port, path, read_lock_file(path), refusal);
                break;
            }
            if (errno != EEXIST)
                break;
            LockFileRead lock = read_lock_file(path);
            if (lock_file_holds(port, path, lock, refusal)) {
                port_free = false;
                break;
            }
            if (lock.state != LockFileRead::kAbsent && !remove_stale_lock_file(path, lock))
                break;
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

// Each ending signal lets go of the port on its way out. One that the
// caller ignores (nohup, a background job) stays ignored: its handler is
// taken back at once, and as the ending signals are held meanwhile, none
// of them can come in between.
void catch_ending_signals()
{
    struct sigaction action = {};
    action.sa_handler = let_go_and_die;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kEndingSignals) {
        struct sigaction before = {};
        if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal_number, &before, nullptr);
    }
}

// The ending signals held back for as long as it lives: one that comes
// while the lock files are made waits until they are known, and the
// handlers that remove them are in place.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal_number : kEndingSignals)
            sigaddset(&ending, signal_number);
        sigprocmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

  private:
    sigset_t before_;
};

} // namespace

// It honours every convention a serial program uses to say that a port
// is taken: a UUCP lock file, flock(2), exclusive mode; and it takes the
// first two itself, a lock file only for a terminal below /dev.
PortClaim claim_port(const char *port, PortRefusal *refusal)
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
    if (any_lock_file_holds(port, names, refusal))
        return PortClaim::kHeld;

    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        if (errno != EBUSY)
            return PortClaim::kUnopenable;
        snprintf(refusal->line, sizeof refusal->line, "%s is in exclusive use by another program",
                 port);
        return PortClaim::kHeld;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        refuse_for_holder(port, flock_holder(fd), "with flock", refusal);
        close(fd);
        return PortClaim::kHeld;
    }
    // Without TIOCGEXCL (and to an analyser that does not read the
    // system's headers) this is always false.
    // cppcheck-suppress knownConditionTrueFalse
    if (in_exclusive_use(fd)) {
        snprintf(refusal->line, sizeof refusal->line, "%s is in exclusive use by another program",
                 port);
        close(fd);
        return PortClaim::kHeld;
    }
    EndingSignalsHeld held;
    // Only a terminal has settings, and only a terminal below /dev gets
    // lock files.
    const bool terminal = tcgetattr(fd, &found_settings) == 0;
    if (terminal && strncmp(device, "/dev/", 5) == 0 &&
        !take_lock_files(port, own_names, refusal)) {
        close(fd);
        return PortClaim::kHeld;
    }
    found_settings_known = terminal;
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

namespace {

// The baud rates a line may run at, as the system names them.
struct Speed {
    speed_t name;
    long baud;
};
constexpr Speed kSpeeds[] = {{B50, 50},         {B75, 75},        {B110, 110},     {B134, 134},
                             {B150, 150},       {B200, 200},      {B300, 300},     {B600, 600},
                             {B1200, 1200},     {B1800, 1800},    {B2400, 2400},   {B4800, 4800},
                             {B9600, 9600},     {B19200, 19200},  {B38400, 38400}, {B57600, 57600},
                             {B115200, 115200}, {B230400, 230400}};

} // namespace

void say_what_the_line_runs(const char *port, long baud)
{
    if (run_settings_known == 0)
        return;
    const struct termios &line = run_settings;
    const tcflag_t size = line.c_cflag & CSIZE;
    const int data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char parity = (line.c_cflag & PARENB) == 0   ? 'N'
                        : (line.c_cflag & PARODD) != 0 ? 'O'
                                                       : 'E';
    const int stop_bits = (line.c_cflag & CSTOPB) != 0 ? 2 : 1;
    long line_baud = 0;
    for (const Speed &speed : kSpeeds)
        if (cfgetospeed(&line) == speed.name)
            line_baud = speed.baud;

    char lacks[128] = "";
    auto lack = [&lacks](const char *what) {
        snprintf(lacks + strlen(lacks), sizeof lacks - strlen(lacks), "%s%s",
                 lacks[0] == '\0' ? "" : ", ", what);
    };
    if (stop_bits != 2)
        lack("no second stop bit");
    if (data_bits != 8)
        lack("no 8 data bits");
    if (parity != 'N')
        lack("no line without parity");
    char asked_baud[32];
    snprintf(asked_baud, sizeof asked_baud, "no %ld bauds", baud);
    if (line_baud != baud)
        lack(asked_baud);
    if (lacks[0] == '\0')
        return;
    char at[48] = "";
    if (line_baud != baud)
        snprintf(at, sizeof at, line_baud != 0 ? " at %ld bauds" : " at another baud rate",
                 line_baud);
    fprintf(stderr, "mbpeek: %s runs %d%c%d%s: its driver takes %s\n", port, data_bits, parity,
            stop_bits, at, lacks);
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
