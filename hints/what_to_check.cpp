// What a failed run says to check (see what_to_check.h). Its texts are one
// table, which the manual page lists under DIAGNOSTICS and the README's
// field guide quotes.

#include "what_to_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <modbus.h>

#include "port_survey.h"

namespace {

enum class Hint : uint8_t {
    kNoReply,
    kNoReplyWiring,
    kBadCrc,
    kAnotherSlave,
    kException1,
    kException2,
    kException3,
    kException4,
    kException5,
    kException6,
    kException7,
    kException8,
    kException10,
    kException11,
    kUnnamedException,
    kReplyNotTheAnswer,
    kReplyTaken,
    kPortGone,
    kHungUp,
    kOtherSession,
    kSerialConsole,
    kAliasOf,
    kAlias,
    kAlsoOpenIn,
    kAskFuser,
    kNoSerialPort,
    kListedPort,
    kListedPortById,
    kNoSerialPortAtAll,
    kJoinGroup,
    kAskForGroup,
    kGroupMayNotOpen,
    kWindowsPortInUse,
};

// The text held in the table itself, not pointed to: a table of pointers
// would be relocated, a page written, on every run, failed or not.
struct HintText {
    Hint hint;
    // cppcheck-suppress unusedStructMember ; read in text_of, through find_if
    char text[224];
};

// Each a line of its own; %s, %ld and %lld are what varies.
// clang-format off
constexpr HintText kHints[] = {
    {Hint::kNoReply, "mbpeek: no reply: check that the slave's address is 1 and that it runs at %ld bauds, 8N2 (most 8N1 slaves answer too)"},
    {Hint::kNoReplyWiring, "mbpeek: then the wiring (A to A, B to B), the bus's termination at both ends, and another program on the port"},
    {Hint::kBadCrc, "mbpeek: a reply with a wrong CRC: check the baud rate and framing, noise on the cable and its termination, a second master on the bus, and an adapter that echoes (received bytes that begin with the request's own)"},
    {Hint::kAnotherSlave, "mbpeek: another slave's reply: a device at another address answered, another master polls the bus, or (with libmodbus 3.1.6) noise"},
    {Hint::kException1, "mbpeek: exception 1, illegal function: the slave has no holding registers to read (function 3); an input register (3xxxx, function 4) cannot be read with mbpeek"},
    {Hint::kException2, "mbpeek: exception 2, illegal data address: the slave has no register there; check the address argument, the register's number counted from 1, in hexadecimal"},
    {Hint::kException3, "mbpeek: exception 3, illegal data value: the slave refuses to read that one register alone; its manual says which blocks it reads"},
    {Hint::kException4, "mbpeek: exception 4, slave device failure: the slave failed as it read the register; its own display or log says why"},
    {Hint::kException5, "mbpeek: exception 5, acknowledge: the slave has the request and needs longer; read again in a while"},
    {Hint::kException6, "mbpeek: exception 6, slave busy: the slave is busy with a long task; read again in a while"},
    {Hint::kException7, "mbpeek: exception 7, negative acknowledge: the slave cannot carry out the request; its manual says when it can"},
    {Hint::kException8, "mbpeek: exception 8, memory parity error: the slave's memory failed its check; the device needs service"},
    {Hint::kException10, "mbpeek: exception 10, gateway path unavailable: a gateway answered for a device it has no path to; check its routing"},
    {Hint::kException11, "mbpeek: exception 11, gateway target failed to respond: the device behind the gateway is off, unwired or at another address"},
    {Hint::kUnnamedException, "mbpeek: an exception code that Modbus does not name: the slave's own; its manual says what it means"},
    {Hint::kReplyNotTheAnswer, "mbpeek: a reply that does not fit the request: the slave's firmware, another master on the bus, or an adapter that echoes (received bytes that begin with the request's own)"},
    {Hint::kReplyTaken, "mbpeek: another program read the reply first: one that reads the port without a lock (cat, a logger, a script)"},
    {Hint::kPortGone, "mbpeek: the port went away: check the adapter's cable and hub; sudo dmesg says what the system saw"},
    {Hint::kHungUp, "mbpeek: the port was hung up: a session that had it as its terminal ended, its modem lines dropped the carrier, or the adapter reset; sudo dmesg says what the system saw"},
    {Hint::kOtherSession, "mbpeek: %s is the terminal of another session, that of %s (pid %lld), which may type into what this run reads: quit that program first"},
    {Hint::kSerialConsole, "mbpeek: %s is a serial console's login terminal, that of %s (pid %lld): turn the console off (on a Raspberry Pi: sudo raspi-config, Interface Options, Serial Port, no login shell)"},
    {Hint::kAliasOf, "mbpeek: %s is another name for the terminal %s, which no lock can hold by this name: give %s"},
    {Hint::kAlias, "mbpeek: %s leads to another terminal at each open, which no lock can hold: give the port's own name"},
    {Hint::kAlsoOpenIn, "mbpeek: %s is also open in %s (pid %lld)"},
    {Hint::kAskFuser, "mbpeek: no program this run may look into has the port open; sudo fuser -v %s names any other"},
    {Hint::kNoSerialPort, "mbpeek: %s is no serial port; the serial ports here are:"},
    {Hint::kListedPort, "mbpeek:   %s"},
    {Hint::kListedPortById, "mbpeek:   %s, also %s"},
    {Hint::kNoSerialPortAtAll, "mbpeek: %s is no serial port, and this system has none; once plugged in, an adapter is named by sudo dmesg"},
    {Hint::kJoinGroup, "mbpeek: %s belongs to the group %s, which this user is not in: sudo adduser $USER %s, then log out and in again"},
    {Hint::kAskForGroup, "mbpeek: %s belongs to the group %s, which this user is not in: ask an administrator for access"},
    {Hint::kGroupMayNotOpen, "mbpeek: %s is not open to its group %s, which this user is in: ask an administrator for access"},
    {Hint::kWindowsPortInUse, "mbpeek: another program has %s open: close it"},
};
// clang-format on

const char *text_of(Hint hint)
{
    const auto *found = std::find_if(std::begin(kHints), std::end(kHints),
                                     [hint](const HintText &entry) { return entry.hint == hint; });
    return found != std::end(kHints) ? found->text : "";
}

// Says a hint, filled with what varies, as a line of standard error.
void say(Hint hint, ...)
{
    va_list args;
    va_start(args, hint);
    vfprintf(stderr, text_of(hint), args);
    va_end(args);
    fputc('\n', stderr);
}

// The exception hint for what the library reports of an exception code.
struct ExceptionHint {
    int error;
    // cppcheck-suppress unusedStructMember ; read in says_exception, through find_if
    Hint hint;
};
constexpr ExceptionHint kExceptions[] = {
    {EMBXILFUN, Hint::kException1},  {EMBXILADD, Hint::kException2},
    {EMBXILVAL, Hint::kException3},  {EMBXSFAIL, Hint::kException4},
    {EMBXACK, Hint::kException5},    {EMBXSBUSY, Hint::kException6},
    {EMBXNACK, Hint::kException7},   {EMBXMEMPAR, Hint::kException8},
    {EMBXGPATH, Hint::kException10}, {EMBXGTAR, Hint::kException11},
};

bool says_exception(int error, Hint *hint)
{
    const auto *found =
        std::find_if(std::begin(kExceptions), std::end(kExceptions),
                     [error](const ExceptionHint &exception) { return exception.error == error; });
    if (found != std::end(kExceptions)) {
        *hint = found->hint;
        return true;
    }
    // A code no Modbus names: 0 and 9 reach errno as they are, 12 and up
    // as an invalid one.
    if (error == EMBBADEXC || error == MODBUS_ENOBASE || error == MODBUS_ENOBASE + 9) {
        *hint = Hint::kUnnamedException;
        return true;
    }
    return false;
}

void say_serial_ports(const char *port)
{
    SerialPort ports[kMostPortsListed];
    const int count = list_serial_ports(ports);
    if (count == 0) {
        say(Hint::kNoSerialPortAtAll, port);
        return;
    }
    say(Hint::kNoSerialPort, port);
    for (int i = 0; i < count; i++) {
        if (ports[i].by_id[0] != '\0')
            say(Hint::kListedPortById, ports[i].device, ports[i].by_id);
        else
            say(Hint::kListedPort, ports[i].device);
    }
}

#ifndef _WIN32
void say_group(const char *port, const char *device)
{
    const PortGroup group = port_group(device);
    if (!group.known)
        return;
    if (group.member)
        say(Hint::kGroupMayNotOpen, port, group.name);
    else if (strcmp(group.name, "dialout") == 0 || strcmp(group.name, "uucp") == 0)
        say(Hint::kJoinGroup, port, group.name, group.name);
    else
        say(Hint::kAskForGroup, port, group.name);
}
#endif

} // namespace

