// The virtual slave itself: its options, its stop, and the frames it
// builds by hand, which the fault tests rely on.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

class SlaveOptionsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SlaveOptionsTest, RefusesWithUsage)
{
    Outcome r = run(virtual_slave_program(), GetParam());
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "usage: virtual-slave")) << r.err;
    EXPECT_EQ(r.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    BadOptions, SlaveOptionsTest,
    ::testing::Values(std::vector<std::string>{"--bogus", "1"}, std::vector<std::string>{"--size"},
                      std::vector<std::string>{"--size", "0x10001"},
                      std::vector<std::string>{"--set", "1FE"},
                      std::vector<std::string>{"--set", "1FE=10000"},
                      std::vector<std::string>{"--size", "0x10", "--set", "10=1"},
                      std::vector<std::string>{"--fault", "nonsense"},
                      std::vector<std::string>{"--exception-code", "100"},
                      std::vector<std::string>{"--reply-from", "-1"}));

// Its help goes to stdout when asked for, and every fault mode it lists
// there is one it accepts.
TEST(VirtualSlaveOptions, HelpListsModesItAccepts)
{
    Outcome r = run(virtual_slave_program(), {"--help"});
    EXPECT_EQ(r.out.rfind("usage: virtual-slave", 0), 0U) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The modes are the lines under --fault, each indented by four.
    std::vector<std::string> modes;
    bool in_modes = false;
    for (const auto &line : lines_of(r.out)) {
        if (in_modes && line.rfind("    ", 0) == 0 && line[4] != ' ')
            modes.push_back(line.substr(4, line.find(' ', 4) - 4));
        in_modes = in_modes || line.rfind("  --fault MODE", 0) == 0;
    }
    ASSERT_FALSE(modes.empty()) << r.out;
    for (const auto &mode : modes) {
        VirtualSlave slave({"--fault", mode});
        EXPECT_EQ(slave.stop(), 0) << mode;
    }
}

// --size reads its number as --set does: 200 is 0x200 registers, 0 to 1FF.
TEST(VirtualSlaveOptions, EveryNumberIsHexadecimal)
{
    VirtualSlave slave({"--size", "200", "--set", kPreset});
    Outcome last = run_mbpeek({slave.port(), "200"});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    Outcome beyond = run_mbpeek({slave.port(), "201"});
    EXPECT_TRUE(contains(beyond.err, "Illegal data address")) << beyond.err;
}

// With --fault-count the fault hits the first requests only.
TEST(VirtualSlaveOptions, FaultCountLimitsTheFault)
{
    VirtualSlave slave({"--set", kPreset, "--fault", "exception", "--fault-count", "1"});
    EXPECT_EQ(run_mbpeek({slave.port(), kAddress}).status, 255);
    Outcome next = run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(last_line(next.out), kResultLine) << next.out;
}

TEST(VirtualSlaveLifecycle, StopsCleanlyOnRequest)
{
    VirtualSlave slave;
    EXPECT_EQ(slave.port().rfind("/dev/", 0), 0U) << slave.port();
    EXPECT_EQ(slave.stop(), 0);
}

// A stopped line's name is given to no other line until it is destroyed:
// the lock files and plants its test removes by that name at the end are
// never those of a test that runs beside it.
TEST(VirtualSlaveLifecycle, PortNameStaysItsOwnOnceStopped)
{
    VirtualSlave stopped;
    ASSERT_EQ(stopped.stop(), 0);
    VirtualSlave next;
    EXPECT_NE(next.port(), stopped.port());
}

// The hand-made frames of the fault modes are only as good as their CRC:
// a correct reply framed by hand must be byte for byte libmodbus's own.
TEST(HandFraming, MatchesLibmodbusFrameForFrame)
{
    std::vector<std::string> traces;
    for (const char *fault : {"none", "hand-framed"}) {
        VirtualSlave slave({"--set", kPreset, "--fault", fault});
        Outcome r = run_mbpeek({slave.port(), kAddress});
        ASSERT_EQ(r.status, 0) << fault << "\n" << r.out << r.err;
        traces.push_back(r.out.substr(r.out.find("modbus_read_registers")));
    }
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_TRUE(contains(traces[1], kReplyTrace)) << traces[1];
}

