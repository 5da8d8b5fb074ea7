// The command end to end: the real binary against the virtual slave on a
// pseudo-terminal, with standard output, standard error and the exit
// status checked apart.

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <modbus-version.h>
#include <pty.h>
#include <regex.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Runs the command as a child process for each case and compares the text and exit status in its
// Outcome with literal strings, so a change of wording in the command needs the same change here.
// The cases go from arguments refused before the port is opened, through successful reads, to
// failures of the port, the slave or the line, and end with the virtual slave's own options and
// stop. Tests that need a slave pass its port() as the first argument. The table of reads shares
// one slave held by its fixture, while the other tests start their own.
const char kNoSuchPort[] = "/nonexistent/ttyMB0";
// The limits count registers from one, as the command line does: 0x1 to 0x10000 go out as 0x0000
// to 0xFFFF.
const char kRefusedAddress[] = "Supported addresses: 0x1 to 0x10000";
const char kRefusedBaud[] = "Supported bauds: 9600, 19200, 38400, 57600, 115200";

// Takes the address as printed, four hex digits counted from zero: the argument 1FF gives "01FE".
// There is no newline at the end because the request's trace continues the line.
std::string progress_line(const std::string &address)
{
    return "modbus_read_registers(SLAVE 1, ADDRESS 0x" + address + "): ";
}

// ---------------------------------------------------------------- usage

class UsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageTest, PrintsBannerAndUsageAndFails)
{
    Outcome r = run(kMbpeek, GetParam());
    regex_t expected;
    // A pattern is needed because the build's date and time vary; a one-digit day is padded with a
    // blank, hence [ 1-3]. Without REG_NEWLINE, ^ and $ match just the ends of the whole output,
    // so extra text on either side fails. The assertion stops the test before regexec could use a
    // pattern that did not compile.
    ASSERT_EQ(
        regcomp(&expected,
                "^MBPEEK compiled with libmodbus version " LIBMODBUS_VERSION_STRING
                " on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} at [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n\n"
                "Usage: mbpeek port address \\[baud\\]\n"
                "Default baud is 19200\n\n"
                "Example:\n"
                "\\./mbpeek com1 0x1FF\n$",
                REG_EXTENDED | REG_NOSUB),
        0);
    EXPECT_EQ(regexec(&expected, r.out.c_str(), 0, nullptr, 0), 0) << r.out;
    regfree(&expected);
    EXPECT_EQ(r.err, "");
    // A parent sees the low eight bits of an exit status, so 255 is also how a return of -1
    // arrives.
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(TooFewArguments, UsageTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{kNoSuchPort}));

// ---------------------------------------------- arguments refused up front

// The port does not exist: had the command touched it, the recovery-mode
// line and a connection message would show.
struct RefusedCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase; without it a failure would dump the struct's bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedArgumentsTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArgumentsTest, ExplainsAndFailsWithoutTouchingThePort)
{
    std::vector<std::string> args = {kNoSuchPort};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome r = run(kMbpeek, args);
    // Comparing the whole output, not searching it, is what exposes a line printed by touching the
    // port.
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
}

// The address comes back as it was typed: "zz" stays "zz".
std::string refused_address(const std::string &given)
{
    return "Invalid address: " + given + "\n" + kRefusedAddress + "\n";
}

// Unlike the address, the baud comes back as the number read from it. "abc" and "" give 0, and so
// does "0x4B00", which is 19200 in hex, because decimal reading stops at the x.
std::string refused_baud(const std::string &read_as)
{
    return "Invalid baud: " + read_as + "\n" + kRefusedBaud + "\n";
}

