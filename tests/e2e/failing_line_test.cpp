// The command on a line that misbehaves: every way a slave or a port can
// fail ends in a verdict and status 255 within the library's time-outs,
// with nothing written but to the line.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "claim_faults.h"
#include "lock_plants.h"
#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// ------------------------------------------------- misbehaving slaves

struct FaultCase {
    const char *fault;
    // A part of what libmodbus says on stderr; where releases disagree,
    // what each of them says.
    std::vector<std::string> library_error;
    // Ended by the response time-out, after which link recovery waits once
    // more and flushes the line; otherwise ended at once, with no wait and
    // no flush (as protocol-level recovery would add).
    bool times_out;
};

// Link recovery after a time-out: the library's second half-second wait,
// then the flush, which its trace reports ("Bytes flushed (0)" in 3.1,
// "0 bytes flushed" in 3.0).
constexpr double kTwoWaits = 0.9;
const char kFlushTrace[] = "flushed";
// A run that ends at once ends well before one half-second wait of the
// library's, even emulated on a loaded machine, timed from its request's
// going out (the trace's waiting line, when the harness reads it) to its
// end: its start and its claim come before, and a loaded machine has
// slowed them past the bound.
constexpr double kAtOnce = 0.45;

// What a run that must end at once is timed from.
RunOptions timed_from_the_request()
{
    RunOptions options;
    options.timed = true;
    options.when_output = kWaitingLine;
    return options;
}

bool ended_at_once(const Outcome &r)
{
    return r.seconds_after_output >= 0 && r.seconds_after_output < kAtOnce;
}

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsFailedWithinTheLibrarysTimeouts)
{
    VirtualSlave slave({"--set", kPreset, "--fault", GetParam().fault});
    RunOptions options = timed_from_the_request();
    options.timeout_seconds = 4;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 2.0);
    if (GetParam().times_out) {
        EXPECT_GE(r.seconds, kTwoWaits);
        EXPECT_TRUE(contains(r.out, kFlushTrace)) << r.out;
    } else {
        EXPECT_TRUE(ended_at_once(r)) << r.seconds_after_output << " s after the request";
        EXPECT_FALSE(contains(r.out, kFlushTrace)) << r.out;
    }
    EXPECT_TRUE(has_lines_in_order(r.out, {kRequestLine, kWaitingLine})) << r.out;
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    const auto &said = GetParam().library_error;
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&r](const std::string &part) {
        return contains(r.err, part);
    })) << r.err;
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"silent", {"timed out"}, true},
        FaultCase{"exception", {"ERROR Illegal data address"}, false},
        FaultCase{"bad-crc", {"CRC"}, false},
        FaultCase{"wrong-function", {"Received function not corresponding to the request"}, false},
        FaultCase{
            "wrong-count", {"Message length not corresponding to the computed length"}, false},
        FaultCase{"truncated", {"timed out"}, true},
        // libmodbus 3.1.6 looks at the slave first, 3.1.11 at the CRC.
        FaultCase{"garbage", {"isn't the requested slave 1", "CRC"}, false},
        FaultCase{"late", {"timed out"}, true},
        FaultCase{"hangup", {"Connection reset by peer"}, false}),
    [](const auto &info) {
        std::string name = info.param.fault;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// An RS-485 adapter whose receiver stays on while it sends hands the
// master its own request back before the slave's reply. libmodbus reads
// the echo as the reply: the bytes it shows received are the request's own
// first six, whose last two it takes for a CRC, and the run fails at once.
TEST(Failure, EchoingAdapterShowsTheRequestComingBack)
{
    VirtualSlave slave({"--set", kPreset, "--fault", "echo"});
    Outcome r = run_mbpeek({slave.port(), kAddress}, timed_from_the_request());
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{
                  kRecoveryLine, "Opening " + slave.port() + " at 19200 bauds (N, 8, 2)",
                  kRequestLine, kWaitingLine, "<01><03><01><FE><00><01>", "FAILED"}));
    // The CRC's figures are printed differently by each release.
    EXPECT_EQ(lines_of(r.err).size(), 3U) << r.err;
    EXPECT_EQ(first_line(r.err).rfind("ERROR CRC received ", 0), 0U) << r.err;
    EXPECT_TRUE(ends_with(r.err, std::string(kCrcHint) + "\n" + kEchoHint + "\n")) << r.err;
    EXPECT_TRUE(ended_at_once(r)) << r.seconds_after_output << " s after the request";
    EXPECT_EQ(r.status, 255);
}

