// The signals that end a run (see ending_signals.h).

#include "ending_signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include <unistd.h>

#include "hints/voice.h"

namespace {

// Every signal whose default action ends the process and that another
// process, the terminal or the system sends. The program's own faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP) keep their
// default, and so do the real-time signals.
constexpr int kEndingSignals[] = {
    SIGINT,    SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGALRM,
    SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// What lets go of the claim, and how long a request that is out may still
// be answered, in microseconds (0 while none is out). Read by the handler.
void (*volatile let_go)(long long reply_wait_microseconds) = nullptr;
// Held in a sig_atomic_t, so that it is set without holding the signals
// back: a second at most.
volatile sig_atomic_t reply_window = 0;
// While a request is out, the time (CLOCK_MONOTONIC, seconds) by which the
// library must have returned, its alarm set; 0 while none is out. And that
// bound, in seconds, which the run says when it has not.
volatile sig_atomic_t exchange_deadline = 0;
volatile sig_atomic_t exchange_bound = 0;
// What the caller left of SIGALRM (its action, whether it was held, an
// alarm it had set and when), put back when the exchange ends.
struct sigaction alarm_action_before = {};
sigset_t mask_before;
unsigned alarm_left_before = 0;
long long alarm_taken_at = 0;

long long now_seconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Writes all of text to fd, where it can. Async-signal-safe.
void write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// The ending signals, as a set.
sigset_t ending_signals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : kEndingSignals)
        sigaddset(&ending, signal_number);
    return ending;
}

// Ends the run by the signal that came, as it would have ended without a
// handler (a shell sees 128 + its number; SIGQUIT dumps core), but with the
// claim let go first, a reply that is still on its way waited out. Process 1 of a pid namespace (a
// container's entrypoint) is not ended by a signal it sends itself at its
// default action: it ends with the status a shell would have seen. The
// other ending signals are held meanwhile. Only async-signal-safe calls
// here.
void let_go_and_end(int signal_number)
{
    // The exchange's own alarm, not another program's: the library has
    // not returned in time, retrying a send without end.
    // Let go first: writing may wait (the run's own output held).
    if (signal_number == SIGALRM && exchange_deadline != 0 && now_seconds() >= exchange_deadline) {
        if (let_go != nullptr)
            let_go(0);
        write_all(STDOUT_FILENO, "FAILED\n", 7);
        tell("the exchange did not end in %d s: another program keeps the port's output "
             "stopped, the line takes no write, a reply comes a byte at a time, or this run's own "
             "output is held",
             static_cast<int>(exchange_bound));
        _exit(255);
    }
    if (let_go != nullptr)
        let_go(reply_window);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    raise(signal_number);
    // raise() returns where the signal was dropped, as for process 1.
    // cppcheck-suppress unreachableCode
    _exit(128 + signal_number);
}

} // namespace

// One that the caller ignores (nohup, a background job) stays ignored:
// its handler is taken back at once, and as the ending signals are held
// meanwhile, none of them can come in between.
void catch_ending_signals(void (*release)(long long reply_wait_microseconds))
{
    let_go = release;
    struct sigaction action = {};
    action.sa_handler = let_go_and_end;
    action.sa_mask = ending_signals();
    for (int signal_number : kEndingSignals) {
        struct sigaction before = {};
        if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal_number, &before, nullptr);
    }
}

void open_reply_window(long long microseconds)
{
    reply_window = static_cast<sig_atomic_t>(std::min<long long>(microseconds, INT_MAX));
    // In milliseconds as a long: divided as a long long, on a 32-bit
    // machine it would need a helper from libgcc_s.
    const long window = static_cast<long>(std::min<long long>(microseconds, INT_MAX)) / 1000;
    const long bound = std::max(1L, (kExchangeBoundTimes * window + 999) / 1000);
    exchange_bound = static_cast<sig_atomic_t>(bound);
    // The alarm is the run's while the exchange lasts, whatever the
    // caller left of SIGALRM: caught, and not held.
    struct sigaction action = {};
    action.sa_handler = let_go_and_end;
    action.sa_mask = ending_signals();
    sigaction(SIGALRM, &action, &alarm_action_before);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &mask_before);
    alarm_taken_at = now_seconds();
    exchange_deadline = static_cast<sig_atomic_t>(alarm_taken_at + bound);
    alarm_left_before = alarm(static_cast<unsigned>(bound));
}

void close_reply_window()
{
    alarm(0);
    exchange_deadline = 0;
    reply_window = 0;
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGALRM, &alarm_action_before, nullptr);
    // An alarm the caller had set goes on, less the time the exchange took
    // (at least a second: it has not come).
    if (alarm_left_before != 0) {
        const long long spent = now_seconds() - alarm_taken_at;
        alarm(static_cast<unsigned>(std::max<long long>(1, alarm_left_before - spent)));
    }
}

EndingSignalsHeld::EndingSignalsHeld()
{
    const sigset_t ending = ending_signals();
    sigprocmask(SIG_BLOCK, &ending, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
