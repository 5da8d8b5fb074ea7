// The port's claim (see claim.h): flock and exclusive mode here, who holds
// a port in holders.cpp, the lock files in uucp_lock.cpp, the line's
// settings in line_settings.cpp, what the terminal layer tells in
// terminal.cpp, the signals that would end a run before it has let go in
// ending_signals.cpp; the refusal, the proof that the line the library
// talks to is the one claimed, and the release.

#include "claim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include "ending_signals.h"
#include "hints/voice.h"
#include "holders.h"
#include "line_settings.h"
#include "system/files.h"
#include "terminal.h"
#include "uucp_lock.h"

// What says why a port is refused is cold: a refused run's alone, its code
// kept apart from the pages a run that reads goes through.
namespace {

// What the claim holds, read by the release, which an ending signal may
// run: the port as the claim opened it, beside the library's own
// descriptor, from before the library touches the line until the release
// (its flock, and the terminal kept open); the library's context, whose
// descriptor is read at each step (link recovery may change it); whether
// the run set exclusive mode; whether the release has run.
volatile sig_atomic_t claim_fd = -1;
modbus_t *volatile library = nullptr;
volatile sig_atomic_t exclusive_set = 0;
volatile sig_atomic_t released = 0;
// Why the claim could not open the port, where it could not.
int claim_open_error = 0;

// Refuses the port that a lock file holds, as verdict says, having said
// so; fd, the port as the claim opened it (or -1), is closed.
[[gnu::cold]] Claim::Outcome refused_by_lock_file(const char *port, const LockVerdict &verdict,
                                                  int fd)
{
    say_held_by_lock_file(port, verdict);
    if (fd != -1)
        close(fd);
    return Claim::kHeld;
}

// How long after a request has gone out its reply may still come: the
// library's wait for its first byte and then for each next one. The two
// release series ask for them differently.
long long reply_wait_microseconds(modbus_t *ctx)
{
#if LIBMODBUS_VERSION_CHECK(3, 1, 0)
    uint32_t response_seconds = 0;
    uint32_t response_microseconds = 0;
    uint32_t byte_seconds = 0;
    uint32_t byte_microseconds = 0;
    modbus_get_response_timeout(ctx, &response_seconds, &response_microseconds);
    modbus_get_byte_timeout(ctx, &byte_seconds, &byte_microseconds);
    return (static_cast<long long>(response_seconds) + byte_seconds) * 1000000 +
           response_microseconds + byte_microseconds;
#else
    struct timeval response = {};
    struct timeval byte = {};
    modbus_get_response_timeout(ctx, &response);
    modbus_get_byte_timeout(ctx, &byte);
    return (static_cast<long long>(response.tv_sec) + byte.tv_sec) * 1000000 + response.tv_usec +
           byte.tv_usec;
#endif
}

// The port's device, the link it is given by resolved, and whether it
// could be. (Static: a path's worth of stack would be touched page by
// page on every run.)
char claimed_device[PATH_MAX];
bool device_resolved = false;

// Whether fd is open on the device: the file the system says it opened
// (Linux's /proc/self/fd) is the one at the device's path, not one that a
// link or a folder on the way, moved by another user meanwhile, led to
// instead; where the system does not say, the path must lead to it.
bool opened_as_device(int fd)
{
    if (!device_resolved)
        return path_leads_to(claimed_device, fd);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Room for the device's path and one byte more: a longer one is
    // another file's. On the stack where it fits, as it does for any port
    // below /dev, so that no page more is touched on a run's way.
    char on_stack[256];
    const size_t room = strlen(claimed_device) + 2;
    char *opened = room <= sizeof on_stack ? on_stack : static_cast<char *>(malloc(room));
    if (opened == nullptr)
        return false;
    const ssize_t length = readlink(link, opened, room);
    const bool same = length == -1 ? path_leads_to(claimed_device, fd)
                                   : static_cast<size_t>(length) == room - 2 &&
                                         memcmp(opened, claimed_device, room - 2) == 0;
    if (opened != on_stack)
        free(opened);
    return same;
}

// Whether the device node at path is the device open as opened: the same
// device number, and for a pseudo-terminal, whose numbers each instance of
// /dev/pts gives out anew (a container's own), on the same file system.
bool is_this_device(const char *path, const struct stat &opened)
{
    struct stat named = {};
    if (stat(path, &named) == -1 || !S_ISCHR(named.st_mode) || named.st_rdev != opened.st_rdev)
        return false;
    const unsigned int major_number = major(opened.st_rdev);
    return major_number < 136 || major_number > 143 || named.st_dev == opened.st_dev;
}

// The terminal an alias given as the port leads to, where it could be
// told ("" where not).
char alias[PATH_MAX];

// Refuses the alias of a terminal at the device, having asked which terminal
// it leads to (/dev/ptmx, which would make one, is not opened).
[[gnu::cold]] Claim::Outcome refused_alias()
{
    alias[0] = '\0';
    struct stat named = {};
    if (stat(claimed_device, &named) == 0 && named.st_rdev != makedev(5, 2)) {
        const int fd = open(claimed_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1) {
            alias_leads_to(fd, alias);
            close(fd);
        }
    }
    return Claim::kAlias;
}

// Whether the line open as library_fd, the library's, is the port this
// run claimed. Where the claim could not open the port, it must at least
// be the device whose lock files were looked for.
bool is_claimed_line(int library_fd)
{
    if (claim_fd == -1)
        return claim_open_error == 0 || opened_as_device(library_fd);
    return same_open_file(claim_fd, library_fd);
}

long long now_microseconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Lets the reply to a request that is out arrive on the line open as fd,
// for as long as the library would have waited for it, discarding what
// comes: the next run on the line reads only its own reply.
// Async-signal-safe.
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
}

