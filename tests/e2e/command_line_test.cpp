// The command line: too few arguments give the banner and usage, and an
// address or baud rate out of range is refused before any port is touched.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <regex.h>

#include "process.h"
#include "vocabulary.h"

namespace {

// Each parameter is the whole argument list: nothing at all, or a port with no address after it.
class UsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageTest, PrintsBannerAndUsageAndFails)
{
    Outcome r = run_mbpeek(GetParam());
    std::string version;
    // The version goes into a regular expression, where a bare dot matches any character: 3.1 has
    // to become 3\.1 to match only itself.
    for (char c : command_under_test().libmodbus_version)
        version += c == '.' ? std::string("\\.") : std::string(1, c);
    // The build date and time differ from build to build, so only their shape is checked; [ 1-3]
    // lets in a day padded with a space.
    const std::string pattern =
        "^MBPEEK compiled with libmodbus version " + version +
        " on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} at [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n\n"
        "Usage: mbpeek port address \\[baud\\]\n"
        "Default baud is 19200\n\n"
        "Example:\n"
        "\\./mbpeek com1 0x1FF\n$";
    regex_t expected;
    // Without REG_NEWLINE, ^ and $ match only at the ends of the whole output, so extra text
    // before or after the usage fails the test.
    ASSERT_EQ(regcomp(&expected, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
    EXPECT_EQ(regexec(&expected, r.out.c_str(), 0, nullptr, 0), 0) << r.out;
    regfree(&expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(TooFewArguments, UsageTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{kNoSuchPort}));

// The port does not exist: had the command touched it, the recovery-mode
// line and a connection message would show.
struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

// PrintToStringParamName builds the test's name from this, so each row's name must be unique and
// hold only letters, digits or underscores.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedArgumentsTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArgumentsTest, ExplainsAndFailsWithoutTouchingThePort)
{
    std::vector<std::string> args = {kNoSuchPort};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome r = run_mbpeek(args);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
}

// The address is expected back as it was typed, even where it is no number: zz comes back as zz.
std::string refused_address(const std::string &given)
{
    return "Invalid address: " + given + "\n" + kSupportedAddresses + "\n";
}

// Takes the number read, not the text typed: abc gives 0, and so does 0x4B00 (19200 in hex), as
// decimal reading stops at the x.
std::string refused_baud(const std::string &read_as)
{
    return "Invalid baud: " + read_as + "\n" + kSupportedBauds + "\n";
}

// Taken as hex, 10001 is 65537, one past 0x10000; 80000000 is 2^31, one more than a signed 32-bit
// integer holds; eighteen Fs need 72 bits. Where address and baud are both wrong, only the address
// is reported.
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
        RefusedCase{"Baud4800", {kAddress, "4800"}, refused_baud("4800")},
        RefusedCase{"BaudWithoutDigitsReadsAsZero", {kAddress, "abc"}, refused_baud("0")},
        RefusedCase{"BaudEmpty", {kAddress, ""}, refused_baud("0")},
        RefusedCase{"BaudNegative", {kAddress, "-19200"}, refused_baud("-19200")},
        RefusedCase{"BaudInHex", {kAddress, "0x4B00"}, refused_baud("0")}),
    ::testing::PrintToStringParamName());

} // namespace
