// The signals that end a run: while the port is claimed, each lets go of
// the claim (the line's settings put back, the run's lock files removed)
// before the run ends by it; while a request is out, the claim first waits
// the reply out, so that a reply still on its way is not left on the line
// for the next run to take as its answer.
#pragma once

#include <csignal>

// Catches every ending signal that the caller has not ignored: each calls
// release, async-signal-safe, with how long a reply to a request that is
// out may still come (0 while none is), then ends the run by that signal.
// The ending signals are to be held (EndingSignalsHeld) meanwhile.
void catch_ending_signals(void (*release)(long long reply_wait_microseconds));

// A request is out from now on: a signal that comes before
// close_reply_window() has the release wait `microseconds` from its
// arrival for what the line still brings (the library's own wait for a
// reply, which the signal cut short). And the exchange is bounded, at
// kExchangeBoundTimes that wait (whole seconds, one at least): where the
// library has not returned by then (it retries a send without end where
// another program keeps the port's output stopped, or the line takes no
// write), the run lets go, prints FAILED, says so on standard error
// ("mbpeek: the exchange did not end in 5 s: ...") and ends with status
// 255. SIGALRM is the run's while a request is out, caught and not held,
// whatever the caller left; close_reply_window() puts back what it left,
// an alarm it had set included.
constexpr long kExchangeBoundTimes = 5;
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
