// What a run that failed says to check next, on the spot: mbpeek: lines on
// standard error, after its verdict, chosen by what the library reported.
#pragma once

#include <cstdint>

// Each is cold: a failed run's alone, its code kept apart from the pages a
// read that succeeds goes through.
//
// Each is given the port as given, which its lines name, and the device
// the run claimed by it (the port's path resolved), which it looks at: the
// name is not looked up again, which another user may have moved since.

// After "ERROR Connection failed: ...": error is what the connection
// failed with.
[[gnu::cold]] void say_what_to_check_after_connection(const char *port, const char *device,
                                                      int error);

// What became of the line: still held by the library, gone (the library
// could not open it again, or the device is no more) or hung up.
enum class LineLeft : uint8_t { kHeld, kGone, kHungUp };

// After FAILED: error is what the read failed with (0 where the system
// left none), baud the run's, address the protocol address asked, line
// what became of the line.
[[gnu::cold]] void say_what_to_check_after_read(const char *port, const char *device, long baud,
                                                int address, int error, LineLeft line);

// After a connection that failed as its line was lost before the request.
[[gnu::cold]] void say_line_lost(LineLeft line);

// Before a refusal of a port that another session has as its terminal:
// that session's process, by name (printable) and pid.
[[gnu::cold]] void say_other_session(const char *port, const char *name, long long pid);

// Before a refusal of an alias of a terminal (/dev/tty): the terminal it
// leads to, where it could be told ("" where not).
[[gnu::cold]] void say_alias(const char *port, const char *leads_to);

// After a refusal of a port in exclusive use: who has it open, where this
// run may see.
[[gnu::cold]] void say_who_else_has_it_open(const char *port, const char *device);
