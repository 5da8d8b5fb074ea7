// Good reads: the real binary against the virtual slave on a
// pseudo-terminal, every accepted form of the address and baud rate, with
// standard output, standard error and the exit status checked apart.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// One slave for the whole table: the line also has to survive from one run
// of the command to the next. Each register the table reads holds its own
// value, so a read of the wrong register shows.
struct ReadCase {
    const char *name;
    std::vector<std::string> args; // after the port
    const char *baud;              // the rate the line is opened at
    uint16_t address;              // the register read
    uint16_t value;                // what it holds
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

std::string hex4(unsigned number)
{
    char text[8];
    snprintf(text, sizeof text, "%04X", number);
    return text;
}

uint8_t high(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
uint8_t low(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }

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
    Outcome r = run_mbpeek(args);

    // Every line, every frame in full: the request names the register
    // high byte first, and the reply carries its value.
    const std::string address = hex4(c.address);
    const std::vector<std::string> expected = {
        kRecoveryLine,
        "Opening " + slave->port() + " at " + c.baud + " bauds (N, 8, 2)",
        progress_line(address) + frame_trace({1, 3, high(c.address), low(c.address), 0, 1}, true),
        kWaitingLine,
        frame_trace({1, 3, 2, high(c.value), low(c.value)}, false),
        "OK",
        "ADDRESS 0x" + address + ", REG 0x" + hex4(c.value)};
    EXPECT_EQ(lines_of(r.out), expected);
    EXPECT_TRUE(ends_with(r.out, "\n")) << r.out;
    // A pseudo-terminal keeps 8N2 at every baud rate, so nothing is said
    // of the line. (A driver that drops a setting, as a Raspberry Pi's
    // mini UART drops the second stop bit, is proven in the kernel-driver
    // part.)
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    ::testing::Values(
        ReadCase{"Hex", {"1FF"}, "19200", 0x01FE, 0x1234},
        ReadCase{"HexWithPrefix", {"0x1FF"}, "19200", 0x01FE, 0x1234},
        ReadCase{"HexWithUpperPrefix", {"0X1ff"}, "19200", 0x01FE, 0x1234},
        ReadCase{"HexAfterBlanksAndSign", {" \t+1FF"}, "19200", 0x01FE, 0x1234},
        ReadCase{"HexStopsAtNonDigit", {"1FFxyz"}, "19200", 0x01FE, 0x1234},
        ReadCase{"HundredIsHex", {"100"}, "19200", 0x00FF, 0xBEEF},
        ReadCase{"FirstRegister", {"1"}, "19200", 0x0000, 0x0A0B},
        ReadCase{"LastRegister", {"10000"}, "19200", 0xFFFF, 0xFFEE},
        ReadCase{"Baud9600", {"1FF", "9600"}, "9600", 0x01FE, 0x1234},
        ReadCase{"Baud19200", {"1FF", "19200"}, "19200", 0x01FE, 0x1234},
        ReadCase{"Baud38400", {"1FF", "38400"}, "38400", 0x01FE, 0x1234},
        ReadCase{"Baud57600", {"1FF", "57600"}, "57600", 0x01FE, 0x1234},
        ReadCase{"Baud115200", {"1FF", "115200"}, "115200", 0x01FE, 0x1234},
        ReadCase{"BaudStopsAtNonDigit", {"1FF", "19200xyz"}, "19200", 0x01FE, 0x1234},
        ReadCase{"BaudWithFraction", {"1FF", "38400.5"}, "38400", 0x01FE, 0x1234},
        ReadCase{"FourArgumentsKeepDefaultBaud", {"1FF", "4800", "extra"}, "19200", 0x01FE, 0x1234},
        ReadCase{
            "FiveArgumentsKeepDefaultBaud", {"1FF", "abc", "x", "y"}, "19200", 0x01FE, 0x1234}),
    ::testing::PrintToStringParamName());

// The slave keeps its side of the terminal open, so runs follow one
// another on the same line, a failed one included.
TEST(ReadTrace, LineServesOneRunAfterAnother)
{
    VirtualSlave slave({"--size", "0x200", "--set", kPreset});
    EXPECT_EQ(run_mbpeek({slave.port(), kAddress}).status, 0);
    EXPECT_EQ(run_mbpeek({slave.port(), "201"}).status, 255);
    Outcome again = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(last_line(again.out), kResultLine) << again.out;
    EXPECT_EQ(again.status, 0);
}

} // namespace
