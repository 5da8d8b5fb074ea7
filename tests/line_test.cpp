// How a run holds its line: alone, from before the library configures it
// until it ends; with the settings it found put back however it ends; and
// with nothing that waited on the line before its request taken as the
// reply.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "vocabulary.h"

namespace {

// The line's terminal settings, in a form a failure can show.
std::string settings_of(int fd)
{
    struct termios tios = {};
    if (tcgetattr(fd, &tios) == -1)
        return std::string("tcgetattr: ") + strerror(errno);
    char text[128];
    snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o ispeed %o ospeed %o cc",
             tios.c_iflag, tios.c_oflag, tios.c_cflag, tios.c_lflag, cfgetispeed(&tios),
             cfgetospeed(&tios));
    std::string settings = text;
    for (cc_t c : tios.c_cc)
        settings += " " + std::to_string(c);
    return settings;
}

// Settings no run of mbpeek uses: 9600 baud, one stop bit, echo and
// canonical input on.
bool set_foreign_settings(int fd)
{
    struct termios tios = {};
    if (tcgetattr(fd, &tios) == -1)
        return false;
    tios.c_cflag &= ~CSTOPB;
    tios.c_lflag |= ECHO | ICANON;
    cfsetispeed(&tios, B9600);
    cfsetospeed(&tios, B9600);
    return tcsetattr(fd, TCSANOW, &tios) == 0;
}

// ------------------------------------------------- one run per line

// Refused before the library opened the line: no "Opening" line, no
// setting written, no byte sent.
TEST(LineLock, RefusedRunLeavesTheHoldersLineUntouched)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--record", dir / "line.bin"});
    Descriptor holder(open_port(slave.port()));
    ASSERT_GE(holder.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(holder.get())) << strerror(errno);
    ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0) << strerror(errno);
    const std::string before = settings_of(holder.get());

    Outcome refused = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(refused.out, std::string(kRecoveryLine) + "\n");
    EXPECT_EQ(refused.err, std::string("ERROR Connection failed: ") + strerror(EBUSY) + "\n");
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(settings_of(holder.get()), before);

    holder.reset();
    Outcome free = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(last_line(free.out), kResultLine) << free.out;
    EXPECT_EQ(free.status, 0);

    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "line.bin"), kRequestBytes) << "the refused run wrote to the line";
}

// ------------------------------------------------- a run ended by a signal

// Ctrl-C, a script's timeout, a closed terminal or a reader gone, while a
// silent slave keeps the run waiting: the line is left as it was found,
// and the run still ends by that signal, as a shell expects.
class InterruptedRunTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRunTest, PutsTheLineBackAndEndsByTheSignal)
{
    VirtualSlave slave({"--fault", "silent"});
    Descriptor watcher(open_port(slave.port()));
    ASSERT_GE(watcher.get(), 0) << strerror(errno);
    ASSERT_TRUE(set_foreign_settings(watcher.get())) << strerror(errno);
    const std::string before = settings_of(watcher.get());

    RunOptions options;
    options.signal = GetParam();
    options.signal_on_output = "Waiting for a confirmation...";
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, GetParam()) << r.out << r.err;
    EXPECT_EQ(settings_of(watcher.get()), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A signal the caller ignores stays ignored: under nohup, a closed
// terminal does not end the run.
TEST(InterruptedRun, IgnoredHangupLetsTheRunFinish)
{
    VirtualSlave slave({"--fault", "silent"});
    RunOptions options;
    options.prefix = {"nohup"};
    options.signal = SIGHUP;
    options.signal_on_output = "Waiting for a confirmation...";
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    EXPECT_EQ(r.status, 255);
}

// ------------------------------------------------- what waited on the line

// A run killed while its reply was on the way leaves that reply on the
// line; the next run reads its own register's value, not that.
TEST(StaleInput, ReplyToAKilledRunIsNotTakenForTheNext)
{
    VirtualSlave slave(
        {"--set", kPreset, "--set", "0=0A0B", "--fault", "late", "--fault-count", "1"});
    RunOptions options;
    options.signal = SIGKILL;
    options.signal_on_output = "Waiting for a confirmation...";
    Outcome killed = run_mbpeek({slave.port(), kAddress}, options);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    usleep(900 * 1000); // the late reply lands, with nobody reading

    Outcome next = run_mbpeek({slave.port(), "1"});
    EXPECT_EQ(last_line(next.out), "ADDRESS 0x0000, REG 0x0A0B") << next.out;
    EXPECT_EQ(next.status, 0);
}

} // namespace
