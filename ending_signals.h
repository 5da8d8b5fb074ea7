// The signals that end a run: while the port is claimed, each puts the
// line's settings back and removes the run's lock files before the run
// ends by it; while a request is out, it first waits the reply out, so
// that a reply still on its way is not left on the line for the next run
// to take as its answer.
#pragma once

#include <csignal>

#include <modbus.h>

// Catches every ending signal that the caller has not ignored, for the
// claim of the line open as line_fd, by the library's context ctx: where
// a signal comes after the library's link recovery has opened the port's
// name again and it led to another line, the library puts that line back
// as it found it. The ending signals are to be held (EndingSignalsHeld)
// meanwhile.
void catch_ending_signals(int line_fd, modbus_t *ctx);

// Whether two open descriptors are one file: one device node (or file) on
// one file system, for one device. Async-signal-safe.
bool same_file(int a, int b);

// Once the claim has let go of its line: a signal ends the run with
// nothing more to put back. The ending signals are to be held meanwhile.
void forget_claimed_line();

// A request is out from now on: a signal that comes before
// close_reply_window() first waits `microseconds` from its arrival,
// discarding whatever the line brings meanwhile, then discards what is
// left (the library's own wait for a reply, which the signal cut short).
void open_reply_window(long long microseconds);
void close_reply_window();

// The ending signals held back for as long as it lives: one that comes
// while the lock files are made or removed waits until they are known, or
// gone, and the handlers that remove them are in place.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

  private:
    sigset_t before_;
};