// A terminal with nobody behind it: the library waits out its own
// time-outs, and no more.
TEST(Failure, SilentTerminalFailsWithinTheLibrarysTimeouts)
{
    int master = -1;
    int terminal = -1;
    char path[256];
    ASSERT_EQ(openpty(&master, &terminal, path, nullptr, nullptr), 0);
    Descriptor master_end(master);
    Descriptor terminal_end(terminal);
    RunOptions options;
    options.timeout_seconds = 3;
    options.timed = true;
    Outcome r = run_mbpeek({path, kAddress}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_GE(r.seconds, kTwoWaits);
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_TRUE(contains(r.out, kFlushTrace)) << r.out;
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    EXPECT_EQ(r.status, 255);
}

// After no answer, a run names the other programs that have the port
// open, among those it may look into: its own user's, or every one as
// root. Run as another user, it cannot see root's (the slave's and this
// test's own), nor one of its own user's that is closed to looks (not
// dumpable, as a program that changed its user is), and says how to look
// for them.
struct OtherProgramCase {
    const char *name;
    enum { kNone, kLookedInto, kClosedToLooks } own; // a program of the run's user on the port
};

void PrintTo(const OtherProgramCase &c, std::ostream *os) { *os << c.name; }

class OtherProgramsTest : public ::testing::TestWithParam<OtherProgramCase> {};

TEST_P(OtherProgramsTest, NamedWhereTheRunMaySeeThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running mbpeek as another user takes root";
    VirtualSlave slave({"--fault", "silent"});
    ASSERT_EQ(chmod(slave.port().c_str(), 0666), 0) << strerror(errno);
    struct Reader {
        pid_t pid = -1;
        ~Reader()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reader;
    Descriptor port(open_port(slave.port()));
    ASSERT_GE(port.get(), 0) << strerror(errno);
    if (GetParam().own == OtherProgramCase::kLookedInto) {
        reader.pid = spawn({"setpriv", "--reuid=" + std::to_string(kNobody),
                            "--regid=" + std::to_string(kNoGroup), "--clear-groups", "sleep", "60"},
                           {port.get(), kNullDevice, kNullDevice});
        for (int i = 0; i < 100 && process_name(reader.pid) != "sleep"; i++)
            usleep(10000);
    } else if (GetParam().own == OtherProgramCase::kClosedToLooks) {
        int ready[2];
        make_pipe(ready);
        reader.pid = fork();
        ASSERT_NE(reader.pid, -1) << strerror(errno);
        if (reader.pid == 0) {
            // Its user changed from root: the kernel closes it to looks.
            close(ready[0]);
            if (setresgid(kNoGroup, kNoGroup, kNoGroup) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0)
                close(ready[1]);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ignored = 0;
        ASSERT_EQ(read(ready[0], &ignored, 1), 0) << "the program on the port did not start";
        close(ready[0]);
    }
    port.reset();
    RunOptions options;
    options.as_nobody = true;
    // The scan for other programs on the port has a bound in time.
    options.timed = true;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    const std::string named =
        GetParam().own == OtherProgramCase::kLookedInto
            ? also_open_in(slave.port(), "sleep", reader.pid)
            : "mbpeek: no program this run may look into has the port open; sudo fuser -v " +
                  slave.port() + " names any other";
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
    EXPECT_TRUE(ends_with(r.err, no_reply_hints(19200) + "\n" + named + "\n")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    AsAnotherUser, OtherProgramsTest,
    ::testing::Values(OtherProgramCase{"OnlyRootsOnThePort", OtherProgramCase::kNone},
                      OtherProgramCase{"OneOfItsOwnOnThePort", OtherProgramCase::kLookedInto},
                      OtherProgramCase{"OneOfItsOwnClosedToLooks",
                                       OtherProgramCase::kClosedToLooks}),
    ::testing::PrintToStringParamName());

// ------------------------------------------------- ports that are no line

TEST(Failure, EmptyPortGetsNoContext)
{
    Outcome r = run_mbpeek({"", kAddress});
    EXPECT_EQ(r.out, "");
    // The library says why first; our line ends the output, whole.
    EXPECT_TRUE(contains(r.err, "empty")) << r.err;
    EXPECT_TRUE(ends_with(r.err, "\nUnable to allocate libmodbus context\n")) << r.err;
    EXPECT_EQ(r.status, 255);
}

// Each port is named relative to the folder the command runs in: a 3.0
// libmodbus takes no name of 16 characters or more (see LongPortName).
struct PortCase {
    const char *name;
    std::string (*make)(const TempDir &); // makes the port, returns its name
    int error;                            // the system's reason for refusing it
    bool opens;                           // as a file, only to be no terminal
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

class PortMisuseTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortMisuseTest, FailsToConnectWithoutHanging)
{
    const PortCase &c = GetParam();
    TempDir dir;
    std::string port = c.make(dir);
    RunOptions options;
    options.timeout_seconds = 4;
    options.directory = dir.path();
    Outcome r = run_mbpeek({port, kAddress}, options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(first_line(r.out), kRecoveryLine) << r.out;
    EXPECT_FALSE(contains(r.out, "modbus_read_registers")) << r.out;
    const std::string ours = std::string("ERROR Connection failed: ") + strerror(c.error);
    std::vector<std::string> lines = lines_of(r.err);
    if (!c.opens) {
        // The library says first that it could not open it.
        EXPECT_TRUE(contains(first_line(r.err), "Can't open the device " + port)) << r.err;
        if (!lines.empty())
            lines.erase(lines.begin());
    }
    // Then the serial ports there are, named.
    ASSERT_GE(lines.size(), 2U) << r.err;
    EXPECT_EQ(lines[0], ours) << r.err;
    EXPECT_TRUE(heads_the_serial_ports(lines[1], port, c.error)) << r.err;
    for (size_t i = 2; i < lines.size(); i++)
        EXPECT_EQ(lines[i].rfind("mbpeek:   /dev/", 0), 0U) << r.err;
    EXPECT_EQ(r.status, 255);
}

const char kFileContent[] = "line settings\n\x01\x03\x00\xff binary\n";

std::string make_file(const TempDir &dir)
{
    std::ofstream(dir / "file", std::ios::binary).write(kFileContent, sizeof kFileContent);
    return "file";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortMisuseTest,
    ::testing::Values(
        PortCase{"RegularFile", make_file, ENOTTY, true},
        PortCase{"Fifo",
                 [](const TempDir &dir) {
                     mkfifo((dir / "fifo").c_str(), 0600);
                     return std::string("fifo");
                 },
                 ENOTTY, true},
        PortCase{"Directory", [](const TempDir &) { return std::string("."); }, EISDIR, false},
        PortCase{"DevNull", [](const TempDir &) { return std::string("/dev/null"); }, ENOTTY, true},
        PortCase{"Missing", [](const TempDir &) { return std::string(kNoSuchPort); }, ENOENT,
                 false}),
    ::testing::PrintToStringParamName());

TEST(PortMisuse, RegularFileIsLeftAsItWas)
{
    TempDir dir;
    const std::string port = make_file(dir);
    struct stat before = {};
    stat((dir / port).c_str(), &before);

    RunOptions options;
    options.directory = dir.path();
    Outcome r = run_mbpeek({port, kAddress}, options);
    ASSERT_TRUE(contains(r.err, strerror(ENOTTY))) << r.err;

    struct stat after = {};
    stat((dir / port).c_str(), &after);
    EXPECT_EQ(read_file(dir / port), std::string(kFileContent, sizeof kFileContent));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A great many links under /dev/serial/by-id (only root or udev may make
// them) hold the listing of the ports no longer than its bound: each link
// here leads through a long path, which resolving it walks. The run sees
// them in a mount namespace of its own, with a /dev of its own whose every
// other entry is the system's.
TEST(PortMisuse, ListingAmongManyByIdLinksIsBounded)
{
    if (geteuid() != 0 || !mount_namespace_of_its_own())
        GTEST_SKIP() << "it takes root and a mount namespace of its own";
    TempDir dir;
    const std::filesystem::path links = dir / "by-id";
    const std::filesystem::path none = dir / "none";
    std::filesystem::create_directory(links);
    std::filesystem::create_directory(none);
    std::string target = "/dev";
    for (int i = 0; i < 200; i++)
        target += "/serial/..";
    target += "/null";
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(symlink(target.c_str(), (links / ("usb-" + std::to_string(i))).c_str()), 0);
    const std::string own_dev = R"(
        set -e
        old=$1/old; mkdir -p "$old"; mount --rbind /dev "$old"
        mount -t tmpfs -o mode=755 mbpeek-test /dev
        for entry in "$old"/*; do
            name=${entry##*/}
            if [ "$name" = serial ]; then continue
            elif [ -L "$entry" ]; then cp -P "$entry" /dev/
            elif [ -d "$entry" ]; then mkdir "/dev/$name"; mount --rbind "$entry" "/dev/$name"
            else : >"/dev/$name"; mount --bind "$entry" "/dev/$name"
            fi
        done
        mkdir -p /dev/serial/by-id; mount --bind "$2" /dev/serial/by-id
        shift 2; exec "$@")";
    auto run_among = [&](const std::filesystem::path &by_id) {
        RunOptions options;
        options.timed = true;
        options.timeout_seconds = 20;
        options.prefix = {"unshare", "--mount", "--propagation", "private",     "sh", "-c",
                          own_dev,   "sh",      dir.path(),      by_id.string()};
        return run_mbpeek({kNoSuchPort, kAddress}, options);
    };
    const Outcome few = run_among(none);
    const Outcome many = run_among(links);
    ASSERT_TRUE(heads_the_serial_ports(lines_of(many.err).at(2), kNoSuchPort, ENOENT)) << many.err;
    EXPECT_EQ(many.status, 255);
    // The bound is a quarter of a second; without one, resolving the links
    // takes seconds more.
    EXPECT_LT(many.seconds - few.seconds, 3.0)
        << many.seconds << " s, and " << few.seconds << " s without the links";
}

// A name that another user may have chosen, with a newline that would
// forge a line of mbpeek's own and an escape code that would reach the
// terminal, is shown printable in mbpeek's lines (libmodbus's own show it
// as given). Each is short enough for a 3.0 libmodbus, given relative to
// the folder the run is in.
// What a case keeps for the length of the run.
struct Arranged {
    std::unique_ptr<VirtualSlave> slave;
    Descriptor held; // the port, as another program holds it
};

struct ForgedNameCase {
    const char *name;
    // Makes the port under the name in dir, held as the case needs; the
    // line that names it, or "" for the line that heads the serial ports.
    std::string (*make)(const TempDir &dir, const std::string &name, const std::string &shown,
                        Arranged *arranged);
};

void PrintTo(const ForgedNameCase &c, std::ostream *os) { *os << c.name; }

class ForgedNameTest : public ::testing::TestWithParam<ForgedNameCase> {};

TEST_P(ForgedNameTest, IsShownPrintable)
{
    const std::string name = "a\nmbpeek: b\x1b[m";
    const std::string shown = "a?mbpeek: b?[m";
    TempDir dir;
    Arranged arranged;
    const std::string line = GetParam().make(dir, name, shown, &arranged);
    RunOptions options;
    options.directory = dir.path();
    options.timed = true;
    Outcome r = run_mbpeek({name, kAddress}, options);
    const std::vector<std::string> lines = lines_of(r.err);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &each) {
        return line.empty() ? heads_the_serial_ports(each, shown, ENOENT) : each == line;
    })) << r.err;
    // The only line the name forges is libmodbus's own, where it says it
    // cannot open the device by that name.
    auto starting = [&lines](const std::string &start) {
        return std::count_if(lines.begin(), lines.end(), [&start](const std::string &each) {
            return each.rfind(start, 0) == 0;
        });
    };
    EXPECT_EQ(starting("mbpeek: b"), starting("ERROR Can't open the device a")) << r.err;
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForgedNameTest,
    ::testing::Values(ForgedNameCase{"OfAPortThatDoesNotExist",
                                     [](const TempDir &, const std::string &, const std::string &,
                                        Arranged *) { return std::string(); }},
                      ForgedNameCase{"OfALinkToAPortHeldWithFlock",
                                     [](const TempDir &dir, const std::string &name,
                                        const std::string &shown, Arranged *arranged) {
                                         arranged->slave = std::make_unique<VirtualSlave>();
                                         const std::string port = arranged->slave->port();
                                         if (symlink(port.c_str(), (dir / name).c_str()) != 0)
                                             ADD_FAILURE() << strerror(errno);
                                         arranged->held.reset(open_port(port));
                                         if (!take_flock(arranged->held.get()))
                                             ADD_FAILURE() << strerror(errno);
                                         return holder_line(shown, process_name(getpid()), getpid(),
                                                            "with flock");
                                     }}),
    ::testing::PrintToStringParamName());

// ------------------------------------------------- what a release decides

// A port named by 16 characters or more, here a link to the slave's
// terminal: libmodbus 3.1 reads through it; 3.0 refuses the name before
// anything else happens.
TEST(LibmodbusRelease, LongPortName)
{
    TempDir dir;
    VirtualSlave slave({"--set", kPreset});
    const std::string port = dir / "a-port-with-a-long-name";
    ASSERT_EQ(symlink(slave.port().c_str(), port.c_str()), 0) << strerror(errno);
    Outcome r = run_mbpeek({port, kAddress});
    if (libmodbus_at_least(3, 1)) {
        EXPECT_EQ(last_line(r.out), kResultLine) << r.out << r.err;
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "truncated")) << r.err;
        EXPECT_EQ(last_line(r.err), "Unable to allocate libmodbus context") << r.err;
        EXPECT_EQ(r.status, 255);
    }
}

// A correct reply from slave 2: libmodbus 3.1 refuses it; 3.0 does not
// look at the slave, and its value is taken as slave 1's.
TEST(LibmodbusRelease, ReplyFromAnotherSlave)
{
    VirtualSlave slave({"--set", kPreset, "--fault", "wrong-slave"});
    Outcome r = run_mbpeek({slave.port(), kAddress});
    if (libmodbus_at_least(3, 1)) {
        EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
        EXPECT_TRUE(contains(r.err, "The responding slave 2 isn't the requested slave 1")) << r.err;
        EXPECT_EQ(r.status, 255);
    } else {
        EXPECT_EQ(last_line(r.out), kResultLine) << r.out;
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
