/*
 * Puts in place, before a run starts, the state that run is to meet. Some faults act on the port
 * itself: a forked process that pushes bytes, an flock, exclusive mode, a hangup. Others plant a
 * file at the lock's name or have strace alter the run's own system calls through its RunOptions.
 * The rest come back as a command prefix to run under; where the system cannot make one, the
 * prefix is empty and not_here gives the reason, so a caller looks at that first.
 */
#include "claim_faults.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// The run in a mount namespace of its own, where a tmpfs mounted with
// mount_options is the lock folder; then (a shell command given the lock
// folder as $1, or "") is run there before it.
RunCondition lock_folder_mounted(const std::string &mount_options, const std::string &then = "")
{
    if (geteuid() != 0)
        return {{}, "mounting a lock folder takes root"};
    if (!mount_namespace_of_its_own())
        return {{}, "this system gives the test no mount namespace of its own"};
    // then follows the closing quote of "$1" directly, so a command passed in it brings its own
    // separator, as "; head ..." does.
    return {
        lock_folder_of_its_own("mount -t tmpfs -o " + mount_options + " mbpeek-test \"$1\"" + then),
        ""};
}

// The forged reply: 0xBEEF in register 0x1FE, its CRC right.
const unsigned char kForgedReply[] = {0x01, 0x03, 0x02, 0xBE, 0xEF, 0x88, 0x68};

void push(int fd)
{
    // TIOCSTI takes one byte a call, so the frame goes in as seven calls.
    for (unsigned char byte : kForgedReply)
        ioctl(fd, TIOCSTI, &byte);
}

// The session's process: says on ready whether it holds the port (or, for
// kOnceTheLockFile, that it waits), then pushes until it is killed.
[[noreturn]] void be_the_session(const std::string &port, const char *name, bool as_nobody,
                                 SessionOnPort::Taken taken, int ready)
{
    prctl(PR_SET_NAME, name);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The order matters: the groups go while the process is still root, as after setuid it could
    // no longer change them. setsid leaves it without a controlling terminal, which taking the
    // port as one needs.
    if (setsid() == -1 || (as_nobody && (setgroups(0, nullptr) == -1 || setgid(kNoGroup) == -1 ||
                                         setuid(kNobody) == -1)))
        _exit(1);
    const std::string lock = lock_path(lock_name_below_dev(port));
    // Told before the wait below: the constructor blocks until this byte comes, and the run whose
    // lock file is awaited starts only after it returns.
    if (taken == SessionOnPort::kOnceTheLockFile && write(ready, "1", 1) != 1)
        _exit(1);
    int fd = -1;
    // Up to 5000 tries, 1 ms apart, so at least five seconds before it gives up with fd still -1.
    for (int i = 0; i < 5000 && fd == -1; i++) {
        struct stat file = {};
        if (taken == SessionOnPort::kBeforeTheRun || stat(lock.c_str(), &file) == 0)
            fd = open(port.c_str(), O_RDWR | O_NONBLOCK);
        if (fd == -1)
            usleep(1000);
    }
    // Its terminal from now on: opened without O_NOCTTY by a session's
    // leader that had none, or asked for.
    if (fd != -1)
        ioctl(fd, TIOCSCTTY, 0);
    if (taken == SessionOnPort::kBeforeTheRun && write(ready, fd != -1 ? "1" : "0", 1) != 1)
        _exit(1);
    // 400 pushes 10 ms apart last about four seconds, after which the process ends even if nobody
    // kills it.
    for (int i = 0; fd != -1 && i < 400; i++) {
        push(fd);
        usleep(10000);
    }
    // _exit, as this is a forked copy of the test: exit would run the test's exit handlers and
    // flush its buffered output a second time.
    _exit(0);
}

} // namespace

SessionOnPort::SessionOnPort(const std::string &port, const char *name, bool as_nobody, Taken taken)
{
    int ready[2];
    make_pipe(ready);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        be_the_session(port, name, as_nobody, taken, ready[1]);
    }
    // With the parent's copy of the write end closed, a child that dies before it writes gives the
    // read an end of file, and ready_ is false instead of the test hanging.
    close(ready[1]);
    Descriptor ready_read(ready[0]);
    char byte = 0;
    ready_ = pid_ > 0 && read(ready_read.get(), &byte, 1) == 1 && byte == '1';
}

