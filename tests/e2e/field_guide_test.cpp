// The README's field guide, run: every row names cases of the table below,
// each a fault made for real (the virtual slave misbehaving, the port or
// the lock folder as another program or the system leaves it, a signal),
// and every text the row quotes must be seen on the stream its case says,
// under the libmodbus release this build's mbpeek was built with. The
// Windows quotes are seen under wine, by the wine tests.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "claim_faults.h"
#include "field_guide.h"
#include "lock_plants.h"
#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

const std::vector<GuideRow> kRows = field_guide_rows(MBPEEK_README_PATH);

enum class Stream { kOut, kErr };

// The libmodbus releases whose runs print what a case makes.
enum class Releases { kAll, k30, k31 };

// What a fault needs besides the slave: kept for the length of the run.
struct Setup {
    std::string port; // the slave's terminal, unless the fault names another
    std::string address = kAddress;
    RunOptions options;
    TempDir dir;
    Descriptor held; // the port, as another program holds it
    std::unique_ptr<LockFile> lock;
    Planted planted;
    std::unique_ptr<StaleLockThatComesBack> coming_back;
    std::unique_ptr<SessionOnPort> session; // another session on the port
    std::string not_here;                   // why the fault cannot be made in this run
    bool by_design = false;                 // not_here holds wherever the build runs as it does
    std::thread reader;                     // another program reading the port
    ~Setup()
    {
        if (reader.joinable())
            reader.join();
    }
};

struct GuideCase {
    const char *name;
    std::vector<std::string> slave; // the virtual slave's options
    void (*arrange)(Setup *);       // the fault besides the slave's, or nullptr
    Stream stream;                  // where the row's quotes come
    Releases releases;
    int status;     // the exit status; -1: ended by signal
    int signal = 0; // that signal
    // Nothing comes on the stream: the row says so in words.
    bool quiet = false;
    // Why no run here can make it, and where it is made instead.
    const char *not_made_here = nullptr;
};

// ------------------------------------------------- the faults

bool as_root(Setup *s)
{
    if (geteuid() != 0)
        s->not_here = "it takes root";
    return geteuid() == 0;
}

std::string lock_of(const Setup *s) { return lock_path(lock_name_below_dev(s->port)); }

// The run under a condition of the system's, where this system can make it.
void run_under(Setup *s, const RunCondition &condition)
{
    s->not_here = condition.not_here;
    s->options.prefix = condition.prefix;
}

// mbpeek with its standard output on a pipe whose reader has ended, from
// a shell that has ignored SIGPIPE or not.
void writing_into_a_closed_pipe(Setup *s, bool sigpipe_ignored)
{
    s->options.prefix = {"bash", "-c",
                         std::string(sigpipe_ignored ? "trap '' PIPE; " : "") +
                             "exec > >(exec true); wait $!; exec \"$0\" \"$@\""};
}

// Whether this system has a serial port to list: a terminal with a
// driver behind it (a ttyS port only with a UART), its node in /dev. A
// root without /sys, as the Debian 13 part's, has none.
bool lists_serial_ports()
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (const auto &tty : fs::directory_iterator("/sys/class/tty", ignored)) {
        const std::string name = tty.path().filename().string();
        if (!fs::exists(tty.path() / "device", ignored) ||
            (name.rfind("ttyS", 0) == 0 && read_file(tty.path() / "type") == "0\n"))
            continue;
        struct stat node = {};
        if (stat(("/dev/" + name).c_str(), &node) == 0 && S_ISCHR(node.st_mode))
            return true;
    }
    return false;
}

void missing_port(Setup *s)
{
    s->port = kNoSuchPort;
    if (!lists_serial_ports()) {
        s->not_here = "this system has no serial port to list: MissingPortWhereNoneIs is the case";
        s->by_design = true;
    }
}

// No terminal with a driver behind it, as in a container: the /sys it
// would find them in is empty, in a mount namespace of the run's own.
void missing_port_where_none_is(Setup *s)
{
    s->port = kNoSuchPort;
    // A root without /sys, as the Debian 13 part's, is such a system.
    if (!std::filesystem::exists("/sys/class/tty") || !as_root(s))
        return;
    if (!mount_namespace_of_its_own()) {
        s->not_here = "this system gives the test no mount namespace of its own";
        return;
    }
    s->options.prefix = {"unshare",
                         "--mount",
                         "--propagation",
                         "private",
                         "sh",
                         "-c",
                         "mount -t tmpfs mbpeek-test /sys/class/tty && exec \"$0\" \"$@\""};
}

void directory_as_port(Setup *s)
{
    s->port = ".";
    s->options.directory = s->dir.path();
}

void another_users_port(Setup *s) { s->options.as_nobody = as_root(s); }

// The port open to its group alone, as a serial port is on Debian, for a
// run by a user outside that group, or by one inside a group that the
// port does not let open it.
void port_of_group(Setup *s, const char *group, mode_t mode)
{
    if (!as_root(s))
        return;
    const struct group *entry = getgrnam(group);
    if (entry == nullptr || chown(s->port.c_str(), 0, entry->gr_gid) != 0 ||
        chmod(s->port.c_str(), mode) != 0) {
        s->not_here = std::string("no group ") + group + " to give the port to";
        return;
    }
    s->options.as_nobody = true;
}

