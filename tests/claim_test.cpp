// How a run claims its port: alone by every convention serial programs
// keep, from before the library configures it until it ends. Another
// program's hold is seen whichever way that program takes it, the refusal
// names it and leaves its line untouched, and a run's own locks are gone
// when it ends.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lock_files.h"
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
    std::string given;       // the name mbpeek is given for the port
    std::string directory;   // where mbpeek runs, if not here
    std::string holder_line; // what mbpeek says of the holder
};

struct HolderCase {
    const char *name;
    // Takes port (made by the slave, in dir) as the program would.
    void (*take)(const std::string &port, const TempDir &dir, Hold *hold);
    // What the holder does before it lets go, other than closing the port.
    void (*release)(Hold *hold);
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
    hold->lock = std::make_unique<LockFile>(lock_name_below_dev(port), getpid());
    hold->holder_line = holder_named_by_lock_file(hold->given, *hold->lock);
}

const HolderCase kHolders[] = {
    {"Flock",
     [](const std::string &port, const TempDir &, Hold *hold) {
         ASSERT_EQ(flock(hold->fd.get(), LOCK_EX | LOCK_NB), 0) << strerror(errno);
         hold->holder_line = holder_line_for_us(port, "with flock");
     },
     nullptr},
    {"LockFileBelowDev",
     [](const std::string &port, const TempDir &, Hold *hold) { lock_below_dev(port, hold); },
     nullptr},
    {"LockFileLastComponent",
     [](const std::string &port, const TempDir &, Hold *hold) {
         hold->lock = std::make_unique<LockFile>(lock_name_last(port), getpid());
         hold->holder_line = holder_named_by_lock_file(port, *hold->lock);
     },
     nullptr},
    {"LockFileBinaryPid",
     [](const std::string &port, const TempDir &, Hold *hold) {
         hold->lock =
             std::make_unique<LockFile>(lock_name_below_dev(port), getpid(), LockFile::kBinary);
         hold->holder_line = holder_named_by_lock_file(port, *hold->lock);
     },
     nullptr},
    // Given by a link, locked by the device's own name.
    {"ByIdLinkLockedByDevice",
     [](const std::string &port, const TempDir &dir, Hold *hold) {
         hold->given = by_id_link(port, dir, hold);
         lock_below_dev(port, hold);
     },
     nullptr},
    // Given by a link, locked by a program that was given the link too.
    {"ByIdLinkLockedByLink",
     [](const std::string &port, const TempDir &dir, Hold *hold) {
         hold->given = by_id_link(port, dir, hold);
         hold->lock = std::make_unique<LockFile>(lock_name_last(hold->given), getpid());
         hold->holder_line = holder_named_by_lock_file(hold->given, *hold->lock);
     },
     nullptr},
    // As root, mbpeek could open the port all the same; as another user
    // the open itself is refused.
    {"ExclusiveMode",
     [](const std::string &port, const TempDir &, Hold *hold) {
         ASSERT_EQ(ioctl(hold->fd.get(), TIOCEXCL), 0) << strerror(errno);
         hold->holder_line = "mbpeek: " + port + " is in exclusive use by another program";
     },
     // The mode stays with the terminal while anyone has it open, as the
     // slave does.
     [](Hold *hold) { ioctl(hold->fd.get(), TIOCNXCL); }},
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
    GetParam().take(slave.port(), dir, &hold);
    const std::string before = settings_of(hold.fd.get());

    RunOptions options;
    options.directory = hold.directory;
    Outcome refused = run_mbpeek({hold.given, kAddress}, options);
    EXPECT_EQ(refused.out, std::string(kRecoveryLine) + "\n");
    EXPECT_EQ(refused.err, hold.holder_line + "\n" + kBusyLine + "\n");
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

// qemu-user does not pass TIOCGEXCL on to the kernel, so an emulated run
// cannot tell exclusive mode, and as root would pass it: there the row is
// left out. The native build, and the board itself, ask the kernel.
std::vector<HolderCase> holders_to_prove()
{
    std::vector<HolderCase> holders;
    for (const HolderCase &holder : kHolders)
        if (!(runs_emulated() && std::string(holder.name) == "ExclusiveMode"))
            holders.push_back(holder);
    return holders;
}

INSTANTIATE_TEST_SUITE_P(Holders, ForeignHolderTest, ::testing::ValuesIn(holders_to_prove()),
                         ::testing::PrintToStringParamName());

// A lock file whose process has ended holds nothing: the run replaces it
// with its own, and removes that when it ends.
TEST(LockFiles, StaleLockIsTakenOver)
{
    VirtualSlave slave({"--set", kPreset});
    pid_t ended = fork();
    ASSERT_NE(ended, -1) << strerror(errno);
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    LockFile stale(lock_name_below_dev(slave.port()), ended);

    Outcome r = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(last_line(r.out), kResultLine) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(stale.path()));
}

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
        char hdb[16];
        snprintf(hdb, sizeof hdb, "%10d\n", static_cast<int>(pid));
        for (const auto &lock : locks)
            EXPECT_EQ(read_file(lock), hdb) << lock;

        // Even a shared lock is refused: the run's own is exclusive.
        Descriptor other(open_port(slave.port()));
        EXPECT_EQ(flock(other.get(), LOCK_SH | LOCK_NB), -1) << "the run's flock does not hold";
        EXPECT_EQ(errno, EWOULDBLOCK);

        Outcome second = run_mbpeek({slave.port(), kAddress});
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

} // namespace
