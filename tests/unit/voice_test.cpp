// mbpeek's own voice: what tell() writes on standard error, and the
// printable form it shows every supplied text in.

#include <climits>
#include <cstdio>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "hints/voice.h"

namespace {

// What tell() writes to standard error while call runs.
template <typename Call> std::string told(Call call)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
    char path[] = "/tmp/mbpeek-voice-XXXXXX";
    const int file = mkstemp(path);
    // The file lives on until its descriptor is closed, so nothing is left to remove.
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    // Swapping the descriptor itself catches output however it is written to standard error.
    dup2(file, STDERR_FILENO);
    call();
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Twice the 1024 bytes a line may have, so a missing cut would show.
    std::string text(2048, '\0');
    // The duplicate shares its file offset, which the writing has moved to the end; pread reads
    // from 0 regardless.
    const ssize_t length = pread(file, text.data(), text.size(), 0);
    close(file);
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

TEST(Tell, FillsEachConversionOnOneLineOfItsOwn)
{
    EXPECT_EQ(told([] { tell("plain"); }), "mbpeek: plain\n");
    // The width of long varies by platform, so its text is computed.
    EXPECT_EQ(told([] { tell("%s is %d, %ld, %lld", "x", -7, LONG_MIN, LLONG_MAX); }),
              "mbpeek: x is -7, " + std::to_string(LONG_MIN) + ", 9223372036854775807\n");
    EXPECT_EQ(told([] { tell("%u %lu %llu", 0U, 10UL, 18446744073709551615ULL); }),
              "mbpeek: 0 10 18446744073709551615\n");
    // The magnitude of LLONG_MIN does not fit a long long, so simply negating it would overflow.
    EXPECT_EQ(told([] { tell("%lld %d%c%d, 100%%", LLONG_MIN, 8, 'N', 2); }),
              "mbpeek: -9223372036854775808 8N2, 100%\n");
}

TEST(Tell, ShowsWhatIsSuppliedPrintableAndTheFormatAsItIs)
{
    // A supplied newline must not start a second line that looks like mbpeek's own.
    EXPECT_EQ(told([] { tell("[%s] %c", "a\nmbpeek: b\x1b[2J", '\x07'); }),
              "mbpeek: [a?mbpeek: b?[2J] ?\n");
}

TEST(Tell, CutsALineTooLongButEndsIt)
{
    const std::string long_text(3000, 'x');
    const std::string line = told([&long_text] { tell("%s", long_text.c_str()); });
    // The limit includes the 8-byte prefix and the newline, leaving 1015 of the 3000 x's.
    EXPECT_EQ(line.size(), 1024U);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.rfind("mbpeek: xxx", 0), 0U);
}

// What another user may choose reaches a terminal as printable ASCII.
struct ShownCase {
    const char *name;
    std::string text;
    std::string shown;
};

void PrintTo(const ShownCase &c, std::ostream *os) { *os << c.name; }

const ShownCase kShown[] = {
    {"Plain", "minicom", "minicom"},
    {"C0Controls", "\x1b]0;x\x07", "?]0;x?"},
    {"Delete", "a\x7f", "a?"},
    {"C1Csi",
     "a\x9b"
     "2J",
     "a?2J"},
    {"C1InUtf8", "a\xc2\x9b\xc2\x85", "a????"},
    {"Utf8Letter", "caf\xc3\xa9", "caf??"},
    {"Blank", "a b~", "a b~"},
};

class PrintableTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(PrintableTest, ShowsEachOtherByteAsQuestionMark)
{
    char out[64];
    printable(GetParam().text.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Texts, PrintableTest, ::testing::ValuesIn(kShown),
                         ::testing::PrintToStringParamName());

TEST(Printable, CutsToTheRoomGiven)
{
    // Room for three characters and the terminating null.
    char out[4];
    printable("abcdef", out, sizeof out);
    EXPECT_EQ(std::string(out), "abc");
}

} // namespace
