// How a run claims its port: alone by every convention serial programs
// keep, from before the library configures it until it ends. Another
// program's hold is seen whichever way that program takes it, the refusal
// names it and leaves its line untouched, and a run's own locks are gone
// when it ends.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "claim_faults.h"
#include "lock_plants.h"
#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// How another program holds a port, each the way that program does it, so
// that passing means the real program is seen: flock (picocom, tio,
// another mbpeek), a UUCP lock file (minicom, cu, kermit, lockdev) under
// either of the names programs give it, and exclusive mode (screen).
struct Hold {
    Descriptor fd; // the holder's own open port
    std::unique_ptr<LockFile> lock;
    std::string given;                     // the name mbpeek is given for the port
    std::string directory;                 // where mbpeek runs, if not here
    std::string holder_line;               // what mbpeek says of the holder
    pid_t slave_pid = -1;                  // the virtual slave's, which has the port open
    std::string named_after;               // what mbpeek says after refusing, if anything
    LockFile::Form form = LockFile::kText; // of a lock file it writes
};

struct HolderCase {
    const char *name;
    // Takes port (made by the slave, in dir) as the program would.
    void (*take)(const std::string &port, const TempDir &dir, Hold *hold);
    // What the holder does before it lets go, other than closing the port.
    void (*release)(Hold *hold);
    LockFile::Form form; // the form of the lock file it writes, if any
};

void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.name; }

// What a run says of this test process holding the port as given.
std::string holder_line_for_us(const std::string &given, const std::string &how)
{
    return holder_line(given, process_name(getpid()), getpid(), how);
}

std::string holder_named_by_lock_file(const std::string &given, const LockFile &lock)
{
    return holder_line_for_us(given, "in " + lock.path());
}

// A link to the port as udev makes them under /dev/serial/by-id, here in
// a folder of the test's own, where mbpeek runs: named relative to it, and
// short, since a 3.0 libmodbus takes no port name of 16 characters or
// more; named after the port, so that its lock name is unique.
std::string by_id_link(const std::string &port, const TempDir &dir, Hold *hold)
{
    const std::string link = "usb-" + lock_name_below_dev(port);
    if (symlink(port.c_str(), (dir / link).c_str()) == -1)
        throw std::runtime_error(link + ": " + strerror(errno));
    hold->directory = dir.path();
    return link;
}

void lock_below_dev(const std::string &port, Hold *hold)
{
    hold->lock = lock_file_of_a_running_program(lock_name_below_dev(port), hold->form);
    hold->holder_line = holder_named_by_lock_file(hold->given, *hold->lock);
}