void say_line_lost(LineLeft line)
{
    say(line == LineLeft::kHungUp ? Hint::kHungUp : Hint::kPortGone);
}

void say_other_session(const char *port, const char *name, long long pid)
{
    const char *shown = name[0] != '\0' ? name : "?";
    const bool login = strcmp(name, "login") == 0 ||
                       (strlen(name) >= 5 && strcmp(name + strlen(name) - 5, "getty") == 0);
    say(login ? Hint::kSerialConsole : Hint::kOtherSession, port, shown, pid);
}

void say_alias(const char *port, const char *leads_to)
{
    if (leads_to[0] != '\0')
        say(Hint::kAliasOf, port, leads_to, leads_to);
    else
        say(Hint::kAlias, port);
}

void say_who_else_has_it_open(const char *port, const char *device)
{
    const PortUsers found = find_port_users(device);
    for (int i = 0; i < found.count; i++)
        say(Hint::kAlsoOpenIn, port, found.users[i].name, found.users[i].pid);
#ifndef _WIN32
    if (found.count == 0 && !found.everyone_seen)
        say(Hint::kAskFuser, port);
#endif
}

void say_what_to_check_after_connection(const char *port, const char *device, int error)
{
    switch (error) {
    case ENOENT:
    case ENOTTY:
    case EISDIR:
    case EIO:
        say_serial_ports(port);
        break;
    case EACCES:
#ifdef _WIN32
        say(Hint::kWindowsPortInUse, port);
#else
        say_group(port, device);
#endif
        break;
    default:
        break;
    }
}

