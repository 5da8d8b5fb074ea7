// The port's claim: a run takes its serial port for itself alone before
// libmodbus opens it, honouring every convention serial programs keep
// (UUCP lock files, flock, exclusive mode) and taking the first two
// itself; it puts the line's settings back however the run ends, and lets
// the port go. Two programs on one line would each take the other's
// reply, and a refused run must leave the holder's line as it was. On
// Windows a COM port is one program's at a time and a killed program's
// port is closed with it, so there the claim does nothing.
#pragma once

#include <cstdint>

#include <modbus.h>

enum class PortClaim : uint8_t {
    kOurs,           // this run's alone until it lets go
    kHeld,           // another program holds it: said on standard error
    kInExclusiveUse, // another program has it in exclusive mode: said, unnamed
    kMoved,          // its name led to another file once opened: said on standard error
};

// Takes the port, before the library, whose context is ctx, opens it.
// Where another program
// holds it, says so on one line of standard error, after "mbpeek: ": who
// holds it and how ("/dev/ttyUSB0 is locked by minicom (pid 977) in
// /var/lock/LCK..ttyUSB0", "/dev/ttyUSB0 is in exclusive use by another
// program"), or what stands in a lock file's place ("/var/lock/LCK..ttyUSB0
// is not a lock file"). What the system supplied in it (a process name, a
// lock file's path) has each byte outside printable ASCII shown as '?'.
PortClaim claim_port(modbus_t *ctx, const char *port);

// Once the library has opened and configured the line: notes the settings
// it gave the line, so that only those are ever undone; discards what
// waits on the line, which is no reply to this run but the rest of an
// answer to a run that was killed, or noise since the open; and says what
// the line really runs where its driver did not keep what was asked.
void note_line_opened(const char *port, long baud);

// Whether the line the library holds, if it holds one, is the port this
// run claimed: the same device, not another that the port's name (a link,
// a folder on its path) led to when the library opened it, or opened it
// again to recover. True where the run holds no claim to compare with.
bool library_line_is_claimed(modbus_t *ctx);

// Says that the port's name led to another file than the one the run
// claimed, at the moment when says ("the library opened it").
void say_not_the_claimed_port(const char *port, const char *when);

// Around the library's read: from the first, a signal that ends the run
// waits out the reply that may still come, as long as the library would
// have waited for it, and discards it; until the second.
void note_request_out(modbus_t *ctx);
void note_request_done();

// Closes the line the library opened, with the settings it was found with
// put back unless another program has made its own since, and lets the
// port go.
void close_line_and_let_go(modbus_t *ctx);

// Lets the port go when the library never opened the line.
void let_go_of_port();

// The device the run claimed by port: its path resolved at the claim, or
// the port as given where it could not be (and on Windows).
const char *claimed_device(const char *port);

// Whether the process runs with rights its user lacks (set-user-ID,
// set-group-ID, file capabilities), which a run must never lend to its
// user: another user's terminal opened, its bytes printed.
bool runs_with_borrowed_rights();