// Whether the device the run claimed is still at its path, as the device
// open as fd (any character device, where fd is -1). Async-signal-safe.
bool port_still_there(int fd)
{
    struct stat now = {};
    struct stat open_file = {};
    return stat(claimed_device, &now) == 0 && S_ISCHR(now.st_mode) &&
           (fd == -1 || (fstat(fd, &open_file) == 0 && now.st_rdev == open_file.st_rdev));
}

// The one release: where a request is out, waits out its reply
// (reply_wait microseconds), then discards what waits on the line, puts
// the settings the run found back, exactly, ends exclusive mode, closes
// the library's line and the claim's (its flock with it), and removes the
// run's lock files, in that order. The settings go onto the library's live
// descriptor, the line as it is now (a hang-up leaves the claim's own
// dead), which is then detached from the library and closed here: the
// library's own close would put back what it found at its last open, over
// this, and cannot carry a custom speed. A line the library opened
// elsewhere is the library's to put back as it found it. Once, whichever
// comes first: the run's end or an ending signal, each holding the other
// back. Async-signal-safe.
void release(long long reply_wait)
{
    if (released != 0)
        return;
    released = 1;
    const int claimed = claim_fd;
    modbus_t *const ctx = library;
    int live = ctx != nullptr ? modbus_get_socket(ctx) : -1;
    if (live >= 0 && (claimed == -1 || !same_open_file(claimed, live))) {
        modbus_close(ctx);
        live = -1;
    }
    const int line = live >= 0 ? live : claimed;
    if (line != -1) {
        if (reply_wait > 0)
            wait_out_reply(line, reply_wait);
        tcflush(line, TCIFLUSH);
        SettingsBack back = put_settings_back_if_ours(line);
        if (back == SettingsBack::kNotPut && line != claimed && claimed != -1)
            back = put_settings_back_if_ours(claimed);
        bool exclusive_ended = exclusive_set == 0 || ioctl(line, TIOCNXCL) == 0 ||
                               (line != claimed && claimed != -1 && ioctl(claimed, TIOCNXCL) == 0);
        // Every descriptor hung up: the port opened afresh, where this run
        // may (as root, past its own exclusive mode), and it is still the
        // device claimed. (A port gone, its device no more, has nothing to
        // put back.)
        if ((back == SettingsBack::kNotPut || !exclusive_ended) && port_still_there(line)) {
            const int fresh = open(claimed_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fresh != -1 && same_open_file(fresh, line)) {
                if (back == SettingsBack::kNotPut)
                    back = put_settings_back_if_ours(fresh, true);
                exclusive_ended = exclusive_ended || ioctl(fresh, TIOCNXCL) == 0;
            }
            if (fresh != -1)
                close(fresh);
            if (back == SettingsBack::kNotPut)
                tell("the line's settings could not be put back: the port was hung up");
            if (!exclusive_ended)
                tell("the port stays in exclusive mode until no program has it open: it was "
                     "hung up, and only root could end that mode");
        }
        if (back == SettingsBack::kLeft)
            tell("another program set the line's settings during the run: left as it set them");
    }
    if (live >= 0) {
        modbus_set_socket(ctx, -1);
        close(live);
        modbus_close(ctx);
    }
    if (claimed != -1)
        close(claimed);
    claim_fd = -1;
    library = nullptr;
    remove_own_lock_files();
}

} // namespace

