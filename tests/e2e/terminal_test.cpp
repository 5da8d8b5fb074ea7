// The terminal layer's own doors, shut while a run holds the line: no
// other session that has the port as its terminal (and may push bytes into
// its input) is let in, a hang-up is never taken for a live line, output
// another program stopped is started again, and no name that leads to
// whichever terminal a process has stands for a port.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "claim_faults.h"
#include "exact_speed.h"
#include "lock_plants.h"
#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// What a run would print of the reply another session pushes.
const char kPushedValue[] = "REG 0xBEEF";

// ------------------------------------------------- another session on the port

struct SessionCase {
    const char *name;
    const char *program; // the other session's process, by name
    bool as_nobody;
    SessionOnPort::Taken taken;
    // What the run says of it, before its refusal; "" where it is never
    // let in (exclusive mode keeps it out) and the run goes on.
    std::string (*said)(const std::string &port, pid_t pid);
};

void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.name; }

std::string another_session(const std::string &port, pid_t pid)
{
    return "mbpeek: " + port + " is the terminal of another session, that of intruder (pid " +
           std::to_string(pid) + "), which may type into what this run reads: quit that program " +
           "first";
}

std::string serial_console(const std::string &port, pid_t pid)
{
    return "mbpeek: " + port + " is a serial console's login terminal, that of agetty (pid " +
           std::to_string(pid) +
           "): turn the console off (on a Raspberry Pi: sudo raspi-config, Interface Options, "
           "Serial Port, no login shell)";
}

const SessionCase kSessions[] = {
    {"AnotherUsersSessionBeforeTheRun", "intruder", true, SessionOnPort::kBeforeTheRun,
     another_session},
    {"SerialConsoleLogin", "agetty", false, SessionOnPort::kBeforeTheRun, serial_console},
    {"AnotherUsersSessionOnceTheLockFileIsThere", "intruder", true, SessionOnPort::kOnceTheLockFile,
     nullptr},
};

class OtherSessionTest : public ::testing::TestWithParam<SessionCase> {};

