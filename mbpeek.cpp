// mbpeek: read one holding register from Modbus RTU slave 1 and show the
// library's trace of every frame on the way.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include <modbus.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

constexpr int kSlave = 1;
constexpr long kDefaultBaud = 19200;
constexpr long kBauds[] = {9600, 19200, 38400, 57600, 115200};
// libmodbus sends only the low 16 bits of a register address, so the
// argument (one more than the protocol address) must stay within 1..0x10000
// for the value shown to belong to the address shown.
constexpr long kFirstAddress = 0x1;
constexpr long kLastAddress = 0x10000;

struct ContextDeleter {
    void operator()(modbus_t *ctx) const { modbus_free(ctx); }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

// Standard output is unbuffered, so a write that fails fails in the call
// that made it; the first reason is kept to be reported when the run ends.
int stdout_error = 0;

__attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (vprintf(format, args) < 0 && stdout_error == 0)
        stdout_error = errno;
    va_end(args);
}

#ifndef _WIN32
// A standard descriptor left closed by the caller would be the next one
// handed out, to the serial line, and what is written to it would go out
// on the bus. Each closed one is opened on the null device instead. (A
// Windows COM port is a handle, never a C descriptor.)
bool open_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}

constexpr size_t kPathSize = 4096;

// ------------------------------------------------- UUCP lock files

// minicom, cu, kermit, microcom and lockdev mark a port as theirs with a
// lock file, LCK..NAME in the system's lock folder, that holds their pid.
// /var/lock is the usual folder; on most systems today it leads to
// /run/lock, elsewhere the two are apart and either may be used.
const char *const kLockFolders[] = {"/var/lock", "/run/lock"};

// The names a lock file may give a device: its path below /dev with each
// '/' as '_' (ttyUSB0, pts_4, serial_by-id_usb-...) and its last component
// (ttyUSB0, 4), for the path as given and for the device it leads to.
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

// Says, on a line of its own before the refusal, who holds the port:
// "by minicom (pid 977)", or "by pid 977" where the name is not known,
// then how (in a lock file, with flock).
void report_holder(const char *port, long pid, const char *how)
{
    char name[64];
    program_name(pid, name, sizeof name);
    if (pid <= 0)
        fprintf(stderr, "mbpeek: %s is locked by another program %s\n", port, how);
    else if (name[0] != '\0')
        fprintf(stderr, "mbpeek: %s is locked by %s (pid %ld) %s\n", port, name, pid, how);
    else
        fprintf(stderr, "mbpeek: %s is locked by pid %ld %s\n", port, pid, how);
}

// True, having said who, when the lock file at path holds the port: it
// names a process that is running, or it cannot be read to tell.
bool lock_file_holds(const char *port, const char *path)
{
    long pid = lock_file_pid(path);
    if (pid != -1 && !is_running(pid))
        return false;
    char how[kPathSize + 8];
    snprintf(how, sizeof how, "in %s", path);
    report_holder(port, pid, how);
    return true;
}

// True, having said who, when a live process holds a lock file for the
// port under any of its names in any lock folder. A file left by a
// process that has ended is stale, and no hold.
bool locked_in_lock_file(const char *port, const LockNames &names)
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
            if (lock_file_holds(port, path))
                return true;
        }
    }
    return false;
}

// The lock files this run holds; empty names where it holds none. Read by
// the signal handler, set before it is installed.
char own_lock_paths[2][kPathSize];

void remove_own_lock_files()
{
    for (char *path : own_lock_paths) {
        if (path[0] != '\0')
            unlink(path);
        path[0] = '\0';
    }
}