const HolderCase kHolders[] = {
    {"Flock",
     [](const std::string &port, const TempDir &, Hold *hold) {
         ASSERT_TRUE(take_flock(hold->fd.get())) << strerror(errno);
         hold->holder_line = holder_line_for_us(port, "with flock");
     },
     nullptr, LockFile::kText},
    // The flock's taker has ended, its parent keeps the port (exec 9<>PORT;
    // flock -n 9): the system still gives the taker's pid for the lock,
    // which is no holder's to name.
    {"FlockOfAnEndedProcess",
     [](const std::string &port, const TempDir &, Hold *hold) {
         const pid_t taker = fork();
         if (taker == 0)
             _exit(take_flock(hold->fd.get()) ? 0 : 1);
         int status = 0;
         ASSERT_EQ(waitpid(taker, &status, 0), taker);
         ASSERT_EQ(status, 0) << "the flock was not taken";
         hold->holder_line = "mbpeek: " + port + " is locked by another program with flock";
     },
     nullptr, LockFile::kText},
    {"LockFileBelowDev",
     [](const std::string &port, const TempDir &, Hold *hold) { lock_below_dev(port, hold); },
     nullptr, LockFile::kText},
    {"LockFileLastComponent",
     [](const std::string &port, const TempDir &, Hold *hold) {
         hold->lock = lock_file_of_a_running_program(lock_name_last(port));
         hold->holder_line = holder_named_by_lock_file(port, *hold->lock);
     },
     nullptr, LockFile::kText},
    {"LockFileShortTextPid",
     [](const std::string &port, const TempDir &, Hold *hold) { lock_below_dev(port, hold); },
     nullptr, LockFile::kShortText},
    {"LockFileBinaryPid",
     [](const std::string &port, const TempDir &, Hold *hold) { lock_below_dev(port, hold); },
     nullptr, LockFile::kBinary},
    // microcom on a 64-bit machine: its pid as a native long.
    {"LockFileLongBinaryPid",
     [](const std::string &port, const TempDir &, Hold *hold) { lock_below_dev(port, hold); },
     nullptr, LockFile::kLongBinary},
    // Given by a link, locked by the device's own name.
    {"ByIdLinkLockedByDevice",
     [](const std::string &port, const TempDir &dir, Hold *hold) {
         hold->given = by_id_link(port, dir, hold);
         lock_below_dev(port, hold);
     },
     nullptr, LockFile::kText},
    // Given by a link, locked by a program that was given the link too.
    {"ByIdLinkLockedByLink",
     [](const std::string &port, const TempDir &dir, Hold *hold) {
         hold->given = by_id_link(port, dir, hold);
         hold->lock = lock_file_of_a_running_program(lock_name_last(hold->given));
         hold->holder_line = holder_named_by_lock_file(hold->given, *hold->lock);
     },
     nullptr, LockFile::kText},
    // As root, mbpeek could open the port all the same; as another user
    // the open itself is refused.
    {"ExclusiveMode",
     [](const std::string &port, const TempDir &, Hold *hold) {
         ASSERT_TRUE(set_exclusive_mode(hold->fd.get())) << strerror(errno);
         hold->holder_line = "mbpeek: " + port +
                             " is in exclusive mode: another program that has it open set it, or "
                             "one that has ended left it while another kept the port open";
         // Which program that is, the run can only look for: every one
         // that has the port open, as root, in the order of their pids.
         std::vector<std::pair<pid_t, std::string>> open_in = {
             {getpid(), process_name(getpid())}, {hold->slave_pid, process_name(hold->slave_pid)}};
         std::sort(open_in.begin(), open_in.end());
         for (const auto &[pid, name] : open_in)
             hold->named_after += also_open_in(port, name, pid) + "\n";
     },
     // The mode stays with the terminal while anyone has it open, as the
     // slave does.
     [](Hold *hold) { end_exclusive_mode(hold->fd.get()); }, LockFile::kText},
};

class ForeignHolderTest : public ::testing::TestWithParam<HolderCase> {};

// Refused before the library opened the line: no "Opening" line, no
// setting written, no byte sent; once the holder lets go, the port reads.
TEST_P(ForeignHolderTest, RefusesNamingTheHolderAndLeavesItsLineUntouched)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--record", dir / "line.bin"});
    Hold hold;
    hold.fd.reset(open_port(slave.port()));
    ASSERT_GE(hold.fd.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(hold.fd.get())) << strerror(errno);
    hold.given = slave.port();
    hold.slave_pid = slave.pid();
    hold.form = GetParam().form;
    GetParam().take(slave.port(), dir, &hold);
    const std::string before = settings_of(hold.fd.get());

    RunOptions options;
    options.directory = hold.directory;
    // It names the programs on the port, which rests on a scan with a bound
    // in time.
    options.timed = true;
    Outcome refused = run_mbpeek({hold.given, kAddress}, options);
    EXPECT_EQ(refused.out, std::string(kRecoveryLine) + "\n");
    EXPECT_EQ(refused.err, hold.holder_line + "\n" + kBusyLine + "\n" + hold.named_after);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(settings_of(hold.fd.get()), before);

    if (GetParam().release != nullptr)
        GetParam().release(&hold);
    hold.lock.reset();
    hold.fd.reset();
    Outcome free = run_mbpeek({hold.given, kAddress}, options);
    EXPECT_EQ(last_line(free.out), kResultLine) << free.out << free.err;
    EXPECT_EQ(free.status, 0);

    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "line.bin"), kRequestBytes) << "the refused run wrote to the line";
}

