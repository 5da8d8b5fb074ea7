// What a failed run says to check (see what_to_check.h). Its texts are one
// table, which the manual page lists under DIAGNOSTICS and the README's
// field guide quotes.

#include "what_to_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <modbus.h>

#include "port_survey.h"
#include "voice.h"

namespace {

enum class Hint : uint8_t {
    kNoReply,
    kOtherBaudRate,
    kNoReplyWiring,
    kEcho,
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
    kBadException,
    kReplyNotTheAnswer,
    kReplyTaken,
    kPortGone,
    kHungUp,
    kOtherSession,
    kSerialConsole,
    kAliasOf,
    kAliasOfConsole,
    kAliasOfConsoleAtAll,
    kAlias,
    kAlsoOpenIn,
    kAskFuser,
    kNoSuchPort,
    kNoSuchPortAtAll,
    kNoDevice,
    kNoDeviceAtAll,
    kNoSerialPort,
    kNoSerialPortAtAll,
    kListedPort,
    kListedPortById,
    kNotOpened,
    kJoinGroup,
    kLogInAgain,
    kAskForGroup,
    kGroupMayNotOpen,
    kWindowsPortInUse,
    kWindowsNotOpened,
};

// The text held in the table itself, not pointed to: a table of pointers
// would be relocated, a page written, on every run, failed or not.
struct HintText {
    Hint hint;
    // cppcheck-suppress unusedStructMember ; read in text_of, through find_if
    char text[232];
};

// Each a line of its own, said after "mbpeek: "; %s, %ld and %lld are
// what varies.
// clang-format off
constexpr HintText kHints[] = {
    {Hint::kNoReply, "no reply, or one cut short: check that the slave's address is 1, the only one mbpeek asks, and that it runs at %ld bauds, 8N2 (most 8N1 slaves answer too)"},
    {Hint::kOtherBaudRate, "another baud rate is the third argument: 9600, 19200, 38400, 57600 or 115200"},
    {Hint::kNoReplyWiring, "then the wiring (A to A, B to B, or the two swapped: makers label them both ways), the bus's termination at both ends, and another program on the port"},
    {Hint::kEcho, "if the received bytes begin with the request's own, the adapter echoes it: turn its echo off (a jumper or switch on most adapters)"},
    {Hint::kBadCrc, "a reply with a wrong CRC: check the baud rate and framing first (a slave at another rate garbles every byte), then noise on the cable and its termination"},
    {Hint::kAnotherSlave, "a reply from another slave address than 1: check the baud rate and framing first (a slave at another rate garbles every byte, its address among them), then another device at that address and another master on the bus"},
    {Hint::kException1, "exception 1, illegal function: the slave has no holding registers to read (function 3); an input register (3xxxx, function 4) cannot be read with mbpeek"},
    {Hint::kException2, "exception 2, illegal data address: the slave has no register there; check the address argument, the register's number counted from 1, in hexadecimal"},
    {Hint::kException3, "exception 3, illegal data value: the slave refuses to read that one register alone; its manual says which blocks it reads"},
    {Hint::kException4, "exception 4, slave device failure: the slave failed as it read the register; its own display or log says why"},
    {Hint::kException5, "exception 5, acknowledge: the slave has the request and needs longer; read again in a while"},
    {Hint::kException6, "exception 6, slave busy: the slave is busy with a long task; read again in a while"},
    {Hint::kException7, "exception 7, negative acknowledge: the slave cannot carry out the request; its manual says when it can"},
    {Hint::kException8, "exception 8, memory parity error: the slave's memory failed its check; the device needs service"},
    {Hint::kException10, "exception 10, gateway path unavailable: a gateway answered for a device it has no path to; check its routing"},
    {Hint::kException11, "exception 11, gateway target failed to respond: the device behind the gateway is off, unwired or at another address"},
    {Hint::kUnnamedException, "an exception code that Modbus does not name: the slave's own; its manual says what it means"},
    {Hint::kBadException, "an exception code that Modbus does not name (12 or more), or an exception to another function than 3: the slave's manual names its own codes; otherwise its firmware or another master on the bus"},
    {Hint::kReplyNotTheAnswer, "a reply that does not fit the request: the slave's firmware, another master on the bus, or an adapter that echoes (received bytes that begin with the request's own)"},
    {Hint::kReplyTaken, "another program read the reply first: one that reads the port without a lock (cat, a logger, a script)"},
    {Hint::kPortGone, "the port went away: check the adapter's cable and hub; sudo dmesg says what the system saw"},
    {Hint::kHungUp, "the port was hung up: a session that had it as its terminal ended, its modem lines dropped the carrier, or the adapter reset; sudo dmesg says what the system saw"},
    {Hint::kOtherSession, "%s is the terminal of another session, that of %s (pid %lld), which may type into what this run reads: quit that program first"},
    {Hint::kSerialConsole, "%s is a serial console's login terminal, that of %s (pid %lld): turn the console off (on a Raspberry Pi: sudo raspi-config, Interface Options, Serial Port, no login shell)"},
    {Hint::kAliasOf, "%s is another name for the terminal %s, which no lock can hold by this name: give %s"},
    {Hint::kAliasOfConsole, "%s leads to the virtual console %s, which is no serial port; the serial ports here are:"},
    {Hint::kAliasOfConsoleAtAll, "%s leads to the virtual console %s, which is no serial port, and this system has none; once plugged in, an adapter is named by sudo dmesg"},
    {Hint::kAlias, "%s leads to another terminal at each open, which no lock can hold: give the port's own name"},
    {Hint::kAlsoOpenIn, "%s is also open in %s (pid %lld)"},
    {Hint::kAskFuser, "no program this run may look into has the port open; sudo fuser -v %s names any other"},
    {Hint::kNoSuchPort, "%s does not exist; the serial ports here are:"},
    {Hint::kNoSuchPortAtAll, "%s does not exist, and this system has no serial port; once plugged in, an adapter is named by sudo dmesg"},
    {Hint::kNoDevice, "%s has no device behind it: an adapter unplugged while its node stayed, or a port or driver this system lacks; the serial ports here are:"},
    {Hint::kNoDeviceAtAll, "%s has no device behind it, and this system has no serial port; once plugged in, an adapter is named by sudo dmesg"},
    {Hint::kNoSerialPort, "%s is no serial port; the serial ports here are:"},
    {Hint::kNoSerialPortAtAll, "%s is no serial port, and this system has none; once plugged in, an adapter is named by sudo dmesg"},
    {Hint::kListedPort, "  %s"},
    {Hint::kListedPortById, "  %s, also %s"},
    {Hint::kNotOpened, "%s would not open as a serial line, for the reason above; sudo dmesg says what the system saw"},
    {Hint::kJoinGroup, "%s belongs to the group %s, which this user is not in: sudo adduser $USER %s, then log out and in again"},
    {Hint::kLogInAgain, "%s belongs to the group %s, which this user was given after this session began: log out and in again"},
    {Hint::kAskForGroup, "%s belongs to the group %s, which this user is not in: ask an administrator for access"},
    {Hint::kGroupMayNotOpen, "%s is not open to its group %s, which this user is in: ask an administrator for access"},
    {Hint::kWindowsPortInUse, "another program has %s open: close it"},
    {Hint::kWindowsNotOpened, "%s would not open as a serial line, for the LastError above: unplug the adapter and plug it in again; Device Manager says whether its driver works"},
};
// clang-format on

const char *text_of(Hint hint)
{
    const auto *found = std::find_if(std::begin(kHints), std::end(kHints),
                                     [hint](const HintText &entry) { return entry.hint == hint; });
    return found != std::end(kHints) ? found->text : "";
}

// Says a hint, filled with what varies, through the one voice.
template <typename... Args> void hint(Hint which, Args... args)
{
    // The texts are this table's own, with what varies in their place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    tell(text_of(which), args...);
#pragma GCC diagnostic pop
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
    // A code no Modbus names: 0 and 9 reach errno as they are. (12 and up
    // reach it as an invalid one, which an exception to another function
    // than the request's is too.)
    if (error == MODBUS_ENOBASE || error == MODBUS_ENOBASE + 9) {
        *hint = Hint::kUnnamedException;
        return true;
    }
    return false;
}

// The serial ports this system has, after the line that heads them, which
// says what the port is (head) or, where there are none, what it is and
// that (none); leads_to, for the texts that name it, what the port's name
// leads to (a text that does not takes no more than the port).
void say_serial_ports(const char *port, Hint head, Hint none, const char *leads_to = "")
{
    SerialPort ports[kMostPortsListed];
    const int count = list_serial_ports(ports);
    if (count == 0) {
        hint(none, port, leads_to);
        return;
    }
    hint(head, port, leads_to);
    for (int i = 0; i < count; i++) {
        if (ports[i].by_id[0] != '\0')
            hint(Hint::kListedPortById, ports[i].device, ports[i].by_id);
        else
            hint(Hint::kListedPort, ports[i].device);
    }
}

#ifndef _WIN32
void say_group(const char *port, const char *device)
{
    const PortGroup group = port_group(device);
    if (!group.known)
        return;
    if (group.member)
        hint(Hint::kGroupMayNotOpen, port, group.name);
    else if (group.listed)
        hint(Hint::kLogInAgain, port, group.name);
    else if (strcmp(group.name, "dialout") == 0 || strcmp(group.name, "uucp") == 0)
        hint(Hint::kJoinGroup, port, group.name, group.name);
    else
        hint(Hint::kAskForGroup, port, group.name);
}
#endif

} // namespace