// Writes this run's own lock files, so that the programs that keep them
// see the port taken: LCK..NAME under both names of the device (pts_4 and
// 4 for /dev/pts/4; one name for /dev/ttyUSB0), since programs differ in
// which one they look for. Each is a file of its own first, then linked to
// the lock's name, which either succeeds whole or finds the lock there; a
// stale lock is replaced. False, having said who, when a live process
// holds one; where the lock folder cannot be written the run goes on
// without (flock still holds).
bool take_lock_files(const char *port, const char *device)
{
    if (strncmp(device, "/dev/", 5) != 0)
        return true;
    LockNames names;
    names.add_names_of(device);
    char draft[kPathSize];
    snprintf(draft, sizeof draft, "%s/LTMP.%ld", kLockFolders[0], static_cast<long>(getpid()));
    // The lock folder is everyone's: a draft of this pid's left by an
    // earlier process is replaced, but never anything not this user's.
    unlink(draft);
    int fd = open(draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1)
        return true;
    char content[16];
    int length = snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    bool written = write(fd, content, static_cast<size_t>(length)) == length;
    close(fd);
    bool free = true;
    for (int n = 0;
         written && free && n < names.count && n < static_cast<int>(std::size(own_lock_paths));
         n++) {
        char path[kPathSize];
        snprintf(path, sizeof path, "%s/LCK..%s", kLockFolders[0], names.name[n]);
        for (int attempt = 0; attempt < 2; attempt++) {
            if (link(draft, path) == 0) {
                snprintf(own_lock_paths[n], sizeof own_lock_paths[n], "%s", path);
                break;
            }
            if (errno != EEXIST)
                break;
            if (lock_file_holds(port, path)) {
                free = false;
                break;
            }
            unlink(path);
        }
    }
    unlink(draft);
    if (!free)
        remove_own_lock_files();
    return free;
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

// ------------------------------------------------- the line's settings

// The line as this run found it, held from before the library touches it
// until after the library has closed it, and the settings the run gave
// it. Set before the signal handlers that read them are installed.
volatile sig_atomic_t line_fd = -1;
volatile sig_atomic_t line_has_settings = 0;
volatile sig_atomic_t line_configured = 0;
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

// Puts back the settings the run found, through fd, unless another
// program has set its own since the run set the line up: those are left as
// they are. Done once. Only async-signal-safe calls here.
void restore_settings_if_ours(int fd)
{
    if (line_has_settings == 0)
        return;
    struct termios now;
    if (line_configured == 0 || (tcgetattr(fd, &now) == 0 && same_settings(now, run_settings)))
        tcsetattr(fd, TCSANOW, &found_settings);
    line_has_settings = 0;
}

// Ends the run by the signal that came, as it would have ended without a
// handler, but with the line's settings put back and the lock file gone
// first. Only async-signal-safe calls here.
void restore_line_and_die(int signal_number)
{
    restore_settings_if_ours(line_fd);
    for (const char *path : own_lock_paths)
        if (path[0] != '\0')
            unlink(path);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Every signal whose default action ends the process and that another
// process or the terminal sends: each puts the line back on its way out.
// One that the caller ignores (nohup, a background job) stays ignored.
void catch_ending_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        struct sigaction action = {};
        sigaction(signal_number, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = restore_line_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal_number, &action, nullptr);
    }
}

// Lets the line go: the settings put back if they are still the run's,
// the descriptor closed, the lock file removed.
void release_line()
{
    if (line_fd == -1)
        return;
    restore_settings_if_ours(line_fd);
    close(line_fd);
    line_fd = -1;
    remove_own_lock_files();
}

// Takes the port for this run alone, before libmodbus opens and configures
// it: two programs on one line would each take the other's reply, and a
// refused run must not change the holder's settings. It honours every
// convention a serial program uses to say that a port is taken: a UUCP
// lock file, flock(2), exclusive mode; and it takes the first two itself.
// False, having said who holds it, when another program does; true when
// the port is this run's, or when it cannot be opened here, which is left
// for libmodbus to find and report.
bool claim_line(const char *port)
{
    char device[kPathSize];
    if (realpath(port, device) == nullptr)
        snprintf(device, sizeof device, "%s", port);
    LockNames names;
    names.add_names_of(port);
    names.add_names_of(device);
    if (locked_in_lock_file(port, names))
        return false;

    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        if (errno != EBUSY)
            return true;
        fprintf(stderr, "mbpeek: %s is in exclusive use by another program\n", port);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        report_holder(port, flock_holder(fd), "with flock");
        close(fd);
        return false;
    }
#ifdef TIOCGEXCL
    // Exclusive mode (TIOCEXCL, as screen sets it) keeps out every other
    // open but root's: a run as root asks.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        fprintf(stderr, "mbpeek: %s is in exclusive use by another program\n", port);
        close(fd);
        return false;
    }
#endif
    if (isatty(fd) && !take_lock_files(port, device)) {
        close(fd);
        return false;
    }
    line_fd = fd;
    line_has_settings = tcgetattr(fd, &found_settings) == 0;
    catch_ending_signals();
    return true;
}

// Readies the open line for the request: notes the settings the library
// gave it, so that only those are ever undone, and discards what waits on
// it, which is no reply to this run but the rest of an answer to a run
// that was killed, or noise since the open.
void prepare_for_request(modbus_t *ctx)
{
    int library_fd = modbus_get_socket(ctx);
    if (line_has_settings != 0 && tcgetattr(library_fd, &run_settings) == 0)
        line_configured = 1;
    tcflush(library_fd, TCIFLUSH);
}

// Closes the line. libmodbus's own close puts back what it found at its
// last open, over whatever another program set since, and after a reopen
// in recovery what it found was its own; so the settings are this run's
// to put back, and the library closes a line it no longer holds.
void close_line(modbus_t *ctx)
{
    int library_fd = modbus_get_socket(ctx);
    if (line_fd != -1 && library_fd >= 0) {
        restore_settings_if_ours(library_fd);
        modbus_set_socket(ctx, -1);
        modbus_close(ctx);
        close(library_fd);
    } else {
        modbus_close(ctx);
    }
    release_line();
}
#else
// Windows opens a COM port for one program at a time, and a killed
// program's port is closed with it: there is no line to claim.
void release_line() {}