// Where a run cannot see exclusive mode (under qemu-user, which does not
// pass TIOCGEXCL on to the kernel: exclusive_mode_unseen_here), and as root
// would pass it, the row is left out.
std::vector<HolderCase> holders_to_prove()
{
    std::vector<HolderCase> holders;
    for (const HolderCase &holder : kHolders)
        if (!(std::string(holder.name) == "ExclusiveMode" && !exclusive_mode_unseen_here().empty()))
            holders.push_back(holder);
    return holders;
}

INSTANTIATE_TEST_SUITE_P(Holders, ForeignHolderTest, ::testing::ValuesIn(holders_to_prove()),
                         ::testing::PrintToStringParamName());

// A lock file's name that is too long to be a file's holds nothing: the
// run goes on, with the lock file under the device's own name. (A 3.0
// libmodbus refuses a port name this long before the claim; see
// LibmodbusRelease.LongPortName.)
class NameTooLongForAFileTest : public ::testing::TestWithParam<size_t> {};

TEST_P(NameTooLongForAFileTest, HoldsNothing)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset});
    const std::string link(GetParam(), 'p');
    ASSERT_EQ(symlink(slave.port().c_str(), (dir / link).c_str()), 0) << strerror(errno);
    RunOptions options;
    options.directory = dir.path();
    Outcome r = run_mbpeek({link, kAddress}, options);
    EXPECT_EQ(last_line(r.out), kResultLine) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

std::vector<size_t> names_too_long_for_a_file()
{
    if (!libmodbus_at_least(3, 1))
        return {};
    return {255};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NameTooLongForAFileTest);
INSTANTIATE_TEST_SUITE_P(LockFiles, NameTooLongForAFileTest,
                         ::testing::ValuesIn(names_too_long_for_a_file()),
                         [](const auto &info) { return "Of" + std::to_string(info.param); });

// While a run waits for its reply, the port is its own by every
// convention: its lock files name it under both names, flock is refused
// to others, and a second run is refused naming the first. Afterwards no
// lock file of its is left.
TEST(LockFiles, RunHoldsThePortByEveryConventionUntilItEnds)
{
    VirtualSlave slave({"--fault", "silent"});
    const std::vector<std::string> locks = lock_paths_of(slave.port());
    RunOptions options;
    options.when_output = kWaitingLine;
    bool looked = false;
    options.action = [&](pid_t pid) {
        looked = true;
        for (const auto &lock : locks)
            EXPECT_EQ(read_file(lock), LockFile::content(pid)) << lock;

        // Even a shared lock is refused: the run's own is exclusive.
        Descriptor other(open_port(slave.port()));
        EXPECT_EQ(flock(other.get(), LOCK_SH | LOCK_NB), -1) << "the run's flock does not hold";
        EXPECT_EQ(errno, EWOULDBLOCK);

        // Within the first run's wait for its reply.
        RunOptions in_time;
        in_time.timed = true;
        Outcome second = run_mbpeek({slave.port(), kAddress}, in_time);
        EXPECT_EQ(second.out, std::string(kRecoveryLine) + "\n");
        EXPECT_EQ(second.err, holder_line(slave.port(), process_name(pid), pid, "in " + locks[0]) +
                                  "\n" + kBusyLine + "\n");
        EXPECT_EQ(second.status, 255);
    };
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_TRUE(looked) << r.out;
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    for (const auto &lock : locks)
        EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
}

