// How a run leaves its line: with the settings it found put back however
// it ends, unless another program has made its own since; ended by a
// signal as a shell expects; and with nothing that waited on the line
// before its request taken as the reply. (A pseudo-terminal never waits
// for carrier, so an open of the port that would wait for it on a real
// line cannot show here; the kernel-driver part runs the real drivers.)

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "exact_speed.h"
#include "lock_plants.h"
#include "process.h"
#include "virtual-slave.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// However the exchange went, the line ends the run with the settings it
// had before it.
class SettingsAfterRunTest : public ::testing::TestWithParam<const char *> {};

TEST_P(SettingsAfterRunTest, AreTheOnesFound)
{
    VirtualSlave slave({"--set", kPreset, "--fault", GetParam()});
    Descriptor watcher(open_port(slave.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());

    Outcome r = run_mbpeek({slave.port(), kAddress});
    EXPECT_TRUE(contains(r.out, "Opening")) << r.out << r.err;
    EXPECT_EQ(settings_of(watcher.get()), before);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, SettingsAfterRunTest,
                         ::testing::Values("none", "exception", "bad-crc", "silent"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// The speed the line was found at is the one it is left at, whether the
// system names it (57600) or it was set by number (250000, a custom speed
// of the kind that DMX and some meters run at), which tcsetattr cannot
// carry.
class FoundSpeedTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(FoundSpeedTest, IsPutBack)
{
    VirtualSlave slave({"--set", kPreset});
    Descriptor watcher(open_port(slave.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_speed_by_number(watcher.get(), GetParam())) << strerror(errno);
    const std::string before = settings_of(watcher.get());

    Outcome r = run_mbpeek({slave.port(), kAddress, "9600"});
    EXPECT_EQ(last_line(r.out), kResultLine) << r.out << r.err;
    EXPECT_EQ(speed_by_number(watcher.get()), GetParam());
    EXPECT_EQ(settings_of(watcher.get()), before);
}

// qemu-user passes no termios2 call on to the kernel: an emulated run
// cannot read a custom speed, so that row is the native builds'.
std::vector<unsigned> found_speeds()
{
    if (runs_emulated())
        return {57600};
    return {57600, 250000};
}

INSTANTIATE_TEST_SUITE_P(Speeds, FoundSpeedTest, ::testing::ValuesIn(found_speeds()),
                         [](const auto &info) { return "Baud" + std::to_string(info.param); });

// Settings another program makes while a run waits are that program's:
// the run leaves them as they are when it ends, and says so.
TEST(LineSettings, AnotherProgramsSettingsMadeDuringTheRunStay)
{
    VirtualSlave slave({"--fault", "silent"});
    Descriptor other(open_port(slave.port()));
    ASSERT_GE(other.get(), 0) << strerror(errno);
    std::string theirs;
    RunOptions options;
    options.when_output = kWaitingLine;
    options.action = [&](pid_t) {
        EXPECT_TRUE(set_foreign_settings(other.get())) << strerror(errno);
        theirs = settings_of(other.get());
    };
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    EXPECT_TRUE(contains(r.err, "mbpeek: another program set the line's settings during the run: "
                                "left as it set them\n"))
        << r.err;
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(settings_of(other.get()), theirs);
}

// ------------------------------------------------- a run ended by a signal

// Ctrl-C, Ctrl-\, a script's timeout, a closed terminal, a reader gone or
// any other signal that ends a process, while a silent slave keeps the run
// waiting: the line is left as it was found, its lock files are gone, and
// the run still ends by that signal, before any verdict, as a shell
// expects.
class InterruptedRunTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRunTest, PutsTheLineBackAndEndsByTheSignal)
{
    // SIGQUIT's default action dumps core: not here.
    struct rlimit no_core = {0, 0};
    getrlimit(RLIMIT_CORE, &no_core);
    no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);

    VirtualSlave slave({"--fault", "silent"});
    Descriptor watcher(open_port(slave.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());

    RunOptions options;
    options.signal = GetParam();
    options.when_output = kWaitingLine;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, GetParam()) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "FAILED")) << "the signal came after the verdict:\n" << r.out;
    EXPECT_EQ(settings_of(watcher.get()), before);
    for (const auto &lock : lock_paths_of(slave.port()))
        EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM,
                                           SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                                           SIGPWR, SIGIO, SIGSTKFLT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// As process 1 of a pid namespace (a container's entrypoint), a run is
// not ended by a signal it sends itself at its default action: it ends
// itself, with the status a shell would have seen, once the reply it may
// still get has had the library's time to come (a second). It neither
// reads on past that, on a line whose settings it has put back, nor
// removes by name, at its end, a lock file that another program has taken
// since. (docker stop sends SIGTERM; Ctrl-C in docker run -it,
// SIGINT.)
class ProcessOneTest : public ::testing::TestWithParam<int> {};

TEST_P(ProcessOneTest, EndsAtOnceAsAShellWouldSee)
{
    const int signal_number = GetParam();
    VirtualSlave slave({"--fault", "silent"});
    Descriptor watcher(open_port(slave.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());
    const std::vector<std::string> locks = lock_paths_of(slave.port());

    std::unique_ptr<LockFile> taken_since;
    Clock::time_point signalled;
    RunOptions options;
    options.prefix = {"unshare", "--pid", "--fork", "--kill-child"};
    options.when_output = kWaitingLine;
    options.action = [&](pid_t unshare) {
        const pid_t first = first_child(unshare);
        ASSERT_GT(first, 0) << "no process 1 under unshare";
        signalled = Clock::now();
        ASSERT_EQ(kill(first, signal_number), 0) << strerror(errno);
        // Once the run's lock file is gone, another program takes the port.
        for (int i = 0; i < 400 && std::filesystem::exists(locks[0]); i++)
            usleep(5000);
        taken_since = std::make_unique<LockFile>(lock_name_below_dev(slave.port()), getpid());
    };
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    const double after_signal = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + signal_number) << r.out << r.err;
    EXPECT_LT(after_signal, 1.5) << "it read on after it was told to stop";
    EXPECT_FALSE(contains(r.out, "FAILED")) << r.out;
    EXPECT_EQ(settings_of(watcher.get()), before);
    ASSERT_NE(taken_since, nullptr);
    EXPECT_TRUE(held_by_live_process(taken_since->path())) << "the other program's lock is gone";
    for (size_t i = 1; i < locks.size(); i++)
        EXPECT_FALSE(std::filesystem::exists(locks[i])) << locks[i];
}

// Under qemu-user the emulator itself, as process 1, waits for ever for
// the signal it sends itself to end the guest, which the kernel drops
// there: a fault of the emulator that a board does not have. The rows run
// for the native build only.
std::vector<int> process_one_signals()
{
    if (runs_emulated())
        return {};
    return {SIGTERM, SIGINT};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProcessOneTest);
INSTANTIATE_TEST_SUITE_P(PidNamespace, ProcessOneTest, ::testing::ValuesIn(process_one_signals()),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A signal the caller ignores stays ignored: under nohup, a closed
// terminal does not end the run.
TEST(InterruptedRun, IgnoredHangupLetsTheRunFinish)
{
    VirtualSlave slave({"--fault", "silent"});
    RunOptions options;
    options.prefix = {"nohup"};
    options.signal = SIGHUP;
    options.when_output = kWaitingLine;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    EXPECT_EQ(r.status, 255);
}

// ------------------------------------------------- what waited on the line

// A run ended while its reply was on the way: the next run reads its own
// register's value, not that reply. SIGKILL cannot be caught: its reply
// lands on the line with nobody reading, and the next run, started once it
// has, discards what waits there as it opens the line. Any other ending
// signal waits the reply out before the run lets go of the port, so the
// next run may start at once.
struct EndedWithReplyOnItsWay {
    int signal;
    bool next_waits_for_the_reply;
};

void PrintTo(const EndedWithReplyOnItsWay &c, std::ostream *os) { *os << sigabbrev_np(c.signal); }

class StaleInputTest : public ::testing::TestWithParam<EndedWithReplyOnItsWay> {};

TEST_P(StaleInputTest, ReplyToAnEndedRunIsNotTakenForTheNext)
{
    VirtualSlave slave(
        {"--set", kPreset, "--set", "0=0A0B", "--fault", "late", "--fault-count", "1"});
    RunOptions options;
    options.signal = GetParam().signal;
    options.when_output = kWaitingLine;
    // The run ends once the reply window is waited out, timed from the
    // signal.
    options.timed = true;
    Outcome ended = run_mbpeek({slave.port(), kAddress}, options);
    ASSERT_EQ(ended.signal, GetParam().signal) << ended.out << ended.err;
    EXPECT_FALSE(contains(ended.out, "FAILED")) << ended.out;
    if (GetParam().next_waits_for_the_reply)
        usleep((kLateReplyMilliseconds + 200) * 1000);

    Outcome next = run_mbpeek({slave.port(), "1"});
    EXPECT_EQ(last_line(next.out), "ADDRESS 0x0000, REG 0x0A0B") << next.out << next.err;
    EXPECT_EQ(next.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, StaleInputTest,
                         ::testing::Values(EndedWithReplyOnItsWay{SIGKILL, true},
                                           EndedWithReplyOnItsWay{SIGTERM, false},
                                           EndedWithReplyOnItsWay{SIGINT, false}),
                         [](const auto &info) {
                             return std::string(sigabbrev_np(info.param.signal));
                         });

} // namespace