const char *library_port_name(const char *given, LibraryPortName *) { return given; }

[[gnu::cold]] void say_not_the_claimed_port(const char *port, const char *when)
{
    tell("%s is not the port this run claimed: its name led elsewhere when %s", port, when);
}

const char *Claim::device() const { return claimed_device[0] != '\0' ? claimed_device : port_; }

const char *Claim::alias_of() const { return alias; }

Claim::Claim(modbus_t *ctx, const char *port) : ctx_(ctx), port_(port)
{
    outcome_ = take();
    if (outcome_ != kOurs)
        step_ = kDone;
}

Claim::~Claim() { let_go(); }

Claim::Outcome Claim::take()
{
    device_resolved = realpath(port_, claimed_device) != nullptr;
    if (!device_resolved)
        snprintf(claimed_device, sizeof claimed_device, "%s", port_);
    // A name that leads to whichever terminal a process has is refused
    // before it is opened (/dev/ptmx would make a terminal).
    struct stat named = {};
    if (stat(claimed_device, &named) == 0 && S_ISCHR(named.st_mode) &&
        is_terminal_alias(named.st_rdev))
        return refused_alias();
    // A lock file may name the port as given (a link under
    // /dev/serial/by-id, say) or the device it leads to; this run's own
    // name the device.
    LockNames names;
    names.add_names_of(port_);
    names.add_names_of(claimed_device);
    const LockVerdict found = look_for_lock_files(names);
    if (found.kind != LockVerdict::kFree)
        return refused_by_lock_file(port_, found, -1);

    // The device is opened by the name its lock files were looked for
    // under, and must be the file that name led to: a link or a folder
    // moved in between would have the run claim one port and look at the
    // lock files of another.
    int fd = open(claimed_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1 && !opened_as_device(fd)) {
        close(fd);
        say_not_the_claimed_port(port_, "the run opened it");
        return kMoved;
    }
    if (fd == -1) {
        // Unopenable here: the library will say why when it tries, and
        // should it open the port all the same, the run says that it holds
        // it by nothing.
        if (errno != EBUSY) {
            claim_open_error = errno;
            // The library's line is still put back however the run ends.
            EndingSignalsHeld held;
            library = ctx_;
            catch_ending_signals(release);
            return kOurs;
        }
        say_in_exclusive_use(port_);
        return kInExclusiveUse;
    }
    struct stat opened = {};
    if (fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && is_terminal_alias(opened.st_rdev)) {
        close(fd);
        return refused_alias();
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            say_held_by_flock(port_, claimed_device, fd);
            close(fd);
            return kHeld;
        }
        tell("going on without flock: %s", strerror(errno));
    }
    // Exclusive mode outlives a holder killed outright (SIGKILL), while
    // another program keeps the terminal open: where the port's lock file
    // is stale, written by this user, and its flock free, the mode is that
    // ended holder's, and ended (which only root, who could open the port,
    // reaches).
    // (Without TIOCGEXCL, and to an analyser that does not read the
    // system's headers, never.)
    // cppcheck-suppress knownConditionTrueFalse
    if (found.stale_seen && in_exclusive_use(fd) && ioctl(fd, TIOCNXCL) == 0)
        tell("ended the exclusive mode a program that has ended left on %s", port_);
    // Without TIOCGEXCL (and to an analyser that does not read the
    // system's headers) this is always false.
    // cppcheck-suppress knownConditionTrueFalse
    if (in_exclusive_use(fd)) {
        say_in_exclusive_use(port_);
        close(fd);
        return kInExclusiveUse;
    }
    // The device as the kernel names it, where that is another name: its
    // holders' lock files name it so.
    static char named_by_kernel[PATH_MAX];
    const bool named_otherwise =
        S_ISCHR(opened.st_mode) && kernel_name(opened.st_rdev, named_by_kernel) &&
        strcmp(named_by_kernel, claimed_device) != 0 && is_this_device(named_by_kernel, opened);
    if (named_otherwise) {
        LockNames kernels;
        kernels.add_names_of(named_by_kernel);
        const LockVerdict held_by = look_for_lock_files(kernels);
        if (held_by.kind != LockVerdict::kFree)
            return refused_by_lock_file(port_, held_by, fd);
    }
    const char *own_name = named_otherwise ? named_by_kernel : claimed_device;
    EndingSignalsHeld held;
    // Only a terminal has settings, and only a terminal below /dev gets
    // lock files.
    if (isatty(fd) != 0 && strncmp(own_name, "/dev/", 5) == 0) {
        LockNames own_names;
        own_names.add_names_of(own_name);
        const LockVerdict taken = take_lock_files(own_names);
        if (taken.kind != LockVerdict::kFree)
            return refused_by_lock_file(port_, taken, fd);
    }
    note_found_settings(fd);
    claim_fd = fd;
    library = ctx_;
    catch_ending_signals(release);
    return kOurs;
}

