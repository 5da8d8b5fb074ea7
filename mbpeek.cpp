// mbpeek: read one holding register from Modbus RTU slave 1 and show the
// library's trace of every frame on the way. The run, from its arguments
// to its status; the port's claim, which keeps other programs off the
// line meanwhile and drives the library on it, is in claim/claim.h.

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

#include "claim/claim.h"
#include "hints/voice.h"
#include "hints/what_to_check.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif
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

__attribute__((format(printf, 1, 2))) void print(const char *format, ...)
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

// Whether the process runs with rights its user lacks (set-user-ID,
// set-group-ID, file capabilities), which a run must never lend to its
// user: another user's terminal opened, its bytes printed.
bool runs_with_borrowed_rights()
{
#if __has_include(<sys/auxv.h>)
    return getauxval(AT_SECURE) != 0;
#else
    return getuid() != geteuid() || getgid() != getegid();
#endif
}
#else
bool open_closed_standard_descriptors() { return true; }
bool runs_with_borrowed_rights() { return false; }
#endif

void report_connection_failure(int error)
{
    fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(error));
}

void show_usage()
{
    print("MBPEEK compiled with libmodbus version %s on %s at %s\n\n", LIBMODBUS_VERSION_STRING,
          __DATE__, __TIME__);
    print("Usage: mbpeek port address [baud]\n");
    print("Default baud is %ld\n\n", kDefaultBaud);
    print("Example:\n");
    print("./mbpeek com1 0x1FF\n");
}

// The protocol address that the address argument names; false, having
// said why, when it names none.
bool parse_address(const char *text, int *register_address)
{
    long address_argument = strtol(text, nullptr, 16);
    if (address_argument < kFirstAddress || address_argument > kLastAddress) {
        print("Invalid address: %s\n", text);
        print("Supported addresses: 0x%lX to 0x%lX\n", kFirstAddress, kLastAddress);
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
    print("Invalid baud: %ld\n", *baud);
    print("Supported bauds:");
    for (long supported : kBauds)
        print("%s %ld", supported == kBauds[0] ? "" : ",", supported);
    print("\n");
    return false;
}

// What the hints are told of a line that is no longer open as it was.
LineLeft line_left(Claim::Line line)
{
    switch (line) {
    case Claim::kHungUp:
        return LineLeft::kHungUp;
    case Claim::kGone:
        return LineLeft::kGone;
    default:
        return LineLeft::kHeld;
    }
}

int run(int argc, char *argv[])
{
    const int nargs = argc - 1;
    if (nargs < 2) {
        show_usage();
        return -1;
    }
    LibraryPortName library_name;
    const char *port = library_port_name(argv[1], &library_name);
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
    print("MODBUS_ERROR_RECOVERY_LINK = %d\n", MODBUS_ERROR_RECOVERY_LINK);

    Claim claim(ctx.get(), port);
    switch (claim.outcome()) {
    case Claim::kOurs:
        break;
    case Claim::kHeld:
        report_connection_failure(EBUSY);
        return -1;
    case Claim::kInExclusiveUse:
        report_connection_failure(EBUSY);
        say_who_else_has_it_open(port, claim.device());
        return -1;
    case Claim::kMoved:
        report_connection_failure(kNotTheClaimedPort);
        return -1;
    case Claim::kAlias:
        say_alias(port, claim.alias_of());
        report_connection_failure(kNotTheClaimedPort);
        return -1;
    }
    int error = 0;
    switch (claim.open_line(baud, &error)) {
    case Claim::kOpen:
        break;
    case Claim::kOtherSession:
        claim.let_go();
        say_other_session(port, claim.session().name, claim.session().pid);
        report_connection_failure(EBUSY);
        return -1;
    case Claim::kNotClaimed:
        claim.let_go();
        report_connection_failure(kNotTheClaimedPort);
        return -1;
    default:
        report_connection_failure(error);
        claim.let_go();
        say_what_to_check_after_connection(port, claim.device(), error);
        return -1;
    }
    // Nothing is sent on a line hung up since it was claimed: what the
    // library would read there is not the slave's.
    const Claim::Line line = claim.still_open();
    if (line != Claim::kOpen) {
        report_connection_failure(EIO);
        claim.let_go();
        say_line_lost(line_left(line));
        return -1;
    }

    print("modbus_read_registers(SLAVE %d, ADDRESS 0x%04X): ", kSlave,
          static_cast<unsigned>(register_address));
    uint16_t value = 0;
    int read_error = 0;
    const bool answered = claim.read(register_address, &value, &read_error);
    if (answered) {
        print("OK\n");
        print("ADDRESS 0x%04X, REG 0x%04X\n", static_cast<unsigned>(register_address),
              static_cast<unsigned>(value));
    } else {
        print("FAILED\n");
    }
    if (!claim.read_on_claimed_line())
        say_not_the_claimed_port(port, "the library opened it again");
    claim.let_go();
    if (!answered && claim.read_on_claimed_line())
        say_what_to_check_after_read(port, claim.device(), baud, register_address, read_error,
                                     line_left(claim.line_after_read()));
    return answered ? 0 : -1;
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
    // Always true on Windows (and to an analyser that takes that branch).
    // cppcheck-suppress knownConditionTrueFalse
    if (!open_closed_standard_descriptors())
        return kFailure;
    // The library writes its trace through the same stdio streams. Without
    // a buffer every byte leaves when it is written, so its trace, our lines
    // and the errors on standard error keep their order in one pipe or
    // file, partial lines included.
    setvbuf(stdout, nullptr, _IONBF, 0);

    // Refused at once: with rights its user lacks, nothing more runs, the
    // handlers of the process's end included.
    if (runs_with_borrowed_rights()) {
        tell("refusing to run with rights its user does not have (set-user-ID, set-group-ID or "
             "file capabilities)");
        _exit(kFailure);
    }
    const bool register_read = run(argc, argv) == 0;

    if (fflush(stdout) == EOF || ferror(stdout)) {
        tell("write error: %s", strerror(stdout_error ? stdout_error : EIO));
        return kFailure;
    }
    return register_read ? 0 : kFailure;
}
