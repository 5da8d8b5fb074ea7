// The line the library talks to is the port the run claimed, and no other:
// where the port's name leads elsewhere by the time the library opens it,
// or opens it again to recover, no answer read there is given as the
// port's; and a run never lends its user rights that user lacks.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claim_faults.h"
#include "lock_plants.h"
#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// The value the other line's slave holds in the register read.
const char kOtherPreset[] = "1FE=BEEF";

// Which open of the port's name is handed the other line, as a link or a
// folder on the way moved in between would have it: the claim's own, the
// library's first (where the claim could open the port, or could not), or
// its second, to which link recovery comes after a write fails as on a
// line gone away.
struct ElsewhereCase {
    const char *name;
    int open_handed_elsewhere; // counted from the claim's own, 1
    bool claim_cannot_open;    // the claim's own open fails (EIO)
    const char *when;          // what the run says of that open
    // Nothing is sent, and the run fails as a connection does; else the
    // request is written before anything can look, and the verdict is
    // what is guarded.
    bool connection_fails;
};

void PrintTo(const ElsewhereCase &c, std::ostream *os) { *os << c.name; }

class LibraryLineTest : public ::testing::TestWithParam<ElsewhereCase> {};

// Has the run's nth open of port open other instead.
void open_elsewhere(RunOptions *options, const std::string &port, const std::string &other, int nth)
{
    options->environment.insert(options->environment.end(),
                                {"LD_PRELOAD=" OPEN_ELSEWHERE_PATH, "MBPEEK_TEST_OPEN_PATH=" + port,
                                 "MBPEEK_TEST_OPEN_INSTEAD=" + other,
                                 "MBPEEK_TEST_OPEN_AT=" + std::to_string(nth)});
}

TEST_P(LibraryLineTest, IsTheClaimedOneOrNoAnswerIsGiven)
{
    const ElsewhereCase &c = GetParam();
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--record", dir / "claimed.bin"});
    VirtualSlave other({"--set", kOtherPreset, "--record", dir / "other.bin"});
    Descriptor watcher(open_port(other.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());

    RunOptions options;
    if (c.claim_cannot_open)
        under_strace(&options, {"-P", slave.port(), "-e", "trace=open,openat", "-e",
                                "inject=open,openat:error=EIO:when=1"});
    open_elsewhere(&options, slave.port(), other.port(), c.open_handed_elsewhere);
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    const std::string said = "mbpeek: " + slave.port() +
                             " is not the port this run claimed: its name led elsewhere when " +
                             c.when + "\n";
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(contains(r.out, "REG 0xBEEF")) << "the other line's answer was given:\n" << r.out;
    if (c.connection_fails) {
        EXPECT_FALSE(contains(r.out, "modbus_read_registers")) << r.out;
        EXPECT_TRUE(ends_with(r.err, said + "ERROR Connection failed: No such device or address\n"))
            << r.err;
    } else {
        EXPECT_EQ(last_line(r.out), "FAILED") << r.out << r.err;
        EXPECT_TRUE(ends_with(r.err, said)) << r.err;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(settings_of(watcher.get()), before) << "the other line was left changed";

    ASSERT_EQ(other.stop(), 0);
    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "other.bin").empty(), c.connection_fails);
}

const ElsewhereCase kElsewhere[] = {
    {"AtTheClaimsOpen", 1, false, "the run opened it", true},
    {"AtTheLibrarysOpen", 2, false, "the library opened it", true},
    {"AtTheLibrarysOpenWithoutAClaim", 2, true, "the library opened it", true},
    {"AtTheLibrarysReopen", 3, false, "the library opened it again", false},
};

// What is loaded into a program takes no part in a static one; a program
// run under qemu-user would need it built for the emulated machine; and
// the sanitizer's runtime must come first of all that a program loads.
// These rows run in every other build: the plain one, each libmodbus
// release's and Debian 13's.
std::vector<ElsewhereCase> elsewhere_cases()
{
    const CommandUnderTest &command = command_under_test();
    if (command.sanitized || command.static_build || runs_emulated())
        return {};
    return {std::begin(kElsewhere), std::end(kElsewhere)};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LibraryLineTest);
INSTANTIATE_TEST_SUITE_P(OpenedElsewhere, LibraryLineTest, ::testing::ValuesIn(elsewhere_cases()),
                         ::testing::PrintToStringParamName());

// A signal that ends the run once link recovery has opened the port's name
// again, and it led to another line: that line is put back as the library
// found it, as the claimed one is. For the same builds as above.
class ReopenedElsewhereTest : public ::testing::TestWithParam<int> {};