Claim::Line Claim::open_line(long baud, int *error)
{
    *error = EINVAL;
    if (step_ != kTaken)
        return kFailed;
    step_ = kDone;
    errno = 0;
    if (modbus_connect(ctx_) == -1) {
        *error = errno;
        return kFailed;
    }
    *error = 0;
    line_opened_ = true;
    // Nothing is sent on a line that is not the one claimed.
    const int fd = modbus_get_socket(ctx_);
    if (fd >= 0 && !is_claimed_line(fd)) {
        say_not_the_claimed_port(port_, "the library opened it");
        return kNotClaimed;
    }
    if (claim_fd == -1) {
        if (claim_open_error != 0)
            tell("going on without a claim of the port: %s", strerror(claim_open_error));
        step_ = kLineOpen;
        return kOpen;
    }
    // No program opens the terminal anew from here on (but one with the
    // rights to pass exclusive mode), and none already in another session
    // that has it as its terminal, which may type into the run's input
    // (TIOCSTI), may keep it: so that session is looked for after.
    // (Noted first: a signal may come between the two, and ending a mode
    // that is not set does no harm.)
    exclusive_set = 1;
    if (ioctl(fd, TIOCEXCL) == -1)
        exclusive_set = 0;
    struct stat line = {};
    if (fstat(fd, &line) == 0 && S_ISCHR(line.st_mode)) {
        const OtherSession other = other_session_on(line.st_rdev);
        if (other.found) {
            session_.pid = other.pid;
            snprintf(session_.name, sizeof session_.name, "%s", other.name);
            return kOtherSession;
        }
        if (other.unseen)
            tell("going on without looking at every process for another session on %s: the "
                 "look took over %lld ms",
                 port_, kSessionScanMilliseconds);
    }
    // Another program's stop of the output would hold the request.
    tcflow(fd, TCOON);
    note_run_settings(fd);
    tcflush(fd, TCIFLUSH);
    say_what_the_line_runs(port_, baud);
    step_ = kLineOpen;
    return kOpen;
}

Claim::Line Claim::line_now() const
{
    const int fd = modbus_get_socket(ctx_);
    const bool hung = (claim_fd != -1 && hung_up(claim_fd)) || (fd >= 0 && hung_up(fd));
    if (!hung && fd >= 0)
        return kOpen;
    // The port still there, as the same device: hung up, or (where the
    // library no longer holds it) open to it no more, exclusive mode
    // refusing its open again; else gone.
    if (!port_still_there(claim_fd))
        return kGone;
    return hung ? kHungUp : kOpen;
}

Claim::Line Claim::still_open()
{
    if (step_ != kLineOpen)
        return kFailed;
    const Line now = line_now();
    step_ = now == kOpen ? kChecked : kDone;
    return now;
}

bool Claim::read(int address, uint16_t *value, int *error)
{
    *error = EINVAL;
    if (step_ != kChecked)
        return false;
    step_ = kDone;
    open_reply_window(reply_wait_microseconds(ctx_));
    errno = 0;
    const bool answered = modbus_read_registers(ctx_, address, 1, value) == 1;
    *error = errno;
    close_reply_window();
    // Link recovery opens the port's name again, which may since lead to
    // another line: an answer read there is no answer from this port.
    const int fd = modbus_get_socket(ctx_);
    read_on_claimed_line_ = fd < 0 || is_claimed_line(fd);
    library_held_ = fd >= 0;
    after_read_ = line_now();
    return answered && read_on_claimed_line_;
}

void Claim::let_go()
{
    EndingSignalsHeld held;
    step_ = kDone;
    line_opened_ = false;
    release(0);
}