// A signal that comes while the run writes its lock files, with link(2)
// made slow by strace as a loaded machine may make it, ends the run by
// that signal all the same, and leaves no lock file and no temporary file.
TEST(LockFiles, SignalWhileTheyAreWrittenLeavesNone)
{
    VirtualSlave slave({"--set", kPreset});
    const std::vector<std::string> temporary_before = left_temporary_lock_files();
    RunOptions options;
    links_made_slow(&options);
    options.when_output = kRecoveryLine;
    bool signalled = false;
    options.action = [&](pid_t tracer) {
        usleep(100000); // within the first link's 300 ms
        const pid_t traced = first_child(tracer);
        signalled = traced > 0 && kill(traced, SIGTERM) == 0;
    };
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_TRUE(signalled) << r.out << r.err;
    EXPECT_EQ(r.signal, SIGTERM) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Opening")) << r.out;
    for (const auto &lock : lock_paths_of(slave.port()))
        EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
    // A faulty run's temporary file is removed all the same.
    for (const auto &path : temporary_lock_files_left_since(temporary_before)) {
        ADD_FAILURE() << path << " left behind";
        unlink(path.c_str());
    }
}

std::string removed_stale(const std::string &path, pid_t pid)
{
    return "mbpeek: removed stale lock file " + path + " (pid " + std::to_string(pid) +
           ": no such process)";
}

// A stale lock that is back as soon as the run has removed it means that
// another program is after the port: the run is refused, as it would be
// by a live lock, rather than go on without its own.
class StaleLockThatKeepsComingBack : public ::testing::TestWithParam<StaleLockThatComesBack::Way> {
};

TEST_P(StaleLockThatKeepsComingBack, Refuses)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--record", dir / "line.bin"});
    const std::string lock = lock_path(lock_name_below_dev(slave.port()));
    RunOptions options;
    StaleLockThatComesBack stale(lock, GetParam(), &options);

    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    ASSERT_TRUE(stale.came_back()) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kRecoveryLine) + "\n");
    EXPECT_EQ(r.err, removed_stale(lock, stale.pid()) + "\nmbpeek: " + lock +
                         " keeps coming back: another program is taking the port\n" + kBusyLine +
                         "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(lock), stale.content()) << "the run removed the lock planted again";
    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "line.bin"), "") << "the refused run wrote to the line";
}

INSTANTIATE_TEST_SUITE_P(LockFiles, StaleLockThatKeepsComingBack,
                         ::testing::Values(StaleLockThatComesBack::kPutBackAfterItsRemoval,
                                           StaleLockThatComesBack::kRemovalFaked),
                         [](const auto &info) {
                             return info.param == StaleLockThatComesBack::kPutBackAfterItsRemoval
                                        ? "PutBackAfterItsRemoval"
                                        : "RemovalFaked";
                         });