// Against a slave that never answers, whatever the run reads is pushed:
// it is never an answer. A session there before the run is refused by
// name, the request never sent; one that comes once the run holds the port
// cannot open it (exclusive mode), or, where it does before the run looks,
// is refused all the same.
TEST_P(OtherSessionTest, NeverGivesItsInputAsTheAnswer)
{
    TempDir dir;
    VirtualSlave slave({"--fault", "silent", "--record", dir / "line.bin"});
    ASSERT_EQ(chmod(slave.port().c_str(), 0666), 0) << strerror(errno);
    const SessionCase &c = GetParam();
    if (c.as_nobody && geteuid() != 0)
        GTEST_SKIP() << "a session of another user takes root to start";
    SessionOnPort other(slave.port(), c.program, c.as_nobody, c.taken);
    ASSERT_TRUE(other.ready()) << "the other session could not open " << slave.port();

    RunOptions options;
    options.timed = true;
    Outcome run = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_FALSE(contains(run.out, kPushedValue)) << run.out;
    EXPECT_FALSE(contains(run.out, "OK")) << run.out;
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    const bool refused = contains(run.err, " is the terminal of another session") ||
                         contains(run.err, " is a serial console's login terminal");
    if (c.said != nullptr) {
        EXPECT_TRUE(has_lines_in_order(run.err, {c.said(slave.port(), other.pid()), kBusyLine}))
            << run.err;
        ASSERT_EQ(slave.stop(), 0);
        EXPECT_EQ(read_file(dir / "line.bin"), "") << "the refused run wrote to the line";
    } else if (!refused) {
        EXPECT_TRUE(has_lines_in_order(run.err, {kNoReplyWiringHint})) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, OtherSessionTest, ::testing::ValuesIn(kSessions),
                         ::testing::PrintToStringParamName());

// ------------------------------------------------- a hang-up

// Settings no run uses, with a custom speed that only the exact settings
// carry: canonical input with echo at 250000 bauds. Under qemu-user, which
// passes no TCGETS2 on to the kernel, the run cannot read a custom speed:
// there the settings are those alone, at 9600 bauds.
bool set_found_settings(int fd)
{
    return set_foreign_settings(fd) && (runs_emulated() || set_speed_by_number(fd, 250000));
}

unsigned found_speed() { return runs_emulated() ? 9600 : 250000; }

// Whether the port is in exclusive mode (as root sees it).
bool in_exclusive_mode(const std::string &port)
{
    Descriptor fd(open_port(port));
    int exclusive = 0;
    return ioctl(fd.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// A line hung up at some step of a run (which takes root): the slave,
// recording what the line brings, and the port found in settings of its
// own, held open meanwhile as another program would.
class HangUpTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "hanging a terminal up takes root";
    }

    void start(std::vector<std::string> slave_options)
    {
        slave_options.insert(slave_options.end(), {"--record", dir_ / "line.bin"});
        slave_ = std::make_unique<VirtualSlave>(slave_options);
        keeper_.reset(open_port(port()));
        ASSERT_TRUE(set_found_settings(keeper_.get())) << strerror(errno);
        before_ = settings_of(keeper_.get());
    }

    const std::string &port() const { return slave_->port(); }

    // The line as the run found it, a custom speed included.
    void expect_line_as_found() const
    {
        Descriptor now(open_port(port()));
        EXPECT_EQ(settings_of(now.get()), before_);
        EXPECT_EQ(speed_by_number(now.get()), found_speed());
    }

    // (The line echoes what lands on it, in the settings it was found with.)
    void expect_request_never_sent()
    {
        ASSERT_EQ(slave_->stop(), 0);
        EXPECT_FALSE(contains(read_file(dir_ / "line.bin"), kRequestBytes))
            << "the request went out";
    }

  private:
    TempDir dir_;
    std::unique_ptr<VirtualSlave> slave_;
    Descriptor keeper_;
    std::string before_;
};

const std::string kHungUpBeforeTheRequest =
    std::string("ERROR Connection failed: Input/output error\n") + kHungUpHint + "\n";

// Hung up once the run has claimed the port, before the library opens it
// (its open held 300 ms by strace), with a frame landing meanwhile: the
// library's new descriptor works, the claim's is dead. Nothing is sent,
// the run fails as a connection does, saying why, and the line is left
// with the settings it was found with, exactly.
TEST_F(HangUpTest, BetweenTheClaimAndTheLibrarysOpenSendsNothing)
{
    start({"--set", kPreset});
    RunOptions options;
    under_strace(&options, {"-P", port(), "-e", "trace=openat,open", "-e",
                            "inject=openat,open:delay_enter=300000:when=2"});
    options.when_output = "Opening ";
    options.action = [port = port()](pid_t) { hang_up_and_land_a_frame(port); };
    Outcome run = run_mbpeek({port(), kAddress}, options);
    EXPECT_FALSE(contains(run.out, kPushedValue)) << run.out;
    EXPECT_EQ(run.err, kHungUpBeforeTheRequest);
    EXPECT_EQ(run.status, 255);
    expect_line_as_found();
    expect_request_never_sent();
}

// Hung up once the library has opened the line (the run held 300 ms at its
// check for a hang-up, by strace): the claim's descriptor and the
// library's are both dead. Nothing is sent, and the run, as root, opens
// the port afresh to put back the settings it found, exactly, and end
// its exclusive mode: nothing is left behind.
TEST_F(HangUpTest, AfterTheLibrarysOpenLeavesNothingBehind)
{
    start({"--set", kPreset});
    RunOptions options;
    under_strace(&options,
                 {"-e", "trace=poll,ppoll", "-e", "inject=poll,ppoll:delay_enter=300000:when=1"});
    options.when_output = "Opening ";
    options.action = [port = port()](pid_t) {
        usleep(150000);
        hang_up(port);
    };
    Outcome run = run_mbpeek({port(), kAddress}, options);
    EXPECT_EQ(run.err, kHungUpBeforeTheRequest);
    EXPECT_EQ(run.status, 255);
    expect_line_as_found();
    EXPECT_FALSE(in_exclusive_mode(port()));
    expect_request_never_sent();
}

// Hung up while the request is out, to a slave that never answers: the
// run fails, saying the port was hung up (no other program read anything),
// and the line's settings are put back exactly on the library's line, open
// again.
TEST_F(HangUpTest, DuringTheReadIsSaid)
{
    start({"--fault", "silent"});
    RunOptions options;
    options.when_output = kWaitingLine;
    options.action = [port = port()](pid_t) { hang_up(port); };
    Outcome run = run_mbpeek({port(), kAddress}, options);
    EXPECT_TRUE(contains(run.out, "FAILED\n")) << run.out;
    EXPECT_TRUE(ends_with(run.err, std::string("\n") + kHungUpHint + "\n")) << run.err;
    EXPECT_FALSE(contains(run.err, "another program read the reply first")) << run.err;
    EXPECT_EQ(run.status, 255);
    expect_line_as_found();
}

// ------------------------------------------------- output stopped

// Another program stops the port's output (as a flow-control XOFF would)
// and leaves: the stop stays with the terminal while anyone keeps it open.
// The run starts it again and reads.
TEST(StoppedOutput, ByAnotherProgramThatLeftDoesNotHoldTheRun)
{
    VirtualSlave slave({"--set", kPreset});
    {
        Descriptor fd(open_port(slave.port()));
        ASSERT_EQ(tcflow(fd.get(), TCOOFF), 0) << strerror(errno);
    }
    Outcome run = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(last_line(run.out), kResultLine) << run.out << run.err;
    EXPECT_EQ(run.status, 0);
}

// Another program stops the port's output again and again while the run
// sends (it had the port open before), its stop after the run's start:
// libmodbus retries the send without end. The run bounds the exchange: it
// ends FAILED within the bound, five times the library's own wait, saying
// why, the line put back; as well where the caller left SIGALRM ignored
// or held, which the bound's alarm is.
class BoundTest : public ::testing::TestWithParam<const char *> {};

TEST_P(BoundTest, EndsAnExchangeWhoseOutputIsStoppedAgainAndAgain)
{
    VirtualSlave slave({"--set", kPreset});
    Descriptor other(open_port(slave.port()));
    const std::string before = settings_of(other.get());
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // Every millisecond: the run's write waits 200 ms.
        while (!done) {
            tcflow(other.get(), TCOOFF);
            usleep(1000);
        }
    });
    RunOptions options;
    // The request's write held 200 ms (by strace), well after the run has
    // started the output: the stop comes first.
    under_strace(&options, {"-P", slave.port(), "-e", "trace=write", "-e",
                            "inject=write:delay_enter=200000:when=1"});
    options.prefix.insert(options.prefix.begin(),
                          {"sh", "-c", std::string(GetParam()) + "exec \"$@\"", "sh"});
    options.timeout_seconds = 15;
    options.timed = true;
    Outcome run = run_mbpeek({slave.port(), kAddress}, options);
    done = true;
    stopper.join();
    tcflow(other.get(), TCOON);
    EXPECT_EQ(last_line(run.out), "FAILED") << run.out;
    EXPECT_TRUE(ends_with(run.err, "mbpeek: the exchange did not end in 5 s: another program keeps "
                                   "the port's output stopped, the line takes no write, a reply "
                                   "comes a byte at a time, or this run's own output is held\n"))
        << run.err;
    EXPECT_EQ(run.status, 255);
    EXPECT_LT(run.seconds, 7.5);
    EXPECT_EQ(settings_of(other.get()), before);
    EXPECT_FALSE(in_exclusive_mode(slave.port()));
}

