// What the lock-file reader makes of a lock file's content, in process:
// each form programs write, and what another user may write instead. The
// highest pid is given, not read from this machine, so each row means the
// same everywhere.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "claim/uucp_lock.h"

namespace {

constexpr long long kHighest = 4194304; // Linux's largest pid_max

std::string binary_int(int32_t pid)
{
    return std::string(reinterpret_cast<const char *>(&pid), sizeof pid);
}

std::string binary_long(int64_t pid)
{
    return std::string(reinterpret_cast<const char *>(&pid), sizeof pid);
}

struct ContentCase {
    const char *name;
    std::string content;
    bool has_pid;
    long long pid; // when it has one
};

void PrintTo(const ContentCase &c, std::ostream *os) { *os << c.name; }

const ContentCase kContents[] = {
    {"Hdb", "       977\n", true, 977},
    {"ShortText", " 977\n", true, 977},
    {"NoNewline", "977", true, 977},
    {"BinaryInt", binary_int(977), true, 977},
    {"BinaryLong", binary_long(977), true, 977},
    // Numbers no process has are still read: whether one runs is judged
    // apart, and a lock naming none is stale.
    {"Zero", "         0\n", true, 0},
    {"Negative", "        -5\n", true, -5},
    {"TextAboveTheHighest", std::to_string(kHighest + 1) + "\n", true, kHighest + 1},
    // 2^32 + 1: taken as a 32-bit pid it would be 1, init.
    {"TextBeyondAPid", "4294967297\n", true, 4294967297LL},
    // Eight bytes of digits are text, not a binary long.
    {"EightBytesOfText", "12345678", true, 12345678},
    {"Empty", "", false, 0},
    {"TextWithOtherBytes", "pid 977\n", false, 0},
    {"Garbage", "\x1b[2J\x07", false, 0},
    {"TwoBytes", std::string("\x01\x02", 2), false, 0},
    {"EightBytesOfLetters", "abcdefgh", false, 0},
    {"BinaryZero", binary_int(0), false, 0},
    {"BinaryNegative", binary_int(-977), false, 0},
    {"BinaryAboveTheHighest", binary_long(kHighest + 1), false, 0},
    {"DigitsThenText", "977x\n", false, 0},
    {"TwoNewlines", "977\n\n", false, 0},
};

class LockFileContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(LockFileContentTest, GivesThePidWrittenOrNone)
{
    const ContentCase &c = GetParam();
    long long pid = -12345;
    EXPECT_EQ(pid_written(c.content.data(), c.content.size(), kHighest, &pid), c.has_pid);
    if (c.has_pid) {
        EXPECT_EQ(pid, c.pid);
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, LockFileContentTest, ::testing::ValuesIn(kContents),
                         ::testing::PrintToStringParamName());

} // namespace
