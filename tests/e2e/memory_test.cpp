// Memory and hostile input: each path of the command under valgrind, and
// random argument vectors in the sanitizer build.

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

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
    const MemcheckCase &c = GetParam();
    TempDir dir;
    std::ofstream(dir / "file") << "not a terminal\n";
    std::unique_ptr<VirtualSlave> slave;
    if (c.fault != nullptr)
        slave = std::make_unique<VirtualSlave>(
            std::vector<std::string>{"--set", kPreset, "--fault", c.fault});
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
    Outcome r = run_mbpeek(args, options);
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

const MemcheckCase kMemcheckCases[] = {
    {"Usage", nullptr, {}, 255},
    {"RefusedAddress", nullptr, {kNoSuchPort, "0"}, 255},
    {"RefusedBaud", nullptr, {kNoSuchPort, kAddress, "4800"}, 255},
    {"EmptyPort", nullptr, {"", kAddress}, 255},
    {"MissingPort", nullptr, {kNoSuchPort, kAddress}, 255},
    {"NotATerminal", nullptr, {"FILE", kAddress}, 255},
    {"Success", "none", {"PORT", kAddress}, 0},
    {"Exception", "exception", {"PORT", kAddress}, 255},
    {"Silent", "silent", {"PORT", kAddress}, 255},
    {"Hangup", "hangup", {"PORT", kAddress}, 255},
};

// valgrind runs no sanitized program, nor one built for another machine:
// these rows are the plain build's.
std::vector<MemcheckCase> memcheck_cases()
{
    if (command_under_test().sanitized || runs_emulated())
        return {};
    return {std::begin(kMemcheckCases), std::end(kMemcheckCases)};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MemcheckTest);
INSTANTIATE_TEST_SUITE_P(Paths, MemcheckTest, ::testing::ValuesIn(memcheck_cases()),
                         ::testing::PrintToStringParamName());

// Random argument vectors, the same sequence every run: up to four
// arguments of up to 4096 bytes of anything but NUL, the port always under
// a directory that does not exist. Meant for the sanitizer build, where any
// memory or undefined-behaviour fault aborts the run with a report. As
// many rounds as a time budget allows, so that a slow machine runs fewer
// rather than running out of time; at least kLeastRounds all the same.
TEST(HostileArguments, NeverCrashOrHang)
{
    constexpr double kBudgetSeconds = 15;
    constexpr int kLeastRounds = 20;
    constexpr int kMostRounds = 300;
    const auto start = std::chrono::steady_clock::now();
    auto within_budget = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               kBudgetSeconds;
    };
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

    int round = 0;
    for (; round < kMostRounds && (round < kLeastRounds || within_budget()); round++) {
        std::uniform_int_distribution<int> count(0, 4);
        std::vector<std::string> args(static_cast<size_t>(count(random)));
        for (auto &arg : args)
            arg = random_text();
        if (!args.empty())
            args[0] = "/nonexistent/mbpeek-fuzz/" + args[0];
        // Often a valid address and baud, so that the runs get past them.
        if (args.size() >= 2 && round % 3 == 0)
            args[1] = kAddress;
        if (args.size() == 3 && round % 2 == 0)
            args[2] = "115200";

        RunOptions options;
        options.timeout_seconds = 5;
        Outcome r = run_mbpeek(args, options);
        ASSERT_FALSE(r.timed_out) << "round " << round;
        ASSERT_EQ(r.status, 255) << "round " << round << "\n" << r.err;
        ASSERT_FALSE(contains(r.err, "Sanitizer")) << "round " << round << "\n" << r.err;
        ASSERT_FALSE(contains(r.err, "runtime error")) << "round " << round << "\n" << r.err;
    }
    RecordProperty("rounds", round);
}

} // namespace