// A FIFO at a lock file's name is not even opened: an open would wake a
// writer that waits on it, and tell another user the moment a run looks.
TEST(LockFiles, FifoInTheirPlaceIsNotOpened)
{
    VirtualSlave slave({"--set", kPreset});
    const std::string lock = lock_path(lock_name_below_dev(slave.port()));
    Planted planted;
    plant_fifo(lock, &planted);
    const pid_t writer = fork();
    ASSERT_NE(writer, -1) << strerror(errno);
    if (writer == 0) {
        // Blocks until a reader opens the FIFO.
        _exit(open(lock.c_str(), O_WRONLY) == -1 ? 1 : 0);
    }
    usleep(50000);

    Outcome r = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(r.err, "mbpeek: " + lock + " is not a lock file\n" + kBusyLine + "\n");
    usleep(50000);
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the run opened the FIFO";
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

// On a file system that hands a freed inode's number to the next file at
// once (ext4; tmpfs does not), another program that removes a stale lock
// and writes its own while the run looks at the stale one gets the same
// number: the run must not take that live lock for the stale one and
// remove it. The stale one stays open until the run has removed it, so its
// number cannot pass on meanwhile. Here an ext4 image is the lock folder,
// in a mount namespace of the test's own, and strace holds the run 300 ms
// in each close of the lock file (so that the two closes' events, which
// the kernel would merge were they both unread, come apart), the second
// of which comes before its removal where the file
// was closed as soon as read, after it where it stays open.
TEST(LockFiles, LiveLockInAStaleOnesPlaceIsNotRemoved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system takes root";
    if (!mount_namespace_of_its_own())
        GTEST_SKIP() << "this system gives the test no mount namespace of its own";
    TempDir dir;
    const std::string image = dir / "lock-folder.ext4";
    const Outcome made =
        run("sh", {"-c", "truncate -s 4M \"$0\" && mkfs.ext4 -q -F \"$0\"", image});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    VirtualSlave slave({"--set", kPreset});

    // From here on this process, and all it starts, sees the image as the
    // lock folder.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string lock = lock_path(lock_name_below_dev(slave.port()));
    const std::string folder =
        std::filesystem::canonical(std::filesystem::path(lock).parent_path()).string();
    const Outcome mounted = run("mount", {"-o", "loop", image, folder});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    struct Unmount {
        std::string folder;
        ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0) << strerror(errno);

    Planted planted;
    const pid_t ended = plant_stale_lock_file(lock, &planted);
    const std::string live = LockFile::content(getpid());

    Descriptor events(inotify_init1(IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(events.get(), lock.c_str(), IN_CLOSE_NOWRITE), 0)
        << strerror(errno);
    bool replaced = false;
    std::thread other_program([&] {
        // The run's second close of the stale lock: the other program
        // removes it, if it is still there, and writes its own.
        for (int closes = 0; closes < 2;) {
            struct pollfd ready = {events.get(), POLLIN, 0};
            // However long the run waits for its turn among the tests'.
            if (poll(&ready, 1, 30000) != 1)
                return;
            char event[sizeof(struct inotify_event) + 256];
            if (read(events.get(), event, sizeof event) > 0)
                closes++;
        }
        unlink(lock.c_str());
        Descriptor file(open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        replaced = file.get() != -1 &&
                   write(file.get(), live.data(), live.size()) == static_cast<ssize_t>(live.size());
    });
    RunOptions options;
    // By the path it leads to: by a link's, strace would say where that
    // leads on the run's standard error.
    under_strace(&options, {"-P", std::filesystem::canonical(lock).string(), "-e", "trace=close",
                            "-e", "inject=close:delay_exit=300000"});
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    other_program.join();
    ASSERT_TRUE(replaced) << r.out << r.err;
    EXPECT_EQ(read_file(lock), live) << "the run removed the live lock\n" << r.err;
    EXPECT_EQ(r.err, removed_stale(lock, ended) + "\n" +
                         holder_line(slave.port(), process_name(getpid()), getpid(), "in " + lock) +
                         "\n" + kBusyLine + "\n");
    EXPECT_EQ(r.status, 255);
    unlink(lock.c_str());
}

// ------------------------------------------------- what another user plants

// The lock folder is everyone's to write, so what stands at a lock file's
// name may have been put there to harm a run: to hang it, to make it read
// a terminal, to write to its user's terminal, to have it refuse or
// remove what it should not. Each row plants one such thing for the port
// and runs mbpeek, as root or as another user, against a slave whose
// line's settings another program watches.
struct Planting {
    Planted planted;
    pid_t holder = -1; // a live process the plant names, killed at the end
    // What mbpeek runs under (as "PREFIX... mbpeek ARGS"), as in a lock
    // folder of a mount namespace of its own.
    RunCondition condition;
    ~Planting()
    {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
};

// How the run ends once the plant is in place.
enum class Ending {
    kRefused, // at the claim: nothing sent, the busy line
    kReads,   // the claim goes on and the register is read
    kHoldsIt, // the claim goes on, and while the run waits for a reply that
              // never comes its own lock files hold its pid, mode 0644
};

struct PlantCase {
    const char *name;
    bool as_nobody;    // mbpeek run as another user, the port open to it
    const char *umask; // the umask mbpeek runs under, or nullptr
    // Plants for port, whose lock file (by its name below /dev) is lock;
    // gives mbpeek's first stderr line, "" for none.
    std::string (*plant)(const std::string &port, const std::string &lock, Planting *p);
    Ending ending;
    bool plant_stays; // what was planted at the lock's name is there after the run
};

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }

std::string not_a_lock_file(const std::string &path)
{
    return "mbpeek: " + path + " is not a lock file";
}

std::string held_by_unknown(const std::string &port, const std::string &path)
{
    return "mbpeek: " + port + " is locked by another program in " + path +
           ": if no program uses the port, remove that file";
}

std::string going_on_without(const std::string &path, const std::string &reason)
{
    return "mbpeek: going on without a lock file: " + path + ": " + reason;
}

// A live process of the given name holding the port by a lock file; the
// refusal shows its name as shown.
std::string plant_named_holder(const std::string &port, const std::string &lock, Planting *p,
                               const char *name, const std::string &shown)
{
    p->holder = fork();
    if (p->holder == 0) {
        prctl(PR_SET_NAME, name);
        pause();
        _exit(0);
    }
    for (int i = 0; i < 100 && process_name(p->holder).find("OWNED") == std::string::npos; i++)
        usleep(10000);
    p->planted.add_file(lock, LockFile::content(p->holder));
    return holder_line(port, shown, p->holder, "in " + lock);
}

const PlantCase kPlants[] = {
    // It would hang in open(), waiting for a writer.
    {"Fifo", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         plant_fifo(lock, &p->planted);
         return not_a_lock_file(lock);
     },
     Ending::kRefused, true},
    {"LinkToFifo", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         const std::string fifo = p->planted.add(lock.substr(0, lock.rfind('/')) +
                                                 "/mbpeek-test-fifo." + lock_name_last(lock));
         EXPECT_EQ(mkfifo(fifo.c_str(), 0666), 0) << strerror(errno);
         EXPECT_EQ(symlink(fifo.c_str(), p->planted.add(lock).c_str()), 0) << strerror(errno);
         return not_a_lock_file(lock);
     },
     Ending::kRefused, true},
    // Read as root, a terminal gives up what is typed on it, a serial line
    // what its slave sends.
    {"LinkToTerminal", false, nullptr,
     [](const std::string &port, const std::string &lock, Planting *p) {
         EXPECT_EQ(symlink(port.c_str(), p->planted.add(lock).c_str()), 0) << strerror(errno);
         return not_a_lock_file(lock);
     },
     Ending::kRefused, true},
    {"Directory", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         EXPECT_EQ(mkdir(p->planted.add(lock).c_str(), 0755), 0) << strerror(errno);
         return not_a_lock_file(lock);
     },
     Ending::kRefused, true},
    {"Socket", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         Descriptor socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         snprintf(address.sun_path, sizeof address.sun_path, "%s", p->planted.add(lock).c_str());
         EXPECT_EQ(bind(socket_fd.get(), reinterpret_cast<const struct sockaddr *>(&address),
                        sizeof address),
                   0)
             << strerror(errno);
         return not_a_lock_file(lock);
     },
     Ending::kRefused, true},
    // A live process whose name sets the terminal's title and clears it;
    // one whose name holds a C1 control, CSI, as one byte and as UTF-8,
    // which many terminals take as ESC [; and NEL, a line feed.
    {"HolderNamedWithEscapes", false, nullptr,
     [](const std::string &port, const std::string &lock, Planting *p) {
         return plant_named_holder(port, lock, p, "\x1b]0;OWNED\x07\x1b[2J", "?]0;OWNED??[2J");
     },
     Ending::kRefused, true},
    {"HolderNamedWithC1Controls", false, nullptr,
     [](const std::string &port, const std::string &lock, Planting *p) {
         return plant_named_holder(port, lock, p,
                                   "OWNED\x9b"
                                   "2J",
                                   "OWNED?2J");
     },
     Ending::kRefused, true},
    {"HolderNamedWithC1ControlsInUtf8", false, nullptr,
     [](const std::string &port, const std::string &lock, Planting *p) {
         return plant_named_holder(port, lock, p,
                                   "OWNED\xc2\x9b"
                                   "2J\xc2\x85",
                                   "OWNED??2J??");
     },
     Ending::kRefused, true},
    // No pid can be read: perhaps its program is still writing it. (What
    // the reader makes of every other content is the unit tests'.)
    {"Empty", false, nullptr,
     [](const std::string &port, const std::string &lock, Planting *p) {
         plant_lock_file_without_pid(lock, &p->planted);
         return held_by_unknown(port, lock);
     },
     Ending::kRefused, true},
    // A lock whose process has ended holds nothing: the run says so,
    // replaces it with its own, and removes that when it ends.
    {"StaleLock", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         return removed_stale(lock, plant_stale_lock_file(lock, &p->planted));
     },
     Ending::kReads, false},
    // Temporary files under the names of the next pids, which another user
    // may not remove: the run's own are named otherwise.
    {"ForeseenTemporaryNames", true, nullptr,
     [](const std::string &, const std::string &, Planting *p) {
         const long last = std::stol(read_file("/proc/sys/kernel/ns_last_pid"));
         for (long pid = last + 1; pid <= last + 300; pid++)
             p->planted.add_file("/var/lock/LTMP." + std::to_string(pid), "");
         return std::string();
     },
     Ending::kHoldsIt, false},
    // Another user's stale lock, which this user may not remove in a
    // sticky folder: said, and passed over; flock still guards the port.
    {"UnremovableStaleLock", true, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         plant_stale_lock_file(lock, &p->planted);
         return "mbpeek: cannot remove stale lock file " + lock + ": Operation not permitted";
     },
     Ending::kReads, true},
    // Another user's programs must read the run's lock files.
    {"Umask077", true, "077",
     [](const std::string &, const std::string &, Planting *) { return std::string(); },
     Ending::kHoldsIt, false},
    // A lock folder the run may not write in, though it is the run's user's
    // to write: read-only; full, the draft made but its pid not written, or
    // no draft made for want of an inode; and, for another user, one it may
    // not even search. Each a tmpfs over it in a mount namespace of the
    // run's own. And a file-size limit of 0, which would end the run by
    // SIGXFSZ as it wrote its draft. The run goes on without a lock file,
    // and says so; flock still guards the port.
    {"ReadOnlyLockFolder", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         p->condition = read_only_lock_folder();
         return going_on_without(lock, "Read-only file system");
     },
     Ending::kReads, false},
    {"LockFolderWithoutRoomForTheDraft", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         p->condition = lock_folder_without_room_for_the_draft();
         return going_on_without(lock, "No space left on device");
     },
     Ending::kReads, false},
    {"LockFolderWithoutAnInodeLeft", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         p->condition = lock_folder_without_an_inode_left();
         return going_on_without(lock, "No space left on device");
     },
     Ending::kReads, false},
    // The folder it names is the one it writes in, the first it looks in.
    {"UnsearchableLockFolder", true, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         p->condition = unsearchable_lock_folder();
         return going_on_without(lock.substr(0, lock.rfind('/')), "Permission denied");
     },
     Ending::kReads, false},
    {"FileSizeLimitOfZero", false, nullptr,
     [](const std::string &, const std::string &lock, Planting *p) {
         p->condition = file_size_limit_of_zero();
         return going_on_without(lock, "File too large");
     },
     Ending::kReads, false},
};