// A static build looks up no names: it gives the group by its number,
// and cannot tell that it is dialout.
void port_of_the_dialout_group(Setup *s)
{
    if (command_under_test().static_build) {
        s->not_here = "a static build gives the group by its number";
        s->by_design = true;
        return;
    }
    port_of_group(s, "dialout", 0660);
}

void port_not_open_to_its_group(Setup *s) { port_of_group(s, "nogroup", 0600); }

void file_as_port(Setup *s) { s->port = "/dev/null"; }

void empty_port_name(Setup *s) { s->port = ""; }

// A name of 16 characters or more, which a 3.0 libmodbus cannot hold.
void long_port_name(Setup *s) { s->port = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"; }

// A device node with no driver behind it, as a USB adapter's node left in
// a container's /dev after it was unplugged: major 240 is left for local
// use, and nothing here registers it.
void node_without_a_device(Setup *s)
{
    if (!as_root(s))
        return;
    s->options.directory = s->dir.path();
    s->port = "ttyGone";
    if (mknod((s->dir / s->port).c_str(), S_IFCHR | 0666, makedev(240, 7)) != 0)
        s->not_here = std::string("mknod: ") + strerror(errno);
}

// The library's own open of the port fails for a reason no other hint
// has (the claim's, before it, succeeds).
void library_open_fails_otherwise(Setup *s)
{
    under_strace(&s->options, {"-P", s->port, "-e", "trace=open,openat", "-e",
                               "inject=open,openat:error=ENODEV:when=2"});
}

// The port open to dialout alone, and the run's user listed in dialout
// by the group database, as adduser leaves it, though its session began
// before: the database seen in a mount namespace of the run's own.
void port_of_the_dialout_group_since_the_login(Setup *s)
{
    port_of_the_dialout_group(s);
    if (!s->not_here.empty())
        return;
    if (!mount_namespace_of_its_own()) {
        s->not_here = "this system gives the test no mount namespace of its own";
        return;
    }
    std::string groups;
    std::ifstream database("/etc/group");
    for (std::string line; std::getline(database, line);) {
        if (line.rfind("dialout:", 0) == 0)
            line += line.back() == ':' ? "nobody" : ",nobody";
        groups += line + "\n";
    }
    std::ofstream(s->dir / "group") << groups;
    s->options.prefix = {"unshare",
                         "--mount",
                         "--propagation",
                         "private",
                         "sh",
                         "-c",
                         "mount --bind \"$1\" /etc/group && shift && exec \"$@\"",
                         "sh",
                         s->dir / "group"};
}

// The claim's faults are the harness's (claim_faults.h): each of these
// hands one, under its name, this run's port and options.
void lock_file_of_a_running_program(Setup *s)
{
    s->lock = ::lock_file_of_a_running_program(lock_name_below_dev(s->port));
}

void flock_by_another_program(Setup *s)
{
    s->held.reset(open_port(s->port));
    if (!take_flock(s->held.get()))
        s->not_here = std::string("flock: ") + strerror(errno);
}

// The flock taken by a process that has ended since, while its parent
// keeps the port open, as `exec 9<>PORT; flock -n 9` leaves it: the pid
// the system gives for the lock is no holder's.
void flock_by_an_ended_process(Setup *s)
{
    s->held.reset(open_port(s->port));
    const pid_t taker = fork();
    if (taker == 0)
        _exit(take_flock(s->held.get()) ? 0 : 1);
    int status = 0;
    if (taker == -1 || waitpid(taker, &status, 0) != taker || status != 0)
        s->not_here = "the process that takes the flock failed";
}

void lock_file_of_a_hidden_program(Setup *s)
{
    if (!as_root(s))
        return;
    lock_file_of_a_running_program(s);
    if (!run_as_another_user(s->port, &s->options))
        s->not_here = std::string("chmod: ") + strerror(errno);
    else
        run_under(s, holders_hidden());
}

void flock_from_another_pid_namespace(Setup *s)
{
    if (!as_root(s))
        return;
    flock_by_another_program(s);
    run_under(s, pid_namespace_of_its_own());
}

void exclusive_mode(Setup *s)
{
    s->not_here = exclusive_mode_unseen_here();
    if (!s->not_here.empty()) {
        s->by_design = true;
        return;
    }
    s->held.reset(open_port(s->port));
    if (!set_exclusive_mode(s->held.get()))
        s->not_here = std::string("TIOCEXCL: ") + strerror(errno);
}

void fifo_as_lock_file(Setup *s) { plant_fifo(lock_of(s), &s->planted); }

void empty_lock_file(Setup *s) { plant_lock_file_without_pid(lock_of(s), &s->planted); }

void stale_lock_file(Setup *s) { plant_stale_lock_file(lock_of(s), &s->planted); }

// Root's stale lock file, which nobody may not remove from the sticky lock
// folder.
void another_users_stale_lock_file(Setup *s)
{
    if (!as_root(s))
        return;
    stale_lock_file(s);
    if (!run_as_another_user(s->port, &s->options))
        s->not_here = std::string("chmod: ") + strerror(errno);
}

void stale_lock_file_that_comes_back(Setup *s, StaleLockThatComesBack::Way way)
{
    s->coming_back = std::make_unique<StaleLockThatComesBack>(lock_of(s), way, &s->options);
}

void stale_lock_put_back_after_its_removal(Setup *s)
{
    stale_lock_file_that_comes_back(s, StaleLockThatComesBack::kPutBackAfterItsRemoval);
}

void stale_lock_removal_faked(Setup *s)
{
    stale_lock_file_that_comes_back(s, StaleLockThatComesBack::kRemovalFaked);
}

void read_only_lock_folder(Setup *s) { run_under(s, ::read_only_lock_folder()); }

void lock_folder_without_room_for_the_draft(Setup *s)
{
    run_under(s, ::lock_folder_without_room_for_the_draft());
}

void lock_folder_without_an_inode_left(Setup *s)
{
    run_under(s, ::lock_folder_without_an_inode_left());
}

void unsearchable_lock_folder(Setup *s)
{
    if (!as_root(s))
        return;
    if (!run_as_another_user(s->port, &s->options))
        s->not_here = std::string("chmod: ") + strerror(errno);
    else
        run_under(s, ::unsearchable_lock_folder());
}

void file_size_limit_of_zero(Setup *s) { run_under(s, ::file_size_limit_of_zero()); }

void flock_fails(Setup *s)
{
    under_strace(&s->options, {"-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"});
}

// The claim's own open of the port fails, and the library's, a moment
// later, does not (a device still settling after it was plugged in).
void claim_cannot_open(Setup *s)
{
    under_strace(&s->options, {"-P", s->port, "-e", "trace=open,openat", "-e",
                               "inject=open,openat:error=EIO:when=1"});
}

// The adapter gone between the opening and the request: every write to
// the line fails, and libmodbus retries; unattended, the run's bound on
// the exchange ends it.
void writes_fail(Setup *s)
{
    under_strace(&s->options, {"-P", s->port, "-e", "trace=write", "-e", "inject=write:error=EIO"});
    s->options.timeout_seconds = 15;
}

// The same, with Ctrl-C once libmodbus has retried.
void writes_fail_until_interrupted(Setup *s)
{
    under_strace(&s->options, {"-P", s->port, "-e", "trace=write", "-e", "inject=write:error=EIO"});
    s->options.when_output = "flushed";
    s->options.action = [](pid_t tracer) {
        // The signal goes to mbpeek (or its emulator), strace's child.
        const pid_t traced = first_child(tracer);
        if (traced > 0)
            kill(traced, SIGINT);
    };
}

// Another program on the port: it takes what comes in, in the run's
// settings or (in_its_own_settings) in its own, as soon as it comes.
void take_what_comes(int fd, bool in_its_own_settings)
{
    struct pollfd line = {fd, POLLIN, 0};
    if (poll(&line, 1, 3000) != 1)
        return;
    if (in_its_own_settings) {
        struct termios settings = {};
        tcgetattr(fd, &settings);
        settings.c_cc[VMIN] = 1;
        tcsetattr(fd, TCSANOW, &settings);
    }
    usleep(100000);
    char taken[256];
    while (read(fd, taken, sizeof taken) > 0) {
    }
}

// Another program reads the port as the reply comes, and takes it while
// mbpeek's read, slowed, has not yet begun: libmodbus reads nothing, which
// it takes for a line that went away, and opens the port again. A program
// that reads in settings of its own (a read that waits for a byte) leaves
// libmodbus's read told to try again instead.
void another_program_reads(Setup *s, bool in_its_own_settings)
{
    under_strace(&s->options,
                 {"-P", s->port, "-e", "trace=read", "-e", "inject=read:delay_enter=300000"});
    s->held.reset(open_port(s->port));
    // The reader starts once the request is out, however long the run
    // waited to start (for its turn among the tests' runs, say).
    s->options.when_output = kWaitingLine;
    s->options.action = [s, in_its_own_settings](pid_t) {
        s->reader = std::thread([fd = s->held.get(), in_its_own_settings] {
            take_what_comes(fd, in_its_own_settings);
        });
    };
}

void read_by_another_program(Setup *s) { another_program_reads(s, false); }

void read_by_another_program_in_its_settings(Setup *s) { another_program_reads(s, true); }

// The same, for a run as another user: its exclusive mode keeps the port
// closed to the library's own open again.
void read_by_another_program_as_another_user(Setup *s)
{
    if (!as_root(s))
        return;
    another_program_reads(s, false);
    if (!run_as_another_user(s->port, &s->options))
        s->not_here = std::string("chmod: ") + strerror(errno);
}

void no_answer_as_another_user(Setup *s)
{
    if (as_root(s) && !run_as_another_user(s->port, &s->options))
        s->not_here = std::string("chmod: ") + strerror(errno);
}

// Another session that has the port as its terminal when the run starts:
// another user's (who may push bytes into the run's input), or a serial
// console's login, root's.
void session_on_the_port(Setup *s, const char *name, bool as_nobody)
{
    if (!as_root(s))
        return;
    if (chmod(s->port.c_str(), 0666) != 0) {
        s->not_here = std::string("chmod: ") + strerror(errno);
        return;
    }
    s->session =
        std::make_unique<SessionOnPort>(s->port, name, as_nobody, SessionOnPort::kBeforeTheRun);
    if (!s->session->ready())
        s->not_here = "the other session could not open the port";
}

void another_sessions_terminal(Setup *s) { session_on_the_port(s, "intruder", true); }

void serial_console_login(Setup *s) { session_on_the_port(s, "agetty", false); }

// /dev/tty from a session whose terminal is the port, which another
// program holds by a lock file.
void dev_tty_of_a_locked_port(Setup *s)
{
    if (runs_emulated()) {
        s->not_here = "qemu-user passes no TIOCGDEV on to the kernel: the port is not named";
        s->by_design = true;
        return;
    }
    lock_file_of_a_running_program(s);
    s->options.prefix = {"sh", "-c", "exec setsid --ctty \"$@\" <" + s->port, "sh"};
    s->port = "/dev/tty";
}

void dev_ptmx(Setup *s) { s->port = "/dev/ptmx"; }

// /dev/tty0, which leads to the virtual console in front.
void dev_tty0(Setup *s)
{
    s->port = "/dev/tty0";
    s->by_design = true;
    if (runs_emulated())
        s->not_here = "qemu-user passes no TIOCGDEV on to the kernel: the console is not named";
    else if (!std::filesystem::exists(s->port))
        s->not_here = "this system has no virtual console (no /dev/tty0)";
    else if (!std::filesystem::exists("/sys/dev/char"))
        s->not_here = "a root without /sys (the Debian 13 part's) cannot name the console";
}

// The port hung up once the run has claimed it, before the library opens
// it (held 300 ms by strace), a frame landing meanwhile.
void hung_up_before_the_request(Setup *s)
{
    if (!as_root(s))
        return;
    under_strace(&s->options, {"-P", s->port, "-e", "trace=openat,open", "-e",
                               "inject=openat,open:delay_enter=300000:when=2"});
    s->options.when_output = "Opening ";
    const std::string port = s->port;
    s->options.action = [port](pid_t) { hang_up_and_land_a_frame(port); };
}

// The port hung up while the request is out.
void hung_up_during_the_read(Setup *s)
{
    if (!as_root(s))
        return;
    s->options.when_output = kWaitingLine;
    const std::string port = s->port;
    s->options.action = [port](pid_t) { hang_up(port); };
}

// Exclusive mode that a run killed outright left, with its lock file,
// while another program keeps the port open: as root the run ends it.
void exclusive_mode_left_by_a_killed_run(Setup *s)
{
    if (!as_root(s))
        return;
    if (!exclusive_mode_unseen_here().empty()) {
        s->not_here = exclusive_mode_unseen_here();
        s->by_design = true;
        return;
    }
    s->held.reset(open_port(s->port));
    if (!set_exclusive_mode(s->held.get())) {
        s->not_here = std::string("TIOCEXCL: ") + strerror(errno);
        return;
    }
    plant_stale_lock_file(lock_of(s), &s->planted);
}

void full_disk(Setup *s) { s->options.stdout_file = "/dev/full"; }

void closed_pipe_with_sigpipe_ignored(Setup *s) { writing_into_a_closed_pipe(s, true); }

void closed_pipe(Setup *s) { writing_into_a_closed_pipe(s, false); }

std::vector<std::string> exception(const char *code)
{
    return {"--set", kPreset, "--fault", "exception", "--exception-code", code};
}

const std::vector<std::string> kEcho = {"--fault", "echo"};

// Hints that more than one case ends with, as the README quotes them.
const char kRequestNotOutQuote[] = "mbpeek: the exchange did not end in 5 s: another program keeps "
                                   "the port's output stopped, the line takes no write, a reply "
                                   "comes a byte at a time, or this run's own output is held";
const char kNoReplyQuote[] = "mbpeek: no reply, or one cut short: check that the slave's address "
                             "is 1, the only one mbpeek asks, and that it runs at ... bauds, 8N2 "
                             "(most 8N1 slaves answer too)";
const char kGarbledQuote[] =
    "mbpeek: a reply ...: check the baud rate and framing first (a slave at "
    "another rate garbles every byte...";
const char kNotTheAnswerQuote[] = "mbpeek: a reply that does not fit the request: ...";
const char kUnnamedExceptionQuote[] = "mbpeek: an exception code that Modbus does not name: ...";
const char kBadExceptionQuote[] =
    "mbpeek: an exception code that Modbus does not name (12 or more), "
    "or an exception to another function than 3: ...";
const char kReplyTakenQuote[] = "mbpeek: another program read the reply first: ...";

constexpr Stream kOut = Stream::kOut;
constexpr Stream kErr = Stream::kErr;
constexpr Releases kAll = Releases::kAll;

const GuideCase kCases[] = {
    // The port
    {"MissingPort", {}, missing_port, kErr, kAll, 255},
    {"MissingPortWhereNoneIs", {}, missing_port_where_none_is, kErr, kAll, 255},
    {"PortIsADirectory", {}, directory_as_port, kErr, kAll, 255},
    {"PortOfAnotherUser", {}, another_users_port, kErr, kAll, 255},
    {"PortOfTheDialoutGroup", {}, port_of_the_dialout_group, kErr, kAll, 255},
    {"PortNotOpenToItsGroup", {}, port_not_open_to_its_group, kErr, kAll, 255},
    {"NoSerialLine", {}, file_as_port, kErr, kAll, 255},
    {"EmptyPortName", {}, empty_port_name, kErr, kAll, 255},
    {"LongPortNameUnder30", {}, long_port_name, kErr, Releases::k30, 255},
    {"NodeWithoutADevice", {}, node_without_a_device, kErr, kAll, 255},
    {"LibraryOpenFailsOtherwise", {}, library_open_fails_otherwise, kErr, kAll, 255},
    {"PortOfTheDialoutGroupSinceTheLogin",
     {},
     port_of_the_dialout_group_since_the_login,
     kErr,
     kAll,
     255},
    {"NoUartBehindThePort",
     {},
     nullptr,
     kErr,
     kAll,
     255,
     0,
     false,
     "only a kernel's 8250 driver gives a port with no UART behind it (the ttyS ports "
     "past a PC's own): the kernel-driver part makes it, tests/kernel/x86-init.sh's no-uart"},
    {"DriverTakesFewerSettings",
     {},
     nullptr,
     kErr,
     kAll,
     0,
     0,
     false,
     "only a driver that cannot run 8N2 makes it, such as a Raspberry Pi's mini UART: the "
     "kernel-driver part's Pi guest, tests/kernel/pi.sh"},
    {"LockedByLockFile", {}, lock_file_of_a_running_program, kErr, kAll, 255},
    {"LockedWithFlock", {}, flock_by_another_program, kErr, kAll, 255},
    {"LockedWithFlockByAnEndedProcess", {}, flock_by_an_ended_process, kErr, kAll, 255},
    {"LockedByAHiddenProgram", {}, lock_file_of_a_hidden_program, kErr, kAll, 255},
    {"LockedWithFlockFromAnotherPidNamespace",
     {},
     flock_from_another_pid_namespace,
     kErr,
     kAll,
     255},
    {"ExclusiveMode", {}, exclusive_mode, kErr, kAll, 255},
    {"AnotherSessionsTerminal", {"--fault", "silent"}, another_sessions_terminal, kErr, kAll, 255},
    {"SerialConsoleLogin", {"--fault", "silent"}, serial_console_login, kErr, kAll, 255},
    {"DevTtyOfALockedPort", {"--set", kPreset}, dev_tty_of_a_locked_port, kErr, kAll, 255},
    {"DevPtmx", {}, dev_ptmx, kErr, kAll, 255},
    {"DevTty0", {}, dev_tty0, kErr, kAll, 255},
    {"ExclusiveModeLeftByAKilledRun",
     {"--set", kPreset},
     exclusive_mode_left_by_a_killed_run,
     kErr,
     kAll,
     0},
    {"NotALockFile", {}, fifo_as_lock_file, kErr, kAll, 255},
    {"LockFileWithoutPid", {}, empty_lock_file, kErr, kAll, 255},
    {"StaleLockPutBackAfterItsRemoval", {}, stale_lock_put_back_after_its_removal, kErr, kAll, 255},
    {"StaleLockRemovalFaked", {}, stale_lock_removal_faked, kErr, kAll, 255},
    {"StaleLockRemoved", {"--set", kPreset}, stale_lock_file, kErr, kAll, 0},
    {"StaleLockOfAnotherUser", {"--set", kPreset}, another_users_stale_lock_file, kErr, kAll, 0},
    {"ReadOnlyLockFolder", {"--set", kPreset}, read_only_lock_folder, kErr, kAll, 0},
    {"LockFolderWithoutRoomForTheDraft",
     {"--set", kPreset},
     lock_folder_without_room_for_the_draft,
     kErr,
     kAll,
     0},
    {"LockFolderWithoutAnInodeLeft",
     {"--set", kPreset},
     lock_folder_without_an_inode_left,
     kErr,
     kAll,
     0},
    {"UnsearchableLockFolder", {"--set", kPreset}, unsearchable_lock_folder, kErr, kAll, 0},
    {"FileSizeLimitOfZero", {"--set", kPreset}, file_size_limit_of_zero, kErr, kAll, 0},
    {"FlockFails", {"--set", kPreset}, flock_fails, kErr, kAll, 0},
    {"ClaimCannotOpen", {"--set", kPreset}, claim_cannot_open, kErr, kAll, 0},
    // No answer
    {"NoAnswer", {"--fault", "silent"}, nullptr, kErr, kAll, 255},
    {"NoAnswerFlush", {"--fault", "silent"}, nullptr, kOut, kAll, 255},
    {"NoAnswerAsAnotherUser", {"--fault", "silent"}, no_answer_as_another_user, kErr, kAll, 255},
    {"LateReply", {"--set", kPreset, "--fault", "late"}, nullptr, kErr, kAll, 255},
    {"ReplyCutShort", {"--set", kPreset, "--fault", "truncated"}, nullptr, kOut, kAll, 255},
    // A reply that is not the answer
    {"BadCrc", {"--set", kPreset, "--fault", "bad-crc"}, nullptr, kErr, kAll, 255},
    // The reply of a slave at half the run's baud rate, as the run's UART
    // reads it: another slave's, or a wrong CRC, by release.
    {"GarbledReply", {"--set", kPreset, "--fault", "other-baud-rate"}, nullptr, kErr, kAll, 255},
    // The echo read as a reply's start, its third byte as the count: the
    // address's high byte.
    {"EchoReceived", kEcho, nullptr, kOut, kAll, 255},
    {"EchoLowAddress", kEcho, nullptr, kErr, kAll, 255},
    {"EchoMiddleAddress", kEcho, [](Setup *s) { s->address = "1001"; }, kErr, kAll, 255},
    {"EchoHighAddress", kEcho, [](Setup *s) { s->address = "FC01"; }, kErr, kAll, 255},
    // libmodbus 3.0 takes the reply as the answer (LibmodbusRelease tests).
    {"AnotherSlave",
     {"--set", kPreset, "--fault", "wrong-slave", "--reply-from", "21"},
     nullptr,
     kErr,
     Releases::k31,
     255},
    {"AnotherSlaveIgnored",
     {"--set", kPreset, "--fault", "wrong-slave"},
     nullptr,
     kOut,
     Releases::k31,
     255},
    {"WrongFunction", {"--set", kPreset, "--fault", "wrong-function"}, nullptr, kErr, kAll, 255},
    {"WrongCount", {"--set", kPreset, "--fault", "wrong-count"}, nullptr, kErr, kAll, 255},
    // The slave says no
    {"IllegalFunction", exception("1"), nullptr, kErr, kAll, 255},
    {"IllegalDataAddress", exception("2"), nullptr, kErr, kAll, 255},
    {"IllegalDataValue", exception("3"), nullptr, kErr, kAll, 255},
    {"SlaveFailure", exception("4"), nullptr, kErr, kAll, 255},
    {"Acknowledge", exception("5"), nullptr, kErr, kAll, 255},
    {"SlaveBusy", exception("6"), nullptr, kErr, kAll, 255},
    {"NegativeAcknowledge", exception("7"), nullptr, kErr, kAll, 255},
    {"MemoryParityError", exception("8"), nullptr, kErr, kAll, 255},
    {"GatewayPathUnavailable", exception("A"), nullptr, kErr, kAll, 255},
    {"GatewayTargetFailed", exception("B"), nullptr, kErr, kAll, 255},
    {"UnknownExceptionCode", exception("20"), nullptr, kErr, kAll, 255},
    {"ExceptionCode0", exception("0"), nullptr, kErr, kAll, 255},
    {"ExceptionCode9", exception("9"), nullptr, kErr, kAll, 255},
    // libmodbus 3.0 reads it as a reply that does not fit.
    {"ExceptionToAnotherFunction",
     {"--set", kPreset, "--fault", "exception-to-function-4"},
     nullptr,
     kErr,
     Releases::k31,
     255},
    // The line itself
    {"ReadByAnotherProgram", {"--set", kPreset}, read_by_another_program, kErr, kAll, 255},
    {"ReadByAnotherProgramTrace", {"--set", kPreset}, read_by_another_program, kOut, kAll, 255},
    {"ReadByAnotherProgramInItsSettings",
     {"--set", kPreset},
     read_by_another_program_in_its_settings,
     kErr,
     kAll,
     255},
    {"ReadByAnotherProgramAsAnotherUser",
     {"--set", kPreset},
     read_by_another_program_as_another_user,
     kErr,
     kAll,
     255},
    {"AdapterGoneDuringExchange", {"--fault", "hangup"}, nullptr, kErr, kAll, 255},
    {"AdapterGoneBeforeRequestUnattended", {"--set", kPreset}, writes_fail, kErr, kAll, 255},
    {"AdapterGoneBeforeRequestFlush", {"--set", kPreset}, writes_fail, kOut, kAll, 255},
    {"TricklingReply",
     {"--fault", "trickle"},
     [](Setup *s) {
         s->options.timeout_seconds = 15;
         // Its bytes must come within the byte time-out, emulated or not.
         s->options.timed = true;
     },
     kErr,
     kAll,
     255},
    {"AdapterGoneBeforeRequest",
     {"--set", kPreset},
     writes_fail_until_interrupted,
     kErr,
     kAll,
     -1,
     SIGINT},
    {"HungUpBeforeTheRequest", {"--set", kPreset}, hung_up_before_the_request, kErr, kAll, 255},
    {"HungUpDuringTheRead", {"--fault", "silent"}, hung_up_during_the_read, kErr, kAll, 255},
    {"FullDisk", {"--set", kPreset}, full_disk, kErr, kAll, 255},
    {"ClosedPipeWithSigpipeIgnored",
     {"--set", kPreset},
     closed_pipe_with_sigpipe_ignored,
     kErr,
     kAll,
     255},
    {"ClosedPipe", {"--set", kPreset}, closed_pipe, kErr, kAll, -1, SIGPIPE, true},
};

// What each case's run says to check, last on standard error (a line of
// it, as the README quotes it); none where nothing follows: the run reads,
// or its refusal already says why, or it never gets to a verdict.
const std::pair<const char *, const char *> kHintOf[] = {
    {"MissingPort", "mbpeek: ... does not exist; the serial ports here are:"},
    {"MissingPortWhereNoneIs", "mbpeek: ... does not exist, and this system has no serial port; "
                               "once plugged in, an adapter is named by sudo dmesg"},
    {"NodeWithoutADevice", "mbpeek: ... has no device behind it..."},
    {"LibraryOpenFailsOtherwise", "mbpeek: ... would not open as a serial line, for the reason "
                                  "above; sudo dmesg says what the system saw"},
    {"PortOfTheDialoutGroupSinceTheLogin", "mbpeek: ... belongs to the group dialout, which this "
                                           "user was given after this session began: log out "
                                           "and in again"},
    {"PortIsADirectory", "mbpeek: ... is no serial port"},
    {"NoSerialLine", "mbpeek: ... is no serial port"},
    {"PortOfAnotherUser", "mbpeek: ... belongs to the group ..., which this user is not in: ask "
                          "an administrator for access"},
    {"PortOfTheDialoutGroup", "mbpeek: ... belongs to the group dialout, which this user is not "
                              "in: sudo adduser $USER dialout, then log out and in again"},
    {"PortNotOpenToItsGroup", "mbpeek: ... is not open to its group ..., which this user is in: "
                              "ask an administrator for access"},
    {"ExclusiveMode", "mbpeek: ... is also open in ... (pid ...)"},
    {"NoAnswer", kNoReplyQuote},
    {"NoAnswerFlush", kNoReplyQuote},
    {"NoAnswerAsAnotherUser", "mbpeek: no program this run may look into has the port open; sudo "
                              "fuser -v ... names any other"},
    {"LateReply", kNoReplyQuote},
    {"ReplyCutShort", kNoReplyQuote},
    {"BadCrc", kCrcHint},
    {"EchoReceived", kCrcHint},
    {"EchoLowAddress", kEchoHint},
    {"EchoMiddleAddress", kEchoHint},
    {"GarbledReply", kGarbledQuote},
    {"EchoHighAddress", kNotTheAnswerQuote},
    {"AnotherSlave", "mbpeek: a reply from another slave address than 1: ..."},
    {"AnotherSlaveIgnored", "mbpeek: a reply from another slave address than 1: ..."},
    {"WrongFunction", kNotTheAnswerQuote},
    {"WrongCount", kNotTheAnswerQuote},
    {"IllegalFunction", "mbpeek: exception 1, ..."},
    {"IllegalDataAddress", "mbpeek: exception 2, ..."},
    {"IllegalDataValue", "mbpeek: exception 3, ..."},
    {"SlaveFailure", "mbpeek: exception 4, ..."},
    {"Acknowledge", "mbpeek: exception 5, ..."},
    {"SlaveBusy", "mbpeek: exception 6, ..."},
    {"NegativeAcknowledge", "mbpeek: exception 7, ..."},
    {"MemoryParityError", "mbpeek: exception 8, ..."},
    {"GatewayPathUnavailable", "mbpeek: exception 10, ..."},
    {"GatewayTargetFailed", "mbpeek: exception 11, ..."},
    {"UnknownExceptionCode", kBadExceptionQuote},
    {"ExceptionToAnotherFunction", kBadExceptionQuote},
    {"ExceptionCode0", kUnnamedExceptionQuote},
    {"ExceptionCode9", kUnnamedExceptionQuote},
    {"ReadByAnotherProgram", kReplyTakenQuote},
    {"ReadByAnotherProgramTrace", kReplyTakenQuote},
    {"ReadByAnotherProgramInItsSettings", kReplyTakenQuote},
    {"ReadByAnotherProgramAsAnotherUser", kReplyTakenQuote},
    {"AdapterGoneDuringExchange", "mbpeek: the port went away: ..."},
    {"HungUpBeforeTheRequest", kHungUpHint},
    {"AdapterGoneBeforeRequestUnattended", kRequestNotOutQuote},
    {"TricklingReply", kRequestNotOutQuote},
    {"HungUpDuringTheRead", kHungUpHint},
};

const char *hint_of(const std::string &name)
{
    for (const auto &[case_name, hint] : kHintOf)
        if (name == case_name)
            return hint;
    return nullptr;
}

// The lines a run ends its standard error with that begin with "mbpeek: ":
// where a hint is, the hint.
std::string last_lines_of_ours(const std::string &err)
{
    const std::vector<std::string> lines = lines_of(err);
    size_t first = lines.size();
    while (first > 0 && lines[first - 1].rfind("mbpeek: ", 0) == 0)
        first--;
    std::string ours;
    for (size_t i = first; i < lines.size(); i++)
        ours += lines[i] + "\n";
    return ours;
}

const GuideCase *find_case(const std::string &name)
{
    const auto *found = std::find_if(std::begin(kCases), std::end(kCases),
                                     [&name](const GuideCase &c) { return name == c.name; });
    return found == std::end(kCases) ? nullptr : found;
}

// The release this build's mbpeek was built with: "3.0" or "3.1".
std::string release_series() { return command_under_test().libmodbus_version.substr(0, 3); }

bool holds_here(Releases releases)
{
    return releases == Releases::kAll || (releases == Releases::k30) == (release_series() == "3.0");
}

bool quote_holds_here(const GuideQuote &quote)
{
    return quote.only.empty() || quote.only == release_series();
}

struct Made {
    const GuideCase *c;
    Outcome outcome;
    const std::string &stream() const
    {
        return c->stream == Stream::kOut ? outcome.out : outcome.err;
    }
};

// Makes the case's fault and runs mbpeek in it; false, with the reason in
// *not_here, when it cannot be made in this run: *lacking when this system
// lacks what it takes (root, a mount namespace), which a skip reports, and
// not where the case is never made here by design, as its table says.
bool make(const GuideCase &c, Made *made, std::string *not_here, bool *lacking)
{
    *lacking = false;
    if (c.not_made_here != nullptr) {
        *not_here = c.not_made_here;
        return false;
    }
    std::unique_ptr<VirtualSlave> slave;
    Setup setup;
    slave = std::make_unique<VirtualSlave>(c.slave);
    setup.port = slave->port();
    setup.options.timeout_seconds = 5;
    if (c.arrange != nullptr)
        c.arrange(&setup);
    if (!setup.not_here.empty()) {
        *not_here = setup.not_here;
        *lacking = !setup.by_design;
        return false;
    }
    made->c = &c;
    // Where the run names the other programs on the port (the virtual slave
    // among them), its verdict rests on the scan for them, which has a bound
    // in time.
    const std::string hint = hint_of(c.name) != nullptr ? hint_of(c.name) : "";
    setup.options.timed = hint == kNoReplyQuote || hint == kReplyTakenQuote ||
                          contains(hint, " is also open in ") || contains(hint, "fuser -v");
    made->outcome = run_mbpeek({setup.port, setup.address}, setup.options);
    return true;
}

class FieldGuideTest : public ::testing::TestWithParam<GuideRow> {};

TEST_P(FieldGuideTest, EveryQuoteIsSeen)
{
    const GuideRow &row = GetParam();
    ASSERT_FALSE(row.cases.empty()) << "README line " << row.line << " names no case";
    bool under_wine = false;
    std::vector<Made> seen;
    std::string not_here;
    bool lacking = false; // a case was not made for want of what it takes
    std::string unseen;   // quotes left unseen while a case was not made
    for (const std::string &name : row.cases) {
        if (name.rfind(kWineCase, 0) == 0) {
            under_wine = true;
            continue;
        }
        const GuideCase *c = find_case(name);
        ASSERT_NE(c, nullptr) << "README line " << row.line
                              << " names no case of this table: " << name;
        if (!holds_here(c->releases)) {
            not_here +=
                name + ": not with libmodbus " + command_under_test().libmodbus_version + "\n";
            continue;
        }
        Made made;
        std::string why;
        bool lacks = false;
        if (!make(*c, &made, &why, &lacks)) {
            not_here += name + ": " + why + "\n";
            lacking = lacking || lacks;
            continue;
        }
        const Outcome &r = made.outcome;
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.status, c->status) << name << "\n" << r.out << r.err;
        EXPECT_EQ(r.signal, c->signal) << name << "\n" << r.out << r.err;
        if (c->quiet) {
            EXPECT_EQ(made.stream(), "") << name;
        }
        // What to check comes last.
        if (const char *hint = hint_of(name)) {
            EXPECT_TRUE(shows(last_lines_of_ours(r.err), hint))
                << name << " does not end with `" << hint << "`:\n"
                << r.err;
        }
        seen.push_back(made);
    }
    for (const GuideQuote &quote : row.quotes) {
        if (quote.only == "Windows") {
            EXPECT_TRUE(under_wine) << "README line " << row.line << ": `" << quote.text
                                    << "` is quoted for Windows, and no wine case makes it";
            continue;
        }
        if (!quote_holds_here(quote) || seen.empty())
            continue;
        const bool shown = std::any_of(seen.begin(), seen.end(), [&quote](const Made &m) {
            return shows(m.stream(), quote.text);
        });
        // Perhaps only a case that could not be made here shows it.
        if (!shown && !not_here.empty()) {
            unseen += "`" + quote.text + "`\n";
            continue;
        }
        EXPECT_TRUE(shown) << "README line " << row.line << ": no case shows `" << quote.text
                           << "`";
    }
    // A case the row names makes at least one of its quotes (or, quiet,
    // nothing at all).
    for (const Made &m : seen) {
        if (m.c->quiet)
            continue;
        EXPECT_TRUE(std::any_of(row.quotes.begin(), row.quotes.end(),
                                [&m](const GuideQuote &q) {
                                    return quote_holds_here(q) && q.only != "Windows" &&
                                           shows(m.stream(), q.text);
                                }))
            << m.c->name << " shows none of the quotes on README line " << row.line << ":\n"
            << m.stream();
    }
    // What this system lacks is a skip, which scripts/test --no-skips
    // fails on; a case never made here by design, or made only by another
    // libmodbus release, is said and passes.
    if (lacking && (seen.empty() || !unseen.empty()) && !HasFailure())
        GTEST_SKIP() << not_here << "left unseen:\n" << unseen;
    if (!not_here.empty())
        RecordProperty("not_made_here", not_here);
}

INSTANTIATE_TEST_SUITE_P(Readme, FieldGuideTest, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return row_name(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FieldGuideTest);

TEST(FieldGuide, IsRead)
{
    EXPECT_FALSE(kRows.empty()) << "no field guide in " << MBPEEK_README_PATH;
}

// A case no row names proves nothing the README says.
TEST(FieldGuide, EveryCaseHasARow)
{
    for (const GuideCase &c : kCases) {
        EXPECT_TRUE(std::any_of(kRows.begin(), kRows.end(), [&c](const GuideRow &row) {
            return std::find(row.cases.begin(), row.cases.end(), c.name) != row.cases.end();
        })) << c.name;
    }
}

} // namespace
