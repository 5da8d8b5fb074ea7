// The signals that end a run (see ending_signals.h).

#include "ending_signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <unistd.h>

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
}

void close_reply_window() { reply_window = 0; }

EndingSignalsHeld::EndingSignalsHeld()
{
    const sigset_t ending = ending_signals();
    sigprocmask(SIG_BLOCK, &ending, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