// While the run waits for its reply, its lock files stand under both of
// the port's names, the owner's, readable by all whatever its umask.
void expect_lock_files_held_by(const std::string &port, uid_t owner)
{
    for (const auto &path : lock_paths_of(port)) {
        struct stat file = {};
        EXPECT_EQ(stat(path.c_str(), &file), 0) << path << " missing while the run waits";
        EXPECT_EQ(file.st_mode & 07777, 0644U) << path;
        EXPECT_EQ(file.st_uid, owner) << path;
    }
}

// What the run said and how it ended, for its ending; first_err is its
// first line on standard error ("" for none).
void expect_ending(Ending ending, const Outcome &r, const std::string &first_err)
{
    switch (ending) {
    case Ending::kRefused:
        EXPECT_EQ(r.out, std::string(kRecoveryLine) + "\n");
        EXPECT_EQ(r.err, first_err + "\n" + kBusyLine + "\n");
        EXPECT_EQ(r.status, 255);
        break;
    case Ending::kReads:
        EXPECT_EQ(last_line(r.out), kResultLine) << r.out << r.err;
        EXPECT_EQ(r.err, first_err.empty() ? "" : first_err + "\n");
        EXPECT_EQ(r.status, 0);
        break;
    case Ending::kHoldsIt:
        EXPECT_EQ(last_line(r.out), "FAILED") << r.out << r.err;
        EXPECT_EQ(r.status, 255);
        break;
    }
}

class PlantedLockTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedLockTest, NeitherHangsNorHarmsNorLeavesAFile)
{
    const PlantCase &c = GetParam();
    if (c.as_nobody && geteuid() != 0)
        GTEST_SKIP() << "running mbpeek as another user takes root";
    TempDir dir;
    std::vector<std::string> slave_options = {"--record", dir / "line.bin"};
    if (c.ending == Ending::kHoldsIt)
        slave_options.insert(slave_options.end(), {"--fault", "silent"});
    else
        slave_options.insert(slave_options.end(), {"--set", kPreset});
    VirtualSlave slave(slave_options);
    RunOptions options;
    if (c.as_nobody) {
        ASSERT_TRUE(run_as_another_user(slave.port(), &options)) << strerror(errno);
    }
    Descriptor watcher(open_port(slave.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());
    const std::vector<std::string> temporary_before = left_temporary_lock_files();

    Planting planting;
    const std::string lock = lock_path(lock_name_below_dev(slave.port()));
    const std::string first_err = c.plant(slave.port(), lock, &planting);

    if (!planting.condition.not_here.empty())
        GTEST_SKIP() << planting.condition.not_here;
    options.prefix = planting.condition.prefix;
    if (c.umask != nullptr)
        options.prefix = {"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\""};
    bool looked = false;
    if (c.ending == Ending::kHoldsIt) {
        options.when_output = kWaitingLine;
        options.action = [&](pid_t) {
            looked = true;
            expect_lock_files_held_by(slave.port(), c.as_nobody ? kNobody : 0);
        };
    }
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_LT(r.seconds, 3.0) << "it waited on what was planted";
    EXPECT_FALSE(r.timed_out);

    expect_ending(c.ending, r, first_err);
    if (c.ending == Ending::kHoldsIt) {
        EXPECT_TRUE(looked) << r.out << r.err;
    }
    EXPECT_EQ(settings_of(watcher.get()), before);
    // Nothing of the run's own is left: no temporary file, and no lock file
    // but what was planted.
    EXPECT_EQ(temporary_lock_files_left_since(temporary_before), std::vector<std::string>{});
    for (const auto &path : lock_paths_of(slave.port())) {
        struct stat file = {};
        EXPECT_EQ(lstat(path.c_str(), &file) == 0, path == lock && c.plant_stays) << path;
    }
    ASSERT_EQ(slave.stop(), 0);
    if (c.ending == Ending::kRefused) {
        EXPECT_EQ(read_file(dir / "line.bin"), "") << "the refused run wrote to the line";
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedLockTest, ::testing::ValuesIn(kPlants),
                         ::testing::PrintToStringParamName());

} // namespace