// The numbers the command line chooses are the ones on the line: any
// exception code, named by Modbus or not, and any slave a reply comes from.
struct SpoiledReplyCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<uint8_t> reply; // without its CRC
};

void PrintTo(const SpoiledReplyCase &c, std::ostream *os) { *os << c.name; }

class SpoiledReplyTest : public ::testing::TestWithParam<SpoiledReplyCase> {};

TEST_P(SpoiledReplyTest, CarriesTheChosenNumber)
{
    std::vector<std::string> options = {"--set", kPreset};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    VirtualSlave slave(options);
    Outcome r = run_mbpeek({slave.port(), kAddress});
    EXPECT_TRUE(
        contains(r.out, kWaitingLine + std::string("\n") + frame_trace(GetParam().reply, false)))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Spoils, SpoiledReplyTest,
    ::testing::Values(
        SpoiledReplyCase{"DefaultException", {"--fault", "exception"}, {0x01, 0x83, 0x02}},
        SpoiledReplyCase{"GatewayException",
                         {"--fault", "exception", "--exception-code", "0B"},
                         {0x01, 0x83, 0x0B}},
        SpoiledReplyCase{"UnnamedException",
                         {"--fault", "exception", "--exception-code", "FF"},
                         {0x01, 0x83, 0xFF}},
        SpoiledReplyCase{
            "DefaultWrongSlave", {"--fault", "wrong-slave"}, {0x02, 0x03, 0x02, 0x12, 0x34}},
        SpoiledReplyCase{"ChosenWrongSlave",
                         {"--fault", "wrong-slave", "--reply-from", "F7"},
                         {0xF7, 0x03, 0x02, 0x12, 0x34}}),
    ::testing::PrintToStringParamName());

// Whoever still has the port open sees the line hang up once the slave
// has gone with it.
TEST(HandFraming, HangupClosesTheLineAndExits)
{
    VirtualSlave slave({"--fault", "hangup"});
    Descriptor port(open_port(slave.port()));
    ASSERT_GE(port.get(), 0) << strerror(errno);
    run_mbpeek({slave.port(), kAddress});
    EXPECT_EQ(slave.wait_for_exit(2), 0);
    struct pollfd line = {port.get(), POLLIN, 0};
    ASSERT_EQ(poll(&line, 1, 1000), 1);
    EXPECT_TRUE(line.revents & POLLHUP) << "the terminal outlived the slave";
}

// With --drop-noise, the bytes before a request that cannot start one, as
// qemu's model of a Raspberry Pi's mini UART sends on a change of speed,
// are kept from libmodbus, and the request after them is answered.
TEST(VirtualSlaveNoise, RequestAfterNoiseIsAnswered)
{
    VirtualSlave slave({"--set", kPreset, "--drop-noise"});
    Descriptor line(open_port(slave.port()));
    ASSERT_GE(line.get(), 0) << strerror(errno);
    struct termios raw = {};
    ASSERT_EQ(tcgetattr(line.get(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(line.get(), TCSANOW, &raw), 0);

    const std::string noise("\x58\xB2", 2);
    ASSERT_EQ(write(line.get(), noise.data(), noise.size()), 2);
    ASSERT_EQ(write(line.get(), kRequestBytes.data(), kRequestBytes.size()),
              static_cast<ssize_t>(kRequestBytes.size()));
    std::string reply;
    const std::string expected("\x01\x03\x02\x12\x34\xB5\x33", 7);
    struct pollfd wait = {line.get(), POLLIN, 0};
    while (reply.size() < expected.size() && poll(&wait, 1, 2000) == 1) {
        char buffer[16];
        ssize_t got = read(line.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(reply, expected);
}

} // namespace
