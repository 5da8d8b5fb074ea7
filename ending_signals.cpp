// The signals that end a run (see ending_signals.h).

#include "ending_signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "line_settings.h"
#include "uucp_lock.h"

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

// The claimed line, and how long a request that is out may still be
// answered, in microseconds (0 while none is out). Read by the handler.
volatile sig_atomic_t line_fd = -1;
// Held in a sig_atomic_t, so that it is set without holding the signals
// back: a second at most.
volatile sig_atomic_t reply_window = 0;
// The library's context, whose line, once open, is put back where it is
// not the claimed one.
modbus_t *volatile library = nullptr;

// The ending signals, as a set.
sigset_t ending_signals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : kEndingSignals)
        sigaddset(&ending, signal_number);
    return ending;
}

long long now_microseconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Lets the reply to a request that is out arrive, for as long as the
// library would have waited for it, and discards it with whatever else
// came: the next run on the line reads only its own reply. Only
// async-signal-safe calls here.
void wait_out_reply(int fd, long long microseconds)
{
    const long long deadline = now_microseconds() + microseconds;
    for (long long left = microseconds; left > 0; left = deadline - now_microseconds()) {
        struct pollfd line = {fd, POLLIN, 0};
        // left is below a sig_atomic_t's reach: divided as a long, which
        // on a 32-bit machine needs no helper from libgcc_s.
        const int ready = poll(&line, 1, static_cast<int>((static_cast<long>(left) + 999) / 1000));
        if (ready == -1 && errno != EINTR)
            break;
        if (ready == 1) {
            // A line that has gone away brings nothing more.
            if ((line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                break;
            char discarded[64];
            if (read(fd, discarded, sizeof discarded) <= 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
    }
    tcflush(fd, TCIFLUSH);
}

// Ends the run by the signal that came, as it would have ended without a
// handler (a shell sees 128 + its number; SIGQUIT dumps core), but with a
// reply that is still on its way waited out, the line's settings put back
// and the lock files gone first. Process 1 of a pid namespace (a
// container's entrypoint) is not ended by a signal it sends itself at its
// default action: it ends with the status a shell would have seen. The
// other ending signals are held meanwhile. Only async-signal-safe calls
// here.
void let_go_and_end(int signal_number)
{
    const int fd = line_fd;
    if (fd != -1) {
        if (reply_window > 0)
            wait_out_reply(fd, reply_window);
        // libmodbus's close only sets what it found back and closes.
        modbus_t *const ctx = library;
        const int library_fd = ctx != nullptr ? modbus_get_socket(ctx) : -1;
        if (library_fd >= 0 && !same_file(library_fd, fd))
            modbus_close(ctx);
        put_settings_back_if_ours(fd);
    }
    remove_own_lock_files();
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
void catch_ending_signals(int fd, modbus_t *ctx)
{
    line_fd = fd;
    library = ctx;
    struct sigaction action = {};
    action.sa_handler = let_go_and_end;
    action.sa_mask = ending_signals();
    for (int signal_number : kEndingSignals) {
        struct sigaction before = {};
        if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal_number, &before, nullptr);
    }
}

bool same_file(int a, int b)
{
    struct stat first = {};
    struct stat second = {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino && first.st_rdev == second.st_rdev;
}

void forget_claimed_line()
{
    line_fd = -1;
    library = nullptr;
    reply_window = 0;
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