void say_line_lost(LineLeft line)
{
    hint(line == LineLeft::kHungUp ? Hint::kHungUp : Hint::kPortGone);
}

void say_other_session(const char *port, const char *name, long long pid)
{
    const char *shown = name[0] != '\0' ? name : "?";
    const bool login = strcmp(name, "login") == 0 ||
                       (strlen(name) >= 5 && strcmp(name + strlen(name) - 5, "getty") == 0);
    hint(login ? Hint::kSerialConsole : Hint::kOtherSession, port, shown, pid);
}

void say_alias(const char *port, const char *leads_to)
{
    // A virtual console (/dev/tty1 and on) is no port to give instead, as
    // /dev/tty0, the one in front, leads to: a slip for /dev/ttyS0, say.
    const bool console = strncmp(leads_to, "/dev/tty", 8) == 0 && leads_to[8] != '\0' &&
                         strspn(leads_to + 8, "0123456789") == strlen(leads_to + 8);
    if (console)
        say_serial_ports(port, Hint::kAliasOfConsole, Hint::kAliasOfConsoleAtAll, leads_to);
    else if (leads_to[0] != '\0')
        hint(Hint::kAliasOf, port, leads_to, leads_to);
    else
        hint(Hint::kAlias, port);
}

void say_who_else_has_it_open(const char *port, const char *device)
{
    const PortUsers found = find_port_users(device);
    for (int i = 0; i < found.count; i++)
        hint(Hint::kAlsoOpenIn, port, found.users[i].name, found.users[i].pid);
#ifndef _WIN32
    if (found.count == 0 && !found.everyone_seen)
        hint(Hint::kAskFuser, port);
#endif
}