// Addresses are hex: 10001 is one past the limit, 80000000 is 2^31, one more than a signed 32-bit
// integer holds, and eighteen F digits need 72 bits, more than a 64-bit long.
// AddressCheckedBeforeBaud gives two bad values and expects one message, which fixes the order of
// the checks.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedArgumentsTest,
    ::testing::Values(
        RefusedCase{"AddressZero", {"0"}, refused_address("0")},
        RefusedCase{"AddressWithoutDigits", {"zz"}, refused_address("zz")},
        RefusedCase{"AddressEmpty", {""}, refused_address("")},
        RefusedCase{"AddressPastLastRegister", {"10001"}, refused_address("10001")},
        RefusedCase{"AddressNegative", {"-1"}, refused_address("-1")},
        RefusedCase{"AddressPast32Bits", {"80000000"}, refused_address("80000000")},
        RefusedCase{
            "AddressPastLong", {"FFFFFFFFFFFFFFFFFF"}, refused_address("FFFFFFFFFFFFFFFFFF")},
        RefusedCase{"AddressCheckedBeforeBaud", {"0", "4800"}, refused_address("0")},
        RefusedCase{"Baud4800", {"1FF", "4800"}, refused_baud("4800")},
        RefusedCase{"BaudWithoutDigitsReadsAsZero", {"1FF", "abc"}, refused_baud("0")},
        RefusedCase{"BaudEmpty", {"1FF", ""}, refused_baud("0")},
        RefusedCase{"BaudNegative", {"1FF", "-19200"}, refused_baud("-19200")},
        RefusedCase{"BaudInHex", {"1FF", "0x4B00"}, refused_baud("0")}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------ successful reads

// One slave for the whole table: the line also has to survive from one run
// of the command to the next. Each register the table reads holds its own
// value, so a read of the wrong register shows.
struct ReadCase {
    const char *name;
    std::vector<std::string> args; // after the port
    const char *baud;              // the rate the line is opened at
    const char *address;           // the register read, as printed
    // Four upper-case hex digits, matching what the suite's slave was given for that register.
    const char *value;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadTest : public ::testing::TestWithParam<ReadCase> {
  protected:
    static void SetUpTestSuite()
    {
        // The --set keys are addresses on the wire, one below the command's argument: 1FE answers
        // a read of 1FF. 0A0B also shows that a leading zero is printed.
        slave = new VirtualSlave(
            {"--set", "1FE=1234", "--set", "FF=BEEF", "--set", "0=0A0B", "--set", "FFFF=FFEE"});
    }
    static void TearDownTestSuite()
    {
        delete slave;
        // Cleared so that no dangling pointer remains if the suite is set up again, as under
        // --gtest_repeat.
        slave = nullptr;
    }
    // Static because GoogleTest builds a new fixture object for each case, and the slave has to
    // outlive them.
    static VirtualSlave *slave;
};

VirtualSlave *ReadTest::slave = nullptr;

TEST_P(ReadTest, PrintsTheRegisterAndSucceeds)
{
    const ReadCase &c = GetParam();
    std::vector<std::string> args = {slave->port()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(kMbpeek, args);

    std::vector<std::string> lines = lines_of(r.out);
    // The seven lines are recovery mode, opening, request, waiting, reply, verdict and result.
    // This must be an assertion, as the checks below index up to lines[6].
    ASSERT_EQ(lines.size(), 7U) << r.out;
    EXPECT_EQ(lines[0], "MODBUS_ERROR_RECOVERY_LINK = 2");
    // This line is where the chosen rate shows; a pseudo-terminal passes bytes whatever its baud,
    // so the read itself would not reveal a wrong one.
    EXPECT_EQ(lines[1], "Opening " + slave->port() + " at " + c.baud + " bauds (N, 8, 2)");
    // The request names that register on the wire, high byte first.
    const std::string address = c.address;
    // For "01FE" this gives [01][03][01][FE][00][01]: slave 1, function 3, the address, then a
    // count of one. The CRC that follows differs by address and is left out.
    const std::string request =
        "[01][03][" + address.substr(0, 2) + "][" + address.substr(2, 2) + "][00][01]";
    // rfind with position 0 returns 0 just when the line starts with the text, so the CRC may
    // follow.
    EXPECT_EQ(lines[2].rfind(progress_line(address) + request, 0), 0U) << lines[2];
    EXPECT_EQ(lines[5], "OK");
    EXPECT_EQ(lines[6], std::string("ADDRESS 0x") + c.address + ", REG 0x" + c.value);
    // lines_of also counts a last line without its newline, so the newline needs a check of its
    // own.
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// HundredIsHex expects 0x100 - 1 = 00FF, where a decimal reading would give 0063. The last two
// rows show that a baud counts just when it is the final of three arguments: with more, even 4800
// or abc is ignored and not refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    ::testing::Values(
        ReadCase{"Hex", {"1FF"}, "19200", "01FE", "1234"},
        ReadCase{"HexWithPrefix", {"0x1FF"}, "19200", "01FE", "1234"},
        ReadCase{"HexWithUpperPrefix", {"0X1ff"}, "19200", "01FE", "1234"},
        ReadCase{"HexAfterBlanksAndSign", {" \t+1FF"}, "19200", "01FE", "1234"},
        ReadCase{"HexStopsAtNonDigit", {"1FFxyz"}, "19200", "01FE", "1234"},
        ReadCase{"HundredIsHex", {"100"}, "19200", "00FF", "BEEF"},
        ReadCase{"FirstRegister", {"1"}, "19200", "0000", "0A0B"},
        ReadCase{"LastRegister", {"10000"}, "19200", "FFFF", "FFEE"},
        ReadCase{"Baud9600", {"1FF", "9600"}, "9600", "01FE", "1234"},
        ReadCase{"Baud19200", {"1FF", "19200"}, "19200", "01FE", "1234"},
        ReadCase{"Baud38400", {"1FF", "38400"}, "38400", "01FE", "1234"},
        ReadCase{"Baud57600", {"1FF", "57600"}, "57600", "01FE", "1234"},
        ReadCase{"Baud115200", {"1FF", "115200"}, "115200", "01FE", "1234"},
        ReadCase{"BaudStopsAtNonDigit", {"1FF", "19200xyz"}, "19200", "01FE", "1234"},
        ReadCase{"BaudWithFraction", {"1FF", "38400.5"}, "38400", "01FE", "1234"},
        ReadCase{"FourArgumentsKeepDefaultBaud", {"1FF", "4800", "extra"}, "19200", "01FE", "1234"},
        ReadCase{
            "FiveArgumentsKeepDefaultBaud", {"1FF", "abc", "x", "y"}, "19200", "01FE", "1234"}),
    [](const auto &info) { return std::string(info.param.name); });

// The request's trace follows the progress line on the same line, whole
// frame and CRC included, and the reply's trace comes before the verdict.
TEST(ReadTrace, ShowsEveryFrameOnTheLineOfTheRequest)
{
    VirtualSlave slave({"--set", "1FE=1234"});
    Outcome r = run(kMbpeek, {slave.port(), "0x1FF"});
    // Whole lines are compared, so a stray byte after either CRC fails. The reply holds slave,
    // function, a byte count of 2, the value 1234 high byte first, and the CRC.
    EXPECT_TRUE(
        has_lines_in_order(r.out, {progress_line("01FE") + "[01][03][01][FE][00][01][E4][06]",
                                   "Waiting for a confirmation...", "<01><03><02><12><34><B5><33>",
                                   "OK", "ADDRESS 0x01FE, REG 0x1234"}))
        << r.out;
    EXPECT_EQ(r.status, 0);
}

// The slave keeps its side of the terminal open, so runs follow one
// another on the same line, a failed one included.
TEST(ReadTrace, LineServesOneRunAfterAnother)
{
    VirtualSlave slave({"--size", "0x200", "--set", "1FE=1234"});
    EXPECT_EQ(run(kMbpeek, {slave.port(), "1FF"}).status, 0);
    // Size 0x200 ends at register 1FF; argument 201 asks for 200, the first one outside.
    EXPECT_EQ(run(kMbpeek, {slave.port(), "201"}).status, 255);
    Outcome again = run(kMbpeek, {slave.port(), "1FF"});
    EXPECT_EQ(lines_of(again.out).back(), "ADDRESS 0x01FE, REG 0x1234") << again.out;
    EXPECT_EQ(again.status, 0);
}

// --------------------------------------------------------- failing runs

TEST(Failure, EmptyPortGetsNoContext)
{
    Outcome r = run(kMbpeek, {"", "1FF"});
    EXPECT_EQ(r.out, "");
    // Just the last line is compared, which leaves room for messages the library prints before it.
    EXPECT_EQ(lines_of(r.err).back(), "Unable to allocate libmodbus context") << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.status, 255);
}

TEST(Failure, MissingPortFailsToConnectWithTheSystemsText)
{
    Outcome r = run(kMbpeek, {kNoSuchPort, "1FF"});
    EXPECT_TRUE(has_lines_in_order(r.out, {"MODBUS_ERROR_RECOVERY_LINK = 2"})) << r.out;
    // The progress line must not appear, as the connection fails before any read is announced.
    EXPECT_FALSE(contains(r.out, "modbus_read_registers")) << r.out;
    // Built with strerror so that the expectation follows the C library's wording.
    const std::string message = std::string("ERROR Connection failed: ") + strerror(ENOENT);
    EXPECT_TRUE(has_lines_in_order(r.err, {message})) << r.err;
    EXPECT_EQ(lines_of(r.err).back(), message);
    EXPECT_EQ(r.status, 255);
}

TEST(Failure, ReadPastTheSlavesRegistersGetsItsException)
{
    // Size 0x100 ends at register FF, so the 1FE asked for below lies outside.
    VirtualSlave slave({"--size", "0x100"});
    Outcome r = run(kMbpeek, {slave.port(), "1FF"});
    EXPECT_TRUE(has_lines_in_order(r.out, {"Waiting for a confirmation...", "FAILED"})) << r.out;
    // Equal positions mean that the first "modbus" in the output opens the progress line, with the
    // request's trace directly behind it.
    EXPECT_EQ(r.out.find(progress_line("01FE") + "[01][03][01][FE][00][01]"), r.out.find("modbus"))
        << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "FAILED");
    EXPECT_TRUE(contains(r.err, "Illegal data address")) << r.err;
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
    RunOptions options;
    // Longer than the 2.0 seconds allowed below, so a slow run still ends by itself and is
    // reported with its time, while a hang is killed.
    options.timeout_seconds = 3;
    Outcome r = run(kMbpeek, {path, "1FF"}, options);
    // Closed after the run, since closing the master earlier would hang up the line instead of
    // leaving it silent.
    close(master);
    close(terminal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_EQ(lines_of(r.out).back(), "FAILED") << r.out;
    EXPECT_EQ(r.status, 255);
}

// Read together, as in `mbpeek ... 2>&1 | tee log`, the library's error
// lines stay where they happened: between the trace and the verdict.
TEST(Failure, MergedStreamsKeepCallOrder)
{
    VirtualSlave slave({"--size", "0x100"});
    RunOptions options;
    options.merge_streams = true;
    Outcome r = run(kMbpeek, {slave.port(), "1FF"}, options);
    std::vector<std::string> lines = lines_of(r.out);
    // Guards the index size() - 2 below.
    ASSERT_GE(lines.size(), 3U) << r.out;
    EXPECT_EQ(lines[0], "MODBUS_ERROR_RECOVERY_LINK = 2");
    // The library's error goes to stderr; if the command's stdout were held in a buffer, this line
    // would come out ahead of text printed before it.
    EXPECT_EQ(lines[lines.size() - 2], "ERROR Illegal data address") << r.out;
    EXPECT_EQ(lines.back(), "FAILED");
}

// ------------------------------------------------- the virtual slave

class SlaveOptionsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SlaveOptionsTest, RefusesWithUsage)
{
    // Starts the program directly, not through VirtualSlave, so that its refusal and exit status
    // can be read.
    Outcome r = run(kVirtualSlave, GetParam());
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "usage: virtual-slave")) << r.err;
    EXPECT_EQ(r.status, 2);
}

// In order: an unknown option, a missing value, a size one past 0x10000, a register without a
// value, a value wider than 16 bits, and register 0x10 in a slave whose 16 registers end at F.
INSTANTIATE_TEST_SUITE_P(
    BadOptions, SlaveOptionsTest,
    ::testing::Values(std::vector<std::string>{"--bogus", "1"}, std::vector<std::string>{"--size"},
                      std::vector<std::string>{"--size", "0x10001"},
                      std::vector<std::string>{"--set", "1FE"},
                      std::vector<std::string>{"--set", "1FE=10000"},
                      std::vector<std::string>{"--size", "0x10", "--set", "10=1"}));

TEST(VirtualSlaveLifecycle, StopsCleanlyOnRequest)
{
    VirtualSlave slave;
    EXPECT_EQ(slave.port().rfind("/dev/", 0), 0U) << slave.port();
    // Called here because a destructor could not hand its result to the test.
    EXPECT_EQ(slave.stop(), 0);
}

} // namespace
