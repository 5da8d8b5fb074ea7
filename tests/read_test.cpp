// Good reads: the real binary against the virtual slave on a
// pseudo-terminal, every accepted form of the address and baud rate, with
// standard output, standard error and the exit status checked apart.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "vocabulary.h"

namespace {

// One slave for the whole table: the line also has to survive from one run
// of the command to the next. Each register the table reads holds its own
// value, so a read of the wrong register shows.
struct ReadCase {
    const char *name;
    std::vector<std::string> args; // after the port
    const char *baud;              // the rate the line is opened at
    const char *address;           // the register read, as printed
    const char *value;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadTest : public ::testing::TestWithParam<ReadCase> {
  protected:
    static void SetUpTestSuite()
    {
        slave = new VirtualSlave(
            {"--set", kPreset, "--set", "FF=BEEF", "--set", "0=0A0B", "--set", "FFFF=FFEE"});
    }
    static void TearDownTestSuite()
    {
        delete slave;
        slave = nullptr;
    }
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
    ASSERT_EQ(lines.size(), 7U) << r.out;
    EXPECT_EQ(lines[0], kRecoveryLine);
    EXPECT_EQ(lines[1], "Opening " + slave->port() + " at " + c.baud + " bauds (N, 8, 2)");
    // The request names that register on the wire, high byte first.
    const std::string address = c.address;
    const std::string request =
        "[01][03][" + address.substr(0, 2) + "][" + address.substr(2, 2) + "][00][01]";
    EXPECT_EQ(lines[2].rfind(progress_line(address) + request, 0), 0U) << lines[2];
    EXPECT_EQ(lines[5], "OK");
    EXPECT_EQ(lines[6], std::string("ADDRESS 0x") + c.address + ", REG 0x" + c.value);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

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
    ::testing::PrintToStringParamName());

// The request's trace follows the progress line on the same line, whole
// frame and CRC included, and the reply's trace comes before the verdict.
TEST(ReadTrace, ShowsEveryFrameOnTheLineOfTheRequest)
{
    VirtualSlave slave({"--set", kPreset});
    Outcome r = run(kMbpeek, {slave.port(), "0x1FF"});
    EXPECT_TRUE(has_lines_in_order(
        r.out, {kRequestLine, "Waiting for a confirmation...", kReplyTrace, "OK", kResultLine}))
        << r.out;
    EXPECT_EQ(r.status, 0);
}

// The slave keeps its side of the terminal open, so runs follow one
// another on the same line, a failed one included.
TEST(ReadTrace, LineServesOneRunAfterAnother)
{
    VirtualSlave slave({"--size", "0x200", "--set", kPreset});
    EXPECT_EQ(run(kMbpeek, {slave.port(), kAddress}).status, 0);
    EXPECT_EQ(run(kMbpeek, {slave.port(), "201"}).status, 255);
    Outcome again = run(kMbpeek, {slave.port(), kAddress});
    EXPECT_EQ(lines_of(again.out).back(), kResultLine) << again.out;
    EXPECT_EQ(again.status, 0);
}

} // namespace