void say_what_to_check_after_connection(const char *port, [[maybe_unused]] const char *device,
                                        int error)
{
    switch (error) {
    case ENOENT:
        say_serial_ports(port, Hint::kNoSuchPort, Hint::kNoSuchPortAtAll);
        return;
    case ENXIO:
        say_serial_ports(port, Hint::kNoDevice, Hint::kNoDeviceAtAll);
        return;
    case ENOTTY:
    case EISDIR:
        say_serial_ports(port, Hint::kNoSerialPort, Hint::kNoSerialPortAtAll);
        return;
    case EACCES:
#ifdef _WIN32
        hint(Hint::kWindowsPortInUse, port);
#else
        say_group(port, device);
#endif
        return;
    case EIO:
#ifdef _WIN32
        // Any error of Windows's but those above, as libmodbus's line
        // before gives it: the port's name was no fault.
        hint(Hint::kWindowsNotOpened, port);
#else
        // A ttyS port with no UART behind it.
        say_serial_ports(port, Hint::kNoSerialPort, Hint::kNoSerialPortAtAll);
#endif
        return;
    default:
        hint(Hint::kNotOpened, port);
        return;
    }
}

void say_what_to_check_after_read(const char *port, const char *device, long baud, int address,
                                  int error, LineLeft line)
{
    // Where the reply's count would be the echo's third byte, the address's
    // high byte: up to 0x0A00 an echo and the reply make a frame with a
    // wrong CRC; from 0x0B00 they fall short of it and time out; from
    // 0xFC00 they claim more than a frame holds.
    const int echo_count = address >> 8;
    Hint exception = Hint::kNoReply;
    if (says_exception(error, &exception)) {
        hint(exception);
        return;
    }
    switch (error) {
    case EMBBADCRC:
        hint(Hint::kBadCrc);
        if (echo_count <= 0x0A)
            hint(Hint::kEcho);
        return;
#ifdef EMBBADSLAVE
    case EMBBADSLAVE:
        hint(Hint::kAnotherSlave);
        return;
#endif
    case EMBBADEXC:
        hint(Hint::kBadException);
        return;
    case EMBBADDATA:
    case EMBMDATA:
        hint(Hint::kReplyNotTheAnswer);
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
        hint(Hint::kReplyTaken);
        say_who_else_has_it_open(port, device);
        return;
    case EIO:
        hint(Hint::kPortGone);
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
    hint(Hint::kNoReply, baud);
    hint(Hint::kOtherBaudRate);
    hint(Hint::kNoReplyWiring);
    if (echo_count >= 0x0B && echo_count < 0xFC)
        hint(Hint::kEcho);
    say_who_else_has_it_open(port, device);
}
