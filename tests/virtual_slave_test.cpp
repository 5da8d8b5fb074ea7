// The virtual slave itself: its options, its stop, and the frames it
// builds by hand, which the fault tests rely on.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "vocabulary.h"

namespace {

class SlaveOptionsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SlaveOptionsTest, RefusesWithUsage)
{
    Outcome r = run(kVirtualSlave, GetParam());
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
                      std::vector<std::string>{"--fault", "nonsense"}));

// Every mode it accepts is in its help, which goes to stdout when asked for.
TEST(VirtualSlaveOptions, HelpPrintsUsageAndSucceeds)
{
    Outcome r = run(kVirtualSlave, {"--help"});
    EXPECT_EQ(r.out.rfind("usage: virtual-slave", 0), 0U) << r.out;
    for (const char *mode : {"none", "hand-framed", "silent", "hangup"})
        EXPECT_TRUE(contains(r.out, std::string("    ") + mode + " ")) << mode;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(VirtualSlaveLifecycle, StopsCleanlyOnRequest)
{
    VirtualSlave slave;
    EXPECT_EQ(slave.port().rfind("/dev/", 0), 0U) << slave.port();
    EXPECT_EQ(slave.stop(), 0);
}

// The hand-made frames of the fault modes are only as good as their CRC:
// a correct reply framed by hand must be byte for byte libmodbus's own.
TEST(HandFraming, MatchesLibmodbusFrameForFrame)
{
    std::vector<std::string> traces;
    for (const char *fault : {"none", "hand-framed"}) {
        VirtualSlave slave({"--set", kPreset, "--fault", fault});
        Outcome r = run(kMbpeek, {slave.port(), kAddress});
        ASSERT_EQ(r.status, 0) << fault << "\n" << r.out << r.err;
        traces.push_back(r.out.substr(r.out.find("modbus_read_registers")));
    }
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_TRUE(contains(traces[1], kReplyTrace)) << traces[1];
}

TEST(HandFraming, HangupClosesTheLineAndExits)
{
    VirtualSlave slave({"--fault", "hangup"});
    run(kMbpeek, {slave.port(), kAddress});
    EXPECT_EQ(slave.wait_for_exit(2), 0);
    EXPECT_NE(access(slave.port().c_str(), F_OK), 0) << "the terminal outlived the slave";
}

} // namespace
