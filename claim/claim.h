// The port's claim: a run takes its serial port for itself alone before
// libmodbus opens it, honouring every convention serial programs keep
// (UUCP lock files, flock, exclusive mode) and taking them itself; it
// keeps the terminal's own doors shut while it holds the line (no other
// session's terminal, no new open, no stopped output, no hung-up line
// taken for a live one); and however the run ends, one release puts the
// line's settings back and lets the port go. Two programs on one line
// would each take the other's reply, and a refused run must leave the
// holder's line as it was. On Windows a COM port is one program's at a
// time and a killed program's port is closed with it, so there the claim
// only drives the library.
#pragma once

#include <cstdint>

#include <modbus.h>

// The name the library is to open a port by, given the name the user gave
// (on Windows, \\.\COM10 for com10); the given name elsewhere.
struct LibraryPortName {
    char name[32];
};
const char *library_port_name(const char *given, LibraryPortName *room);

// The steps of a run on its line, each only after the one before, in this
// order: taken, open, request out, done. A step asked out of its turn
// does nothing and fails.
class Claim {
  public:
    enum Outcome : uint8_t {
        kOurs,           // this run's alone until it lets go
        kHeld,           // another program holds it: said on standard error
        kInExclusiveUse, // another program has it in exclusive mode: said, unnamed
        kMoved,          // its name led to another file once opened: said on standard error
        kAlias,          // a name for whichever terminal a process has (/dev/tty): not said
    };

    // Takes the port, before the library, whose context is ctx, opens it.
    // Where another program holds it, says so on one line of standard
    // error, after "mbpeek: ": who holds it and how ("/dev/ttyUSB0 is
    // locked by minicom (pid 977) in /var/lock/LCK..ttyUSB0",
    // "/dev/ttyUSB0 is in exclusive mode: another program that has it open set it, or one that has
    // ended left it while another kept the port open"), or what stands in a lock file's place
    // ("/var/lock/LCK..ttyUSB0 is not a lock file"). What the system supplied in it (a process
    // name, a lock file's path) has each byte outside printable ASCII shown as '?'.
    Claim(modbus_t *ctx, const char *port);
    // Lets go, where the run has not.
    ~Claim();
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;

    Outcome outcome() const { return outcome_; }
    // The device the run claimed: the port's path resolved, or the port as
    // given where it could not be (and on Windows).
    const char *device() const;
    // For kAlias: the terminal the alias led to when the run opened it
    // ("/dev/pts/5"), or "" where it leads to none.
    const char *alias_of() const;

    // How opening the line, or the line itself, came out.
    enum Line : uint8_t {
        kOpen,         // open and set up; the request may go out
        kFailed,       // the library could not open it: error says why
        kNotClaimed,   // its name led elsewhere when the library opened it: said
        kOtherSession, // another session has it as its terminal: session() names it
        kHungUp,       // hung up since the claim: nothing is sent
        kGone,         // gone since the claim (the adapter, a pseudo-terminal's other end)
    };

    // Has the library open and set up the line, then proves it the line
    // claimed and no other session's terminal, shuts others out of it
    // (exclusive mode), starts its output where another program stopped
    // it, notes the settings the library gave it, says what the line
    // really runs where its driver did not keep what was asked (baud the
    // run's), and discards what waits on it: no reply to this run.
    Line open_line(long baud, int *error);

    // The session whose terminal the port is, for kOtherSession: the pid
    // of its leader (or of the process seen in it), and its name, printable.
    struct Session {
        long long pid = 0;
        char name[64] = "";
    };
    const Session &session() const { return session_; }
    // Whether the scan for other sessions ended at its bound in time
    // before it looked at every process.
    bool sessions_unseen() const { return sessions_unseen_; }

    // Just before the request: kOpen where neither the claim's
    // descriptor nor the library's has been hung up, and the port is
    // still there.
    Line still_open();

    // Reads the register at address with the library, a signal that ends
    // the run meanwhile waiting the reply out. Whether it answered, on the
    // line claimed: where the library's link recovery opened the port's
    // name again and it led elsewhere, it says so and no answer counts.
    // *error is what the read failed with (0 where the system left none).
    bool read(int address, uint16_t *value, int *error);

    // After read: how the line is now (kOpen, kHungUp, kGone), and whether
    // the library still holds it.
    Line line_after_read() const { return after_read_; }
    bool library_holds_line() const { return library_held_; }
    // After read: false where the library's link recovery opened the
    // port's name again and it led to another line.
    bool read_on_claimed_line() const { return read_on_claimed_line_; }

    // Lets go of the line and the port: the one release, which an ending
    // signal runs too. Once.
    void let_go();

  private:
    enum Step : uint8_t { kTaken, kLineOpen, kChecked, kDone };
    Outcome take();
    Line line_now() const;
    modbus_t *ctx_;
    const char *port_;
    Outcome outcome_ = kOurs;
    Step step_ = kTaken;
    Session session_;
    bool sessions_unseen_ = false;
    Line after_read_ = kOpen;
    bool library_held_ = true;
    bool read_on_claimed_line_ = true;
    bool line_opened_ = false; // by the library, and not yet closed
};

// Says that the port's name led to another file than the one the run
// claimed, at the moment when says ("the library opened it again").
void say_not_the_claimed_port(const char *port, const char *when);