INSTANTIATE_TEST_SUITE_P(StoppedOutput, BoundTest, ::testing::Values("", "trap '' ALRM; "),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == '\0' ? "AlarmAtItsDefault"
                                                                      : "AlarmIgnoredByTheCaller");
                         });

// ------------------------------------------------- exclusive mode left behind

// Exclusive mode that a live program holds (screen, say) is not taken for
// one a killed run left, though another user plants a stale lock file for
// the port: only a stale lock file of the run's own user vouches for that.
// A row for the one holder, left out where a run cannot see exclusive mode
// (under qemu-user: exclusive_mode_unseen_here).
class LiveExclusiveModeTest : public ::testing::TestWithParam<const char *> {};

TEST_P(LiveExclusiveModeTest, StaysThoughAnotherUserPlantsAStaleLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a lock file of another user takes root to make";
    VirtualSlave slave({"--set", kPreset});
    Descriptor holder(open_port(slave.port()));
    ASSERT_TRUE(set_exclusive_mode(holder.get())) << strerror(errno);
    Planted planted;
    const std::string lock = lock_path(lock_name_below_dev(slave.port()));
    plant_stale_lock_file(lock, &planted);
    ASSERT_EQ(chown(lock.c_str(), kNobody, kNoGroup), 0) << strerror(errno);

    Outcome run = run_mbpeek({slave.port(), kAddress});
    EXPECT_TRUE(has_lines_in_order(
        run.err, {"mbpeek: " + slave.port() +
                      " is in exclusive mode: another program that has it open set it, or one that "
                      "has ended left it while another kept the port open",
                  kBusyLine}))
        << run.err;
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(in_exclusive_mode(slave.port()));
    end_exclusive_mode(holder.get());
}