TEST_P(ReopenedElsewhereTest, IsPutBackWhenASignalEndsTheRun)
{
    VirtualSlave slave({"--set", kPreset});
    VirtualSlave other({"--fault", "silent"});
    Descriptor watcher(open_port(other.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());

    RunOptions options;
    open_elsewhere(&options, slave.port(), other.port(), 3);
    options.when_output = kWaitingLine;
    options.signal = GetParam();
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_EQ(r.signal, GetParam()) << r.out << r.err;
    EXPECT_EQ(settings_of(watcher.get()), before) << "the other line was left changed";
}

std::vector<int> reopened_elsewhere_signals()
{
    if (elsewhere_cases().empty())
        return {};
    return {SIGTERM};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReopenedElsewhereTest);
INSTANTIATE_TEST_SUITE_P(OpenedElsewhere, ReopenedElsewhereTest,
                         ::testing::ValuesIn(reopened_elsewhere_signals()),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A name through a folder that another user owns: a file when the run
// resolves it and looks for its lock files, a link to another port, held
// by a live lock file, when the run opens it (made certain by strace,
// which holds the claim's open back while the link is put in place). The
// run opens the name once: what it opened is not what it looked at, and
// it says so, sending nothing. The name is given relative to the folder,
// short, as a 3.0 libmodbus takes no port name of 16 characters or more.
TEST(NameMoved, BeforeTheClaimsOpenIsRefused)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset});
    VirtualSlave held({"--set", kOtherPreset, "--record", dir / "held.bin"});
    const std::unique_ptr<LockFile> lock =
        lock_file_of_a_running_program(lock_name_below_dev(held.port()));
    const std::string moved = dir / "X";
    ASSERT_TRUE(std::ofstream(moved).good());
    ASSERT_EQ(symlink(moved.c_str(), (dir / "modem").c_str()), 0) << strerror(errno);

    RunOptions options;
    options.directory = dir.path();
    under_strace(&options, {"-P", moved, "-e", "trace=open,openat", "-e",
                            "inject=open,openat:delay_enter=300000:when=1"});
    options.when_output = kRecoveryLine;
    bool swapped = false;
    options.action = [&](pid_t) {
        usleep(100000);
        const std::string fresh = moved + ".new";
        swapped = symlink(held.port().c_str(), fresh.c_str()) == 0 &&
                  rename(fresh.c_str(), moved.c_str()) == 0;
    };
    Outcome r = run_mbpeek({"modem", kAddress}, options);
    ASSERT_TRUE(swapped) << strerror(errno);
    EXPECT_EQ(r.out, std::string(kRecoveryLine) + "\n");
    EXPECT_EQ(r.err, "mbpeek: modem is not the port this run claimed: its name led elsewhere when "
                     "the run opened it\nERROR Connection failed: No such device or address\n");
    EXPECT_EQ(r.status, 255);
    ASSERT_EQ(held.stop(), 0);
    EXPECT_EQ(read_file(dir / "held.bin"), "") << "the run wrote to the held port";
}

// A copy that runs with root's rights whoever starts it (set-user-ID or
// set-group-ID root), run by another user against a terminal only root
// may open: refused before the port or the lock folder is touched, with
// nothing written to the line and nothing read from it.
struct BorrowedRightsCase {
    const char *name;
    mode_t mode;
};

void PrintTo(const BorrowedRightsCase &c, std::ostream *os) { *os << c.name; }

class BorrowedRightsTest : public ::testing::TestWithParam<BorrowedRightsCase> {};

TEST_P(BorrowedRightsTest, RefusedBeforeThePortIsTouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a copy that runs as root takes root";
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--record", dir / "line.bin"});
    ASSERT_EQ(chown(slave.port().c_str(), 0, 0), 0) << strerror(errno);
    ASSERT_EQ(chmod(slave.port().c_str(), 0660), 0) << strerror(errno);

    RunOptions options;
    options.as_nobody = true;
    Outcome r = run(privileged_copy(GetParam().mode), {slave.port(), kAddress}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mbpeek: refusing to run with rights its user does not have "
                     "(set-user-ID, set-group-ID or file capabilities)\n");
    EXPECT_EQ(r.status, 255);
    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "line.bin"), "") << "the refused run wrote to the line";
}

// Under qemu-user the emulator runs, not the copy, and the kernel lends
// the rights of a program only to one it starts itself: the rows are the
// native builds'.
std::vector<BorrowedRightsCase> borrowed_rights_cases()
{
    if (runs_emulated())
        return {};
    return {{"SetUserIdRoot", 04755}, {"SetGroupIdRoot", 02755}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BorrowedRightsTest);
INSTANTIATE_TEST_SUITE_P(Copies, BorrowedRightsTest, ::testing::ValuesIn(borrowed_rights_cases()),
                         ::testing::PrintToStringParamName());

} // namespace
