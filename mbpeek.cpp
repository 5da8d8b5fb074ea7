// mbpeek: read one holding register from Modbus RTU slave 1 and show the
// library's trace of every frame on the way. The run, from its arguments
// to its status; the port's claim, which keeps other programs off the
// line meanwhile, is in port_claim.h.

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

#include "port_claim.h"
#include "what_to_check.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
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
// What a connection fails with when the port's name led to another line
// than the one claimed.
constexpr int kNotTheClaimedPort = ENXIO;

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
#endif

#ifdef _WIN32
// libmodbus 3.1.12 and later wait for a reply only on a descriptor from 0
// up, but their Windows serial backend keeps its port in a handle of its
// own and leaves the descriptor at -1, so no reply could ever be read. Any
// such value passes; nothing on Windows uses it.
void let_library_wait_for_reply(modbus_t *ctx)
{
    if (modbus_get_socket(ctx) < 0)
        modbus_set_socket(ctx, 0);
}
#endif

#ifdef _WIN32
// The name Windows opens a port by: COM10 and above only as \\.\COM10,
// so comN (in any case) with N of 10 or more becomes that; any other name
// is left as given.
const char *windows_port_name(const char *given, char (&device)[32])
{
    if (_strnicmp(given, "com", 3) != 0)
        return given;
    const size_t digits = strspn(given + 3, "0123456789");
    if (digits == 0 || digits > 9 || given[3 + digits] != '\0')
        return given;
    const long number = strtol(given + 3, nullptr, 10);
    if (number < 10)
        return given;
    snprintf(device, sizeof device, "\\\\.\\COM%ld", number);
    return device;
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

int run(int argc, char *argv[])
{
    const int nargs = argc - 1;
    if (nargs < 2) {
        show_usage();
        return -1;
    }
#ifdef _WIN32
    char device_name[32];
    const char *port = windows_port_name(argv[1], device_name);
#else
    const char *port = argv[1];
#endif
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

    switch (claim_port(ctx.get(), port)) {
    case PortClaim::kOurs:
        break;
    case PortClaim::kHeld:
        report_connection_failure(EBUSY);
        return -1;
    case PortClaim::kInExclusiveUse:
        report_connection_failure(EBUSY);
        say_who_else_has_it_open(port, claimed_device(port));
        return -1;
    case PortClaim::kMoved:
        report_connection_failure(kNotTheClaimedPort);
        return -1;
    }
    errno = 0;
    if (modbus_connect(ctx.get()) == -1) {
        const int error = connection_error();
        report_connection_failure(error);
        let_go_of_port();
        say_what_to_check_after_connection(port, claimed_device(port), error);
        return -1;
    }
    // Nothing is sent on a line that is not the one claimed.
    if (!library_line_is_claimed(ctx.get())) {
        say_not_the_claimed_port(port, "the library opened it");
        close_line_and_let_go(ctx.get());
        report_connection_failure(kNotTheClaimedPort);
        return -1;
    }
    note_line_opened(port, baud);
#ifdef _WIN32
    let_library_wait_for_reply(ctx.get());
#endif

    say("modbus_read_registers(SLAVE %d, ADDRESS 0x%04X): ", kSlave,
        static_cast<unsigned>(register_address));
    uint16_t value = 0;
    int status = -1;
    note_request_out(ctx.get());
    errno = 0;
    const bool answered = modbus_read_registers(ctx.get(), register_address, 1, &value) == 1;
    const int read_error = errno;
    note_request_done();
    // Link recovery opens the port's name again, which may since lead to
    // another line: an answer read there is no answer from this port.
    const bool on_claimed_line = library_line_is_claimed(ctx.get());
    if (answered && on_claimed_line) {
        say("OK\n");
        say("ADDRESS 0x%04X, REG 0x%04X\n", static_cast<unsigned>(register_address),
            static_cast<unsigned>(value));
        status = 0;
    } else {
        say("FAILED\n");
    }
    if (!on_claimed_line)
        say_not_the_claimed_port(port, "the library opened it again");
    const bool library_holds_line = modbus_get_socket(ctx.get()) >= 0;
    close_line_and_let_go(ctx.get());
    if (!answered && on_claimed_line)
        say_what_to_check_after_read(port, claimed_device(port), baud, read_error,
                                     library_holds_line);
    return status;
}

} // namespace

// The status a failed run ends with. On Windows, -1 would reach cmd's
// %ERRORLEVEL% as -1, and its usual "if errorlevel 1" (true for 1 and
// above) would take every failure for a success; a POSIX shell sees 255.
#ifdef _WIN32
constexpr int kFailure = 255;
#else
constexpr int kFailure = -1;
#endif

int main(int argc, char *argv[])
{
#ifndef _WIN32
    if (!open_closed_standard_descriptors())
        return kFailure;
#endif
    // The library writes its trace through the same stdio streams. Without
    // a buffer every byte leaves when it is written, so its trace, our lines
    // and the errors on standard error keep their order in one pipe or
    // file, partial lines included.
    setvbuf(stdout, nullptr, _IONBF, 0);

    // Refused at once: with rights its user lacks, nothing more runs, the
    // handlers of the process's end included.
    if (runs_with_borrowed_rights()) {
        fprintf(stderr, "mbpeek: refusing to run with rights its user does not have "
                        "(set-user-ID, set-group-ID or file capabilities)\n");
        _exit(kFailure);
    }
    const bool register_read = run(argc, argv) == 0;

    if (fflush(stdout) == EOF || ferror(stdout)) {
        fprintf(stderr, "mbpeek: write error: %s\n", strerror(stdout_error ? stdout_error : EIO));
        return kFailure;
    }
    return register_read ? 0 : kFailure;
}