// Readies the open line for the request. libmodbus 3.1.12 and later wait
// for a reply only on a descriptor from 0 up, but their Windows serial
// backend keeps its port in a handle of its own and leaves the descriptor
// at -1, so no reply could ever be read. Any such value passes; nothing on
// Windows uses it.
void prepare_for_request(modbus_t *ctx)
{
    if (modbus_get_socket(ctx) < 0)
        modbus_set_socket(ctx, 0);
}

void close_line(modbus_t *ctx) { modbus_close(ctx); }
#endif

// The reason a connection failed. libmodbus's Windows backend does not set
// errno when it cannot open the port; the system's last error says why.
int connection_error()
{
#ifdef _WIN32
    if (errno == 0) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        default:
            return EIO;
        }
    }
#endif
    return errno;
}

void report_connection_failure(int error)
{
    fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(error));
}

void show_usage()
{
    say("MBPEEK compiled with libmodbus version %s on %s at %s\n\n", LIBMODBUS_VERSION_STRING,
        __DATE__, __TIME__);
    say("Usage: mbpeek port address [baud]\n");
    say("Default baud is %ld\n\n", kDefaultBaud);
    say("Example:\n");
    say("./mbpeek com1 0x1FF\n");
}

// The protocol address that the address argument names; false, having
// said why, when it names none.
bool parse_address(const char *text, int *register_address)
{
    long address_argument = strtol(text, nullptr, 16);
    if (address_argument < kFirstAddress || address_argument > kLastAddress) {
        say("Invalid address: %s\n", text);
        say("Supported addresses: 0x%lX to 0x%lX\n", kFirstAddress, kLastAddress);
        return false;
    }
    *register_address = static_cast<int>(address_argument - 1);
    return true;
}

// The baud rate that the argument names; false, having said why, when it
// is none of the supported ones.
bool parse_baud(const char *text, long *baud)
{
    *baud = strtol(text, nullptr, 10);
    if (std::find(std::begin(kBauds), std::end(kBauds), *baud) != std::end(kBauds))
        return true;
    say("Invalid baud: %ld\n", *baud);
    say("Supported bauds:");
    for (long supported : kBauds)
        say("%s %ld", supported == kBauds[0] ? "" : ",", supported);
    say("\n");
    return false;
}

int read_register(int argc, char *argv[])
{
    const int nargs = argc - 1;
    if (nargs < 2) {
        show_usage();
        return -1;
    }
    const char *port = argv[1];
    int register_address = 0;
    if (!parse_address(argv[2], &register_address))
        return -1;
    long baud = kDefaultBaud;
    if (nargs == 3 && !parse_baud(argv[3], &baud))
        return -1;

    Context ctx(modbus_new_rtu(port, static_cast<int>(baud), 'N', 8, 2));
    if (!ctx) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        return -1;
    }

    modbus_set_debug(ctx.get(), 1);
    modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_slave(ctx.get(), kSlave);
    say("MODBUS_ERROR_RECOVERY_LINK = %d\n", MODBUS_ERROR_RECOVERY_LINK);

#ifndef _WIN32
    if (!claim_line(port)) {
        report_connection_failure(EBUSY);
        return -1;
    }
#endif
    errno = 0;
    if (modbus_connect(ctx.get()) == -1) {
        report_connection_failure(connection_error());
        release_line();
        return -1;
    }
    prepare_for_request(ctx.get());

    say("modbus_read_registers(SLAVE %d, ADDRESS 0x%04X): ", kSlave,
        static_cast<unsigned>(register_address));
    uint16_t value = 0;
    int status = -1;
    if (modbus_read_registers(ctx.get(), register_address, 1, &value) == 1) {
        say("OK\n");
        say("ADDRESS 0x%04X, REG 0x%04X\n", static_cast<unsigned>(register_address),
            static_cast<unsigned>(value));
        status = 0;
    } else {
        say("FAILED\n");
    }

    close_line(ctx.get());
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
#ifndef _WIN32
    if (!open_closed_standard_descriptors())
        return -1;
#endif
    // The library writes its trace through the same stdio streams. Without
    // a buffer every byte leaves when it is written, so its trace, our lines
    // and the errors on standard error keep their order in one pipe or
    // file, partial lines included.
    setvbuf(stdout, nullptr, _IONBF, 0);

    int status = read_register(argc, argv);

    if (fflush(stdout) == EOF || ferror(stdout)) {
        fprintf(stderr, "mbpeek: write error: %s\n", strerror(stdout_error ? stdout_error : EIO));
        return -1;
    }
    return status;
}