SessionOnPort::~SessionOnPort()
{
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this one may signal.
    // waitpid then reaps the child, also one that ended by itself.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void hang_up(const std::string &port)
{
    Descriptor fd(open_port(port));
    ioctl(fd.get(), TIOCVHANGUP);
}

// The port is opened anew for the push, as a descriptor opened before the hangup no longer reaches
// the terminal.
void hang_up_and_land_a_frame(const std::string &port)
{
    hang_up(port);
    Descriptor after(open_port(port));
    push(after.get());
}

std::unique_ptr<LockFile> lock_file_of_a_running_program(const std::string &name,
                                                         LockFile::Form form)
{
    return std::make_unique<LockFile>(name, getpid(), form);
}

// LOCK_NB makes a lock held elsewhere an immediate false instead of a wait.
bool take_flock(int port_fd) { return flock(port_fd, LOCK_EX | LOCK_NB) == 0; }

bool set_exclusive_mode(int port_fd) { return ioctl(port_fd, TIOCEXCL) == 0; }

void end_exclusive_mode(int port_fd) { ioctl(port_fd, TIOCNXCL); }

std::string exclusive_mode_unseen_here()
{
    return runs_emulated() ? "qemu-user does not pass the query for exclusive mode on to the kernel"
                           : "";
}

void plant_fifo(const std::string &lock, Planted *planted)
{
    if (mkfifo(planted->add(lock).c_str(), 0666) == -1)
        throw std::runtime_error(lock + ": " + strerror(errno));
}

void plant_lock_file_without_pid(const std::string &lock, Planted *planted)
{
    planted->add_file(lock, "");
}

pid_t plant_stale_lock_file(const std::string &lock, Planted *planted)
{
    const pid_t ended = ended_pid();
    planted->add_file(lock, LockFile::content(ended));
    return ended;
}

// The initialisers lean on the order the members are declared in: planted_ before pid_, whose
// making plants the file, and pid_ before content_. For kRemovalFaked came_back_ is true from the
// start, as the file never leaves.
StaleLockThatComesBack::StaleLockThatComesBack(const std::string &lock, Way way,
                                               RunOptions *options)
    : lock_(lock), pid_(plant_stale_lock_file(lock, &planted_)), content_(LockFile::content(pid_)),
      came_back_(way == kRemovalFaked)
{
    if (way == kRemovalFaked) {
        // The run's first unlink(2) is its removal of the stale lock. (By
        // path, strace would say on the run's standard error where a lock
        // folder reached by a link leads.)
        under_strace(options, {"-e", "trace=unlink,unlinkat", "-e",
                               "inject=unlink,unlinkat:retval=0:when=1"});
        return;
    }
    links_made_slow(options);
    options->when_output = kRecoveryLine;
    options->action = [this](pid_t) {
        // The run removes it after its first link, then links again.
        for (int i = 0; i < 400 && std::filesystem::exists(lock_); i++)
            usleep(2500);
        // O_EXCL makes the file only where the name is free: if the old file is still there, or
        // the run's own link came first, the open fails and came_back_ stays false.
        Descriptor file(open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        came_back_ = file.get() != -1 && write(file.get(), content_.data(), content_.size()) ==
                                             static_cast<ssize_t>(content_.size());
    };
}

// The delay is in microseconds and comes before the call is carried out, so the lock's name is
// still free for those 300 ms.
void links_made_slow(RunOptions *options)
{
    under_strace(options,
                 {"-e", "trace=link,linkat", "-e", "inject=link,linkat:delay_enter=300000"});
}

RunCondition read_only_lock_folder() { return lock_folder_mounted("ro,mode=1777"); }

// The filler's 8192 bytes are the whole of size=8k.
RunCondition lock_folder_without_room_for_the_draft()
{
    return lock_folder_mounted("size=8k,mode=1777", "; head -c 8192 /dev/zero >\"$1/filler\"");
}

RunCondition lock_folder_without_an_inode_left()
{
    return lock_folder_mounted("nr_inodes=1,mode=1777");
}

RunCondition unsearchable_lock_folder() { return lock_folder_mounted("mode=0770"); }

// The run's command arrives as $0 and its arguments as $@. exec puts it in the shell's place, and
// the limit carries over.
RunCondition file_size_limit_of_zero()
{
    return {{"sh", "-c", "ulimit -f 0 && exec \"$0\" \"$@\""}, ""};
}

// Private propagation keeps the new /proc mount inside the run's namespace.
RunCondition holders_hidden()
{
    if (!mount_namespace_of_its_own())
        return {{}, "this system gives the test no mount namespace of its own"};
    return {{"unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount -t proc -o hidepid=2 proc /proc && exec \"$0\" \"$@\""},
            ""};
}

RunCondition pid_namespace_of_its_own()
{
    // Tried with a command that does nothing, under the same options as the run. --fork is needed
    // as unshare itself stays in the old pid namespace; only its children enter the new one.
    if (run("unshare", {"--pid", "--fork", "--mount-proc", "true"}).status != 0)
        return {{}, "this system gives the test no pid namespace of its own"};
    return {{"unshare", "--pid", "--fork", "--mount-proc"}, ""};
}

bool run_as_another_user(const std::string &port, RunOptions *options)
{
    options->as_nobody = true;
    return chmod(port.c_str(), 0666) == 0;
}
