// Where the command's output goes when a script misuses its streams: a
// closed stream never becomes the serial line, and output that could not
// be written never passes for a read.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

// ------------------------------------------------- closed streams

// With a standard stream closed, the port would be opened on its
// descriptor and the command's lines or the library's errors would go out
// on the bus. The slave records every byte that reaches the line.
struct ClosedStreamCase {
    const char *name;
    std::vector<int> closed; // standard descriptors closed in the command
    const char *fault;       // how the slave answers
    int status;
};

void PrintTo(const ClosedStreamCase &c, std::ostream *os) { *os << c.name; }

class ClosedStreamTest : public ::testing::TestWithParam<ClosedStreamCase> {};

TEST_P(ClosedStreamTest, OnlyTheRequestReachesTheLine)
{
    const ClosedStreamCase &c = GetParam();
    TempDir dir;
    VirtualSlave slave({"--set", kPreset, "--fault", c.fault, "--record", dir / "line.bin"});
    RunOptions options;
    options.closed = c.closed;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ASSERT_EQ(slave.stop(), 0);
    EXPECT_EQ(read_file(dir / "line.bin"), kRequestBytes);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamTest,
                         ::testing::Values(ClosedStreamCase{"Stdin", {0}, "none", 0},
                                           // The progress line, the trace and the result.
                                           ClosedStreamCase{"Stdout", {1}, "none", 0},
                                           // The library's error line.
                                           ClosedStreamCase{"Stderr", {2}, "exception", 255},
                                           ClosedStreamCase{
                                               "StdoutAndStderr", {1, 2}, "exception", 255},
                                           ClosedStreamCase{"All", {0, 1, 2}, "exception", 255}),
                         ::testing::PrintToStringParamName());

// The library writes nothing to standard input, so what stands in for a
// closed one is seen from outside while the run waits: the null device,
// never the port.
TEST(ClosedStreams, StdinIsTheNullDeviceWhileTheRunWaits)
{
    VirtualSlave slave({"--fault", "silent"});
    RunOptions options;
    options.closed = {0};
    options.when_output = kWaitingLine;
    std::string stdin_target;
    options.action = [&stdin_target](pid_t pid) {
        std::error_code error;
        stdin_target =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", error);
    };
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    EXPECT_EQ(stdin_target, "/dev/null") << r.out;
    EXPECT_EQ(last_line(r.out), "FAILED") << r.out;
}

// ------------------------------------------------- output that was lost

// Output nobody could read is a failed run, whatever the slave answered.
class LostOutputTest : public ::testing::TestWithParam<bool> {};

TEST_P(LostOutputTest, FailsWithWriteError)
{
    VirtualSlave slave({"--set", kPreset});
    std::vector<std::string> args;
    if (GetParam())
        args = {slave.port(), kAddress};
    RunOptions options;
    options.stdout_file = "/dev/full";
    Outcome r = run_mbpeek(args, options);
    EXPECT_EQ(r.err, std::string("mbpeek: write error: ") + strerror(ENOSPC) + "\n");
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(DevFull, LostOutputTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Read" : "Usage"; });

// ------------------------------------------------- order in one stream

// Read together, as in `mbpeek ... 2>&1 | tee log`, the library's error
// lines stay where they happened: between the trace and the verdict, and
// what to check comes last.
TEST(MergedStreams, KeepCallOrderForWholeLines)
{
    VirtualSlave slave({"--size", "0x100"});
    RunOptions options;
    options.merge_streams = true;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 4U) << r.out;
    EXPECT_EQ(lines[0], kRecoveryLine);
    EXPECT_EQ(lines[lines.size() - 3], "ERROR Illegal data address") << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "FAILED");
    EXPECT_EQ(lines.back(), kException2Hint);
}

// And every byte keeps its place, partial lines included: the bytes of a reply cut short come
// before the library's time-out that ends it.
TEST(MergedStreams, KeepCallOrderForPartialLines)
{
    VirtualSlave slave({"--set", kPreset, "--fault", "truncated"});
    RunOptions options;
    options.merge_streams = true;
    Outcome r = run_mbpeek({slave.port(), kAddress}, options);
    size_t received = r.out.find("<01><03><02><12>");
    size_t timed_out = r.out.find("timed out");
    ASSERT_NE(received, std::string::npos) << r.out;
    ASSERT_NE(timed_out, std::string::npos) << r.out;
    EXPECT_LT(received, timed_out) << r.out;
    EXPECT_TRUE(has_lines_in_order(r.out, {"FAILED", no_reply_hint(19200)})) << r.out;
    EXPECT_EQ(r.status, 255);
}

} // namespace