std::vector<const char *> live_holders()
{
    if (!exclusive_mode_unseen_here().empty())
        return {};
    return {"Screen"};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LiveExclusiveModeTest);
INSTANTIATE_TEST_SUITE_P(ExclusiveMode, LiveExclusiveModeTest, ::testing::ValuesIn(live_holders()),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// ------------------------------------------------- names of whichever terminal

// /dev/tty, from a session whose terminal is a port another program holds
// (a lock file, flock): it leads there, but no lock file or flock taken on
// it could be that port's. Refused before anything is sent, naming the
// port it leads to; under qemu-user, which passes no TIOCGDEV on to the
// kernel, refused without naming it.
TEST(Aliases, DevTtyOfALockedPortIsRefused)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--record", dir / "line.bin"});
    Descriptor holder(open_port(slave.port()));
    ASSERT_TRUE(take_flock(holder.get())) << strerror(errno);
    auto lock = lock_file_of_a_running_program(lock_name_below_dev(slave.port()));

    RunOptions options;
    // In a session of its own, whose terminal the port is (its stdin).
    options.prefix = {"sh", "-c", "exec setsid --ctty \"$@\" <" + slave.port(), "sh"};
    Outcome run = run_mbpeek({"/dev/tty", kAddress}, options);
    const std::string refusal =
        runs_emulated() ? "mbpeek: /dev/tty leads to another terminal at each open, which no lock "
                          "can hold: give the port's own name"
                        : "mbpeek: /dev/tty is another name for the terminal " + slave.port() +
                              ", which no lock can hold by this name: give " + slave.port();
    EXPECT_EQ(run.err, refusal + "\nERROR Connection failed: No such device or address\n");
    EXPECT_EQ(run.status, 255);
    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "line.bin"), "") << "the refused run wrote to the line";
}

// The names that lead to another terminal at each open, given as they
// are: refused, none of them opened as a port.
class AliasTest : public ::testing::TestWithParam<const char *> {};

TEST_P(AliasTest, IsRefusedBeforeAnythingIsSent)
{
    if (!std::filesystem::exists(GetParam()))
        GTEST_SKIP() << GetParam() << " is not on this system";
    Outcome run = run_mbpeek({GetParam(), kAddress});
    const std::vector<std::string> err = lines_of(run.err);
    ASSERT_GE(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0].rfind("mbpeek: " + std::string(GetParam()) + " ", 0), 0u) << run.err;
    // A virtual console, where /dev/tty0 leads (or /dev/console), is no
    // port to give instead: the serial ports there are follow.
    if (contains(err[0], " leads to the virtual console /dev/tty")) {
        EXPECT_TRUE(contains(err[0], ", which is no serial port")) << run.err;
        for (size_t i = 1; i + 1 < err.size(); i++)
            EXPECT_EQ(err[i].rfind("mbpeek:   /dev/", 0), 0u) << run.err;
    } else {
        EXPECT_EQ(err.size(), 2u) << run.err;
        EXPECT_TRUE(contains(err[0], "which no lock can hold")) << run.err;
    }
    EXPECT_EQ(err.back(), "ERROR Connection failed: No such device or address");
    EXPECT_FALSE(contains(run.out, "Opening ")) << run.out;
    EXPECT_EQ(run.status, 255);
}

INSTANTIATE_TEST_SUITE_P(Names, AliasTest,
                         ::testing::Values("/dev/tty", "/dev/ptmx", "/dev/console", "/dev/tty0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param + 5;
                             name[0] = static_cast<char>(toupper(name[0]));
                             return "Dev" + name;
                         });

} // namespace
