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

// The line as this run found it, held from before the library touches it
// until after the library has closed it. Set before the signal handlers
// that read it are installed, and not changed while they are.
int line_fd = -1;
bool line_has_settings = false;
struct termios line_settings;

// Ends the run by the signal that came, as it would have ended without a
// handler, but with the line's settings put back first. Only
// async-signal-safe calls here.
void restore_line_and_die(int signal_number)
{
    if (line_has_settings)
        tcsetattr(line_fd, TCSANOW, &line_settings);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Opens the port for this run alone, before libmodbus opens and configures
// it: two runs at once on one line would each take the other's reply, and
// a refused run must not have changed the holder's settings. False only
// when another process holds the line; a port that cannot be opened here
// is left for libmodbus to open and report.
bool hold_line(const char *port)
{
    line_fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line_fd == -1)
        return true;
    if (flock(line_fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        close(line_fd);
        line_fd = -1;
        return false;
    }
    line_has_settings = tcgetattr(line_fd, &line_settings) == 0;
    if (line_has_settings) {
        // A signal that ends the run puts the settings back on its way out;
        // one that the caller ignores (nohup, a background job) stays so.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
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
    return true;
}

// Puts the line's settings back, whatever the library left (after a
// reopen in recovery it keeps its own), and lets the line go.
void release_line()
{
    if (line_fd == -1)
        return;
    if (line_has_settings)
        tcsetattr(line_fd, TCSANOW, &line_settings);
    line_has_settings = false;
    close(line_fd);
    line_fd = -1;
}

// Readies the open line for the request: what waits on it is no reply to
// this run, but the rest of an answer to a run that was killed, or noise
// since the open.
void prepare_for_request(modbus_t *ctx) { tcflush(modbus_get_socket(ctx), TCIFLUSH); }
#else
// Windows opens a COM port for one program at a time, and a killed
// program's port is closed with it: there is no line to hold.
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

int read_register(int argc, char *argv[])
{
    const int nargs = argc - 1;
    if (nargs < 2) {
        say("MBPEEK compiled with libmodbus version %s on %s at %s\n\n", LIBMODBUS_VERSION_STRING,
            __DATE__, __TIME__);
        say("Usage: mbpeek port address [baud]\n");
        say("Default baud is %ld\n\n", kDefaultBaud);
        say("Example:\n");
        say("./mbpeek com1 0x1FF\n");
        return -1;
    }

    const char *port = argv[1];
    long address_argument = strtol(argv[2], nullptr, 16);
    if (address_argument < kFirstAddress || address_argument > kLastAddress) {
        say("Invalid address: %s\n", argv[2]);
        say("Supported addresses: 0x%lX to 0x%lX\n", kFirstAddress, kLastAddress);
        return -1;
    }
    int register_address = static_cast<int>(address_argument - 1);

    long baud = kDefaultBaud;
    if (nargs == 3) {
        baud = strtol(argv[3], nullptr, 10);
        if (std::find(std::begin(kBauds), std::end(kBauds), baud) == std::end(kBauds)) {
            say("Invalid baud: %ld\n", baud);
            say("Supported bauds:");
            for (long supported : kBauds)
                say("%s %ld", supported == kBauds[0] ? "" : ",", supported);
            say("\n");
            return -1;
        }
    }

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
    if (!hold_line(port)) {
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

    modbus_close(ctx.get());
    release_line();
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
