// What the tests say again and again, named once: the exchange most of them
// make, and the command's own lines that recur. Register 0x1FE holds
// 0x1234 on the virtual slave, and the command reads it given 1FF.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "modbus-crc.h"

// The slave's option that puts 0x1234 in register 0x1FE.
inline const char kPreset[] = "1FE=1234";
// The address argument that reads it: the register plus one.
inline const char kAddress[] = "1FF";

// The request as the library traces it, and as bytes on the line.
inline const std::string kRequestTrace = "[01][03][01][FE][00][01][E4][06]";
inline const std::string kRequestBytes("\x01\x03\x01\xFE\x00\x01\xE4\x06", 8);
// The slave's reply as the library traces it.
inline const std::string kReplyTrace = "<01><03><02><12><34><B5><33>";

// A frame as the library traces it, with its CRC appended: each byte sent
// in brackets, each byte received in angle brackets.
inline std::string frame_trace(std::vector<uint8_t> frame, bool sent)
{
    append_crc(frame);
    std::string trace;
    for (uint8_t byte : frame) {
        char text[8];
        snprintf(text, sizeof text, sent ? "[%02X]" : "<%02X>", byte);
        trace += text;
    }
    return trace;
}

inline const char kRecoveryLine[] = "MODBUS_ERROR_RECOVERY_LINK = 2";
// The library's line once its request has gone out, in every release.
inline const char kWaitingLine[] = "Waiting for a confirmation...";
// The refusal of a port that another program holds: who holds it, named
// by its process name and pid, and how (in a lock file, with flock); then
// the connection message.
inline std::string holder_line(const std::string &port, const std::string &name, long pid,
                               const std::string &how)
{
    return "mbpeek: " + port + " is locked by " + name + " (pid " + std::to_string(pid) + ") " +
           how + ": quit it, then run again";
}
inline const char kBusyLine[] = "ERROR Connection failed: Device or resource busy";
// The progress line for a register, without the trace that follows it.
inline std::string progress_line(const std::string &address)
{
    return "modbus_read_registers(SLAVE 1, ADDRESS 0x" + address + "): ";
}
// The progress line with the request's trace, as it reads for register 0x1FE.
inline const std::string kRequestLine = progress_line("01FE") + kRequestTrace;
inline const char kResultLine[] = "ADDRESS 0x01FE, REG 0x1234";

// The second line of a refused address or baud rate.
inline const char kSupportedAddresses[] = "Supported addresses: 0x1 to 0x10000";
inline const char kSupportedBauds[] = "Supported bauds: 9600, 19200, 38400, 57600, 115200";

// A port under a directory that does not exist; shorter than 16
// characters, which is all a 3.0 libmodbus takes.
inline const char kNoSuchPort[] = "/no/such/ttyMB0";

// What a failed run says to check, on standard error after its verdict.
inline const char kCrcHint[] =
    "mbpeek: a reply with a wrong CRC: check the baud rate and framing first (a slave at another "
    "rate garbles every byte), then noise on the cable and its termination";
// After a wrong CRC, or no reply at an address whose high byte an echo
// would give as a count too great for what comes.
inline const char kEchoHint[] =
    "mbpeek: if the received bytes begin with the request's own, the adapter echoes it: turn its "
    "echo off (a jumper or switch on most adapters)";
// No reply: three lines, the baud rate the run's.
inline std::string no_reply_hint(long baud)
{
    return "mbpeek: no reply, or one cut short: check that the slave's address is 1, the only one "
           "mbpeek asks, and "
           "that it runs at " +
           std::to_string(baud) + " bauds, 8N2 (most 8N1 slaves answer too)";
}
inline const char kOtherBaudRateHint[] =
    "mbpeek: another baud rate is the third argument: 9600, 19200, 38400, 57600 or 115200";
inline const char kNoReplyWiringHint[] =
    "mbpeek: then the wiring (A to A, B to B, or the two swapped: makers label them both ways), "
    "the bus's termination at both ends, and another program on the port";
inline std::string no_reply_hints(long baud)
{
    return no_reply_hint(baud) + "\n" + kOtherBaudRateHint + "\n" + kNoReplyWiringHint;
}
inline const char kException2Hint[] =
    "mbpeek: exception 2, illegal data address: the slave has no register there; check the "
    "address argument, the register's number counted from 1, in hexadecimal";
// Another process that has the port open, named.
inline std::string also_open_in(const std::string &port, const std::string &name, long pid)
{
    return "mbpeek: " + port + " is also open in " + name + " (pid " + std::to_string(pid) + ")";
}
// The line that heads the list of serial ports, for a port that is none,
// by what the connection failed with: which of the two depends on whether
// the system has any.
inline bool heads_the_serial_ports(const std::string &line, const std::string &port, int error)
{
    const std::string plugged_in = "; once plugged in, an adapter is named by sudo dmesg";
    switch (error) {
    case ENOENT:
        return line == "mbpeek: " + port + " does not exist; the serial ports here are:" ||
               line == "mbpeek: " + port + " does not exist, and this system has no serial port" +
                           plugged_in;
    case ENXIO:
        return line == "mbpeek: " + port +
                           " has no device behind it: an adapter unplugged while its node "
                           "stayed, or a port or driver this system lacks; the serial ports "
                           "here are:" ||
               line == "mbpeek: " + port +
                           " has no device behind it, and this system has no serial port" +
                           plugged_in;
    default:
        return line == "mbpeek: " + port + " is no serial port; the serial ports here are:" ||
               line ==
                   "mbpeek: " + port + " is no serial port, and this system has none" + plugged_in;
    }
}