void say_what_to_check_after_read(const char *port, const char *device, long baud, int error,
                                  LineLeft line)
{
    Hint exception = Hint::kNoReply;
    if (says_exception(error, &exception)) {
        say(exception);
        return;
    }
    switch (error) {
    case EMBBADCRC:
        say(Hint::kBadCrc);
        return;
#ifdef EMBBADSLAVE
    case EMBBADSLAVE:
        say(Hint::kAnotherSlave);
        return;
#endif
    case EMBBADDATA:
    case EMBMDATA:
        say(Hint::kReplyNotTheAnswer);
        return;
    default:
        break;
    }
    // No reply, or none read: the line itself first.
    if (line != LineLeft::kHeld) {
        say_line_lost(line);
        return;
    }
    switch (error) {
    case ECONNRESET:
    case EAGAIN:
        say(Hint::kReplyTaken);
        say_who_else_has_it_open(port, device);
        return;
    case EIO:
        say(Hint::kPortGone);
        return;
    default:
        break;
    }
#ifdef _WIN32
    // A failed read on Windows may leave no error number: it is most
    // often the time-out.
    const bool timed_out = error == ETIMEDOUT || error == 0;
#else
    const bool timed_out = error == ETIMEDOUT;
#endif
    if (!timed_out)
        return;
    say(Hint::kNoReply, baud);
    say(Hint::kNoReplyWiring);
    say_who_else_has_it_open(port, device);
}
