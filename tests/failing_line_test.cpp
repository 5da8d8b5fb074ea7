// The command on a line that misbehaves: every way a slave or a port can
// fail ends in a verdict and status 255 within the library's time-outs,
// with nothing leaked and nothing written but to the line.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

const char kProgressLine[] =
    "modbus_read_registers(SLAVE 1, ADDRESS 0x01FE): [01][03][01][FE][00][01][E4][06]";

// ------------------------------------------------- misbehaving slaves

struct FaultCase {
    const char *fault;
    // A part of what libmodbus says on stderr; where releases disagree,
    // what each of them says.
    std::vector<std::string> library_error;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsFailedWithinTheLibrarysTimeouts)
{
    VirtualSlave slave({"--set", "1FE=1234", "--fault", GetParam().fault});
    RunOptions options;
    options.timeout_seconds = 4;
    Outcome r = run(kMbpeek, {slave.port(), "1FF"}, options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_TRUE(has_lines_in_order(r.out, {kProgressLine, "Waiting for a confirmation..."}))
        << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "FAILED") << r.out;
    const auto &said = GetParam().library_error;
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&r](const std::string &part) {
        return contains(r.err, part);
    })) << r.err;
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"silent", {"timed out"}}, FaultCase{"exception", {"ERROR Illegal data address"}},
        FaultCase{"bad-crc", {"CRC"}},
        FaultCase{"wrong-slave", {"The responding slave 2 isn't the requested slave 1"}},
        FaultCase{"wrong-function", {"Received function not corresponding to the request"}},
        FaultCase{"wrong-count", {"Message length not corresponding to the computed length"}},
        FaultCase{"truncated", {"timed out"}},
        // libmodbus 3.1.6 looks at the slave first, 3.1.11 at the CRC.
        FaultCase{"garbage", {"isn't the requested slave 1", "CRC"}},
        FaultCase{"late", {"timed out"}}, FaultCase{"hangup", {"Connection reset by peer"}}),
    [](const auto &info) {
        std::string name = info.param.fault;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// The hand-made frames of the faults above are only as good as their CRC:
// a correct reply framed by hand must be byte for byte libmodbus's own.
TEST(HandFraming, MatchesLibmodbusFrameForFrame)
{
    std::vector<std::string> traces;
    for (const char *fault : {"none", "hand-framed"}) {
        VirtualSlave slave({"--set", "1FE=1234", "--fault", fault});
        Outcome r = run(kMbpeek, {slave.port(), "1FF"});
        ASSERT_EQ(r.status, 0) << fault << "\n" << r.out << r.err;
        traces.push_back(r.out.substr(r.out.find("modbus_read_registers")));
    }
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_TRUE(contains(traces[1], "<01><03><02><12><34><B5><33>")) << traces[1];
}

TEST(HandFraming, HangupClosesTheLineAndExits)
{
    VirtualSlave slave({"--fault", "hangup"});
    run(kMbpeek, {slave.port(), "1FF"});
    EXPECT_EQ(slave.wait_for_exit(2), 0);
    EXPECT_NE(access(slave.port().c_str(), F_OK), 0) << "the terminal outlived the slave";
}

// ------------------------------------------------- ports that are no line

struct PortCase {
    const char *name;
    std::string (*make)(const TempDir &); // makes the port, returns its path
    int error;                            // the system's reason for refusing it
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

class PortMisuseTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortMisuseTest, FailsToConnectWithoutHanging)
{
    TempDir dir;
    std::string port = GetParam().make(dir);
    RunOptions options;
    options.timeout_seconds = 4;
    Outcome r = run(kMbpeek, {port, "1FF"}, options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(lines_of(r.out).front(), "MODBUS_ERROR_RECOVERY_LINK = 2") << r.out;
    EXPECT_FALSE(contains(r.out, "modbus_read_registers")) << r.out;
    EXPECT_EQ(lines_of(r.err).back(),
              std::string("ERROR Connection failed: ") + strerror(GetParam().error))
        << r.err;
    EXPECT_EQ(r.status, 255);
}

const char kFileContent[] = "line settings\n\x01\x03\x00\xff binary\n";

INSTANTIATE_TEST_SUITE_P(
    Ports, PortMisuseTest,
    ::testing::Values(PortCase{"RegularFile",
                               [](const TempDir &dir) {
                                   std::ofstream(dir / "file", std::ios::binary)
                                       .write(kFileContent, sizeof kFileContent);
                                   return dir / "file";
                               },
                               ENOTTY},
                      PortCase{"Fifo",
                               [](const TempDir &dir) {
                                   mkfifo((dir / "fifo").c_str(), 0600);
                                   return dir / "fifo";
                               },
                               ENOTTY},
                      PortCase{"Directory", [](const TempDir &dir) { return dir / ""; }, EISDIR},
                      PortCase{"DevNull", [](const TempDir &) { return std::string("/dev/null"); },
                               ENOTTY}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PortMisuse, RegularFileIsLeftAsItWas)
{
    TempDir dir;
    std::ofstream(dir / "file", std::ios::binary).write(kFileContent, sizeof kFileContent);
    struct stat before = {};
    stat((dir / "file").c_str(), &before);

    run(kMbpeek, {dir / "file", "1FF"});

    struct stat after = {};
    stat((dir / "file").c_str(), &after);
    EXPECT_EQ(read_file(dir / "file"), std::string(kFileContent, sizeof kFileContent));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// ------------------------------------------------- memory and descriptors

// Each path of the command under valgrind memcheck: no error, nothing
// definitely or indirectly lost, no descriptor left open that it did not
// inherit.
struct MemcheckCase {
    const char *name;
    const char *fault;             // the slave's behaviour, nullptr for no slave
    std::vector<std::string> args; // "PORT" stands for the slave's terminal
    int status;
};

void PrintTo(const MemcheckCase &c, std::ostream *os) { *os << c.name; }

class MemcheckTest : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(MemcheckTest, LeavesNothingBehind)
{
#ifdef MBPEEK_SANITIZED
    GTEST_SKIP() << "valgrind does not run sanitized binaries; the plain build runs this";
#endif
    const MemcheckCase &c = GetParam();
    TempDir dir;
    std::ofstream(dir / "file") << "not a terminal\n";
    std::unique_ptr<VirtualSlave> slave;
    if (c.fault != nullptr)
        slave = std::make_unique<VirtualSlave>(
            std::vector<std::string>{"--set", "1FE=1234", "--fault", c.fault});
    std::vector<std::string> args;
    for (const auto &arg : c.args)
        args.push_back(arg == "PORT" ? slave->port() : arg == "FILE" ? dir / "file" : arg);

    RunOptions options;
    options.timeout_seconds = 20;
    options.prefix = {"valgrind",
                      "--log-file=" + dir / "memcheck.log",
                      "--leak-check=full",
                      "--errors-for-leak-kinds=definite,indirect",
                      "--error-exitcode=99",
                      "--track-fds=yes"};
    Outcome r = run(kMbpeek, args, options);
    std::string log = read_file(dir / "memcheck.log");

    EXPECT_EQ(r.status, c.status) << log;
    EXPECT_TRUE(contains(log, "ERROR SUMMARY: 0 errors")) << log;
    size_t open_fds = 0;
    size_t inherited = 0;
    for (const auto &line : lines_of(log)) {
        open_fds += contains(line, "Open file descriptor");
        inherited += contains(line, "<inherited from parent>");
    }
    EXPECT_EQ(open_fds, inherited) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MemcheckTest,
    ::testing::Values(MemcheckCase{"Usage", nullptr, {}, 255},
                      MemcheckCase{"RefusedAddress", nullptr, {"/nonexistent/tty", "0"}, 255},
                      MemcheckCase{
                          "RefusedBaud", nullptr, {"/nonexistent/tty", "1FF", "4800"}, 255},
                      MemcheckCase{"EmptyPort", nullptr, {"", "1FF"}, 255},
                      MemcheckCase{"MissingPort", nullptr, {"/nonexistent/tty", "1FF"}, 255},
                      MemcheckCase{"NotATerminal", nullptr, {"FILE", "1FF"}, 255},
                      MemcheckCase{"Success", "none", {"PORT", "1FF"}, 0},
                      MemcheckCase{"Exception", "exception", {"PORT", "1FF"}, 255},
                      MemcheckCase{"Silent", "silent", {"PORT", "1FF"}, 255},
                      MemcheckCase{"Hangup", "hangup", {"PORT", "1FF"}, 255}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------- hostile arguments

// Random argument vectors, the same ones every run: up to four arguments of
// up to 4096 bytes of anything but NUL, the port always under a directory
// that does not exist. Meant for the sanitizer build, where any memory or
// undefined-behaviour fault aborts the run with a report.
TEST(HostileArguments, NeverCrashOrHang)
{
    std::mt19937 random(20261216);
    auto random_text = [&random]() {
        static const size_t lengths[] = {0, 1, 2, 8, 64, 4096};
        std::uniform_int_distribution<size_t> pick_length(0, std::size(lengths) - 1);
        std::uniform_int_distribution<size_t> any_length(0, lengths[pick_length(random)]);
        std::uniform_int_distribution<int> byte(1, 255);
        std::string text(any_length(random), '\0');
        for (char &c : text)
            c = static_cast<char>(byte(random));
        return text;
    };

    for (int round = 0; round < 300; round++) {
        std::uniform_int_distribution<int> count(0, 4);
        std::vector<std::string> args(static_cast<size_t>(count(random)));
        for (auto &arg : args)
            arg = random_text();
        if (!args.empty())
            args[0] = "/nonexistent/mbpeek-fuzz/" + args[0];
        // Often a valid address and baud, so that the runs get past them.
        if (args.size() >= 2 && round % 3 == 0)
            args[1] = "1FF";
        if (args.size() == 3 && round % 2 == 0)
            args[2] = "115200";

        RunOptions options;
        options.timeout_seconds = 5;
        Outcome r = run(kMbpeek, args, options);
        ASSERT_FALSE(r.timed_out) << "round " << round;
        ASSERT_EQ(r.status, 255) << "round " << round << "\n" << r.err;
        ASSERT_FALSE(contains(r.err, "Sanitizer")) << "round " << round << "\n" << r.err;
        ASSERT_FALSE(contains(r.err, "runtime error")) << "round " << round << "\n" << r.err;
    }
}

} // namespace
