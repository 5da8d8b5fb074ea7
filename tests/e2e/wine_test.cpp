// mbpeek.exe, the Windows build, run by wine against the virtual slave:
// the same lines as on Linux, ending in CR LF, with the port given by its
// Windows name. wine maps COM ports to the slave's pseudo-terminal through
// its registry, by way of symbolic links that each case points anew.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "field_guide.h"
#include "process.h"
#include "virtual_line.h"
#include "vocabulary.h"

namespace {

const std::string kExe = MBPEEK_EXE_PATH;
const std::string kPrefix = WINE_PREFIX_PATH;

// COM ports as wine sees them, each a link under the prefix.
const std::string kLinkedPorts[] = {"COM1", "COM12"};

std::string link_of(const std::string &port) { return kPrefix + "/mbpeek-" + port; }

// Runs a wine tool to its end, its output discarded: wineserver stays in
// the background and must not hold a pipe of ours.
void wine_tool(const std::vector<std::string> &argv, double timeout_seconds = 60)
{
    RunOptions options;
    options.timeout_seconds = timeout_seconds;
    options.stdout_file = "/dev/null";
    options.merge_streams = true;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    Outcome r = run(argv[0], args, options);
    if (r.timed_out || r.status != 0)
        throw std::runtime_error(argv[0] + " " + (args.empty() ? "" : args[0]) + " failed");
}

// One wine prefix for the whole run, kept in the build folder so that only
// the first run pays for its creation; one persistent wineserver, stopped
// at the end.
class Wine : public ::testing::Environment {
  public:
    void SetUp() override
    {
        setenv("WINEPREFIX", kPrefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        unsetenv("DISPLAY");
        if (access((kPrefix + "/system.reg").c_str(), F_OK) != 0)
            wine_tool({"wineboot", "-i"}, 120);
        for (const auto &port : kLinkedPorts)
            wine_tool({"wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", port, "/t",
                       "REG_SZ", "/d", link_of(port), "/f"});
        // The mount manager reads the ports when the server starts.
        wine_tool({"wineserver", "-k"}, 20);
        wine_tool({"wineserver", "-p"});
        // The first program started also starts wine's services, which
        // would hold its output pipes open: let that be one of ours.
        wine_tool({"wine", "reg", "query", "HKLM\\Software\\Wine\\Ports"});
    }
    void TearDown() override { wine_tool({"wineserver", "-k"}, 20); }
};

const auto *const kWine = ::testing::AddGlobalTestEnvironment(new Wine);

// Points every linked COM port at the terminal.
void connect_ports(const std::string &terminal)
{
    for (const auto &port : kLinkedPorts) {
        std::string link = link_of(port);
        std::string fresh = link + ".new";
        unlink(fresh.c_str());
        if (symlink(terminal.c_str(), fresh.c_str()) != 0 ||
            rename(fresh.c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot link " + link);
    }
}

// Lines as Windows writes them: every one must end in CR LF.
std::string without_carriage_returns(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            ADD_FAILURE() << "a line ends without CR: " << text;
        if (text[i] != '\r')
            plain += text[i];
    }
    return plain;
}

struct WineCase {
    const char *name;
    std::vector<std::string> slave; // the virtual slave's options
    std::vector<std::string> args;
    bool whole;                   // out is all of stdout, not only some of its lines
    std::vector<std::string> out; // lines of stdout, in order
    std::vector<std::string> err; // the command's lines on stderr, in order
    const char *library_error;    // a part of the library's error text, or ""
                                  // (with no lines: stderr stays empty)
    int status;
    // What the COM ports lead to, where not to the slave's terminal.
    const char *linked_to = nullptr;
};

void PrintTo(const WineCase &c, std::ostream *os) { *os << c.name; }

// Runs the case's slave and mbpeek.exe against it; its streams without
// their CRs.
Outcome run_case(const WineCase &c)
{
    VirtualSlave slave(c.slave);
    connect_ports(c.linked_to != nullptr ? c.linked_to : slave.port());
    std::vector<std::string> args = {kExe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.timeout_seconds = 10;
    Outcome r = run("wine", args, options);
    r.out = without_carriage_returns(r.out);
    r.err = without_carriage_returns(r.err);
    return r;
}

class WineTest : public ::testing::TestWithParam<WineCase> {};

TEST_P(WineTest, PrintsWhatLinuxPrints)
{
    const WineCase &c = GetParam();
    Outcome r = run_case(c);
    const std::string &out = r.out;
    const std::string &err = r.err;
    if (c.whole) {
        EXPECT_EQ(lines_of(out), c.out);
    } else {
        EXPECT_TRUE(has_lines_in_order(out, c.out)) << out;
    }
    if (!c.out.empty()) {
        EXPECT_EQ(last_line(out), c.out.back()) << out;
    }
    if (!c.err.empty()) {
        EXPECT_TRUE(has_lines_in_order(err, c.err)) << err;
    }
    if (!std::string(c.library_error).empty()) {
        EXPECT_TRUE(contains(err, c.library_error)) << err;
    } else if (c.err.empty()) {
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(r.status, c.status) << out << err;
    EXPECT_LT(r.seconds, 2.5);
}

const std::vector<std::string> kRead = {kRecoveryLine, kRequestLine, "OK", kResultLine};
const std::vector<std::string> kFailed = {kRecoveryLine, kRequestLine, "FAILED"};
const std::string kNotFound = "ERROR Connection failed: No such file or directory";

const WineCase kWineCases[] = {
    WineCase{"RefusedAddress",
             {},
             {"com1", "0"},
             true,
             {"Invalid address: 0", kSupportedAddresses},
             {},
             "",
             255},
    WineCase{"RefusedBaud",
             {},
             {"com1", "1FF", "4800"},
             true,
             {"Invalid baud: 4800", kSupportedBauds},
             {},
             "",
             255},
    WineCase{"Read", {"--set", kPreset}, {"com1", "0x1FF"}, false, kRead, {}, "", 0},
    WineCase{
        "ReadAt9600",
        {"--set", kPreset},
        {"com1", "1FF", "9600"},
        false,
        {kRecoveryLine, "Opening com1 at 9600 bauds (N, 8, 2)", kRequestLine, "OK", kResultLine},
        {},
        "",
        0},
    WineCase{"Exception",
             {"--size", "0x100"},
             {"com1", "1FF"},
             false,
             kFailed,
             {"ERROR Illegal data address", kException2Hint},
             "Illegal data address",
             255},
    // The Windows C library has no text for the time-out. Whether the
    // link recovery's flush is traced differs between releases. What to
    // check is said as on Linux, though no program on the port is named.
    WineCase{"NoAnswer",
             {"--fault", "silent"},
             {"com1", "1FF"},
             false,
             {kRecoveryLine, "Opening com1 at 19200 bauds (N, 8, 2)", kRequestLine, kWaitingLine,
              "FAILED"},
             {no_reply_hint(19200), kOtherBaudRateHint, kNoReplyWiringHint},
             "ERROR Unknown error: select",
             255},
    // wine gives each serial device of the machine a free COM number,
    // so the missing port is one past any machine's count. The COM ports
    // there are follow, the ones wine maps to the slave among them.
    WineCase{"MissingPort",
             {},
             {"\\\\.\\COM200", "1FF"},
             true,
             {kRecoveryLine, "Opening \\\\.\\COM200 at 19200 bauds (N, 8, 2)"},
             {kNotFound, "mbpeek: \\\\.\\COM200 does not exist; the serial ports here are:",
              "mbpeek:   COM1", "mbpeek:   COM12"},
             "COM200",
             255},
    WineCase{
        "EmptyPort", {}, {"", "1FF"}, true, {}, {"Unable to allocate libmodbus context"}, "", 255},
    // A COM port that leads to no serial device: Windows's error is said
    // by libmodbus, as a LastError, and the port is not called missing.
    WineCase{"NoSerialDevice",
             {},
             {"com1", "1FF"},
             true,
             {kRecoveryLine, "Opening com1 at 19200 bauds (N, 8, 2)"},
             {"ERROR Connection failed: Input/output error",
              "mbpeek: com1 would not open as a serial line, for the LastError above: unplug the "
              "adapter and plug it in again; Device Manager says whether its driver works"},
             "LastError",
             255,
             "/dev/null"},
    // Windows opens ports numbered 10 and above only in device form: given
    // by its plain name, in any case, such a port is opened in that form.
    WineCase{"HighPortInDeviceForm",
             {"--set", kPreset},
             {"\\\\.\\COM12", "1FF"},
             false,
             kRead,
             {},
             "",
             0},
    WineCase{"HighPortPlain",
             {"--set", kPreset},
             {"Com12", "1FF"},
             false,
             {kRecoveryLine, "Opening \\\\.\\COM12 at 19200 bauds (N, 8, 2)", kRequestLine, "OK",
              kResultLine},
             {},
             "",
             0}};

INSTANTIATE_TEST_SUITE_P(Windows, WineTest, ::testing::ValuesIn(kWineCases),
                         ::testing::PrintToStringParamName());

// The README's field guide cases that no run under wine can make, and why.
const std::pair<const char *, const char *> kNotMadeUnderWine[] = {
    {"PortHeldByAnotherProgram",
     "wine opens a COM port as a Linux device, for every program that asks"},
};

class WineFieldGuideTest : public ::testing::TestWithParam<GuideRow> {};

// What a row of the README's field guide quotes for Windows is what
// mbpeek.exe prints in the wine cases the row names, and each of those
// prints something the row quotes.
TEST_P(WineFieldGuideTest, EveryWindowsQuoteIsSeen)
{
    const GuideRow &row = GetParam();
    std::vector<Outcome> seen;
    std::string not_here;
    for (const std::string &name : row.cases) {
        if (name.rfind(kWineCase, 0) != 0)
            continue;
        const std::string wine_name = name.substr(sizeof kWineCase - 1);
        const auto *unmade =
            std::find_if(std::begin(kNotMadeUnderWine), std::end(kNotMadeUnderWine),
                         [&wine_name](const auto &c) { return wine_name == c.first; });
        if (unmade != std::end(kNotMadeUnderWine)) {
            not_here += wine_name + ": " + unmade->second + "\n";
            continue;
        }
        const auto *c =
            std::find_if(std::begin(kWineCases), std::end(kWineCases),
                         [&wine_name](const WineCase &w) { return wine_name == w.name; });
        ASSERT_NE(c, std::end(kWineCases))
            << "README line " << row.line << " names no wine case " << wine_name;
        seen.push_back(run_case(*c));
        const Outcome &r = seen.back();
        EXPECT_TRUE(std::any_of(row.quotes.begin(), row.quotes.end(),
                                [&r](const GuideQuote &q) {
                                    return (q.only.empty() || q.only == "Windows") &&
                                           (shows(r.out, q.text) || shows(r.err, q.text));
                                }))
            << wine_name << " shows none of the quotes on README line " << row.line << ":\n"
            << r.out << r.err;
    }
    // A case no run under wine can make is said, not skipped: it is so by
    // design, and kNotMadeUnderWine says why.
    if (!not_here.empty())
        RecordProperty("not_made_under_wine", not_here);
    for (const GuideQuote &quote : row.quotes) {
        // Perhaps only a case no run under wine can make shows it.
        if (quote.only != "Windows" || (seen.empty() && !not_here.empty()))
            continue;
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [&quote](const Outcome &r) { return shows(r.err, quote.text); }))
            << "README line " << row.line << ": no wine case shows `" << quote.text << "`";
    }
}

std::vector<GuideRow> rows_with_wine_cases()
{
    std::vector<GuideRow> rows;
    for (const GuideRow &row : field_guide_rows(MBPEEK_README_PATH)) {
        if (std::any_of(row.cases.begin(), row.cases.end(),
                        [](const std::string &name) { return name.rfind(kWineCase, 0) == 0; }))
            rows.push_back(row);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Readme, WineFieldGuideTest, ::testing::ValuesIn(rows_with_wine_cases()),
                         [](const auto &info) { return row_name(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WineFieldGuideTest);

// A failed run ends with 255 on Windows too, so that a batch file's usual
// test, true for an errorlevel of 1 and above, catches it; a read does not
// set it.
struct ErrorlevelCase {
    const char *name;
    std::vector<std::string> slave;
    bool caught;
};

void PrintTo(const ErrorlevelCase &c, std::ostream *os) { *os << c.name; }

class ErrorlevelTest : public ::testing::TestWithParam<ErrorlevelCase> {};

// A command line run by wine's cmd. Where wine could not start the program
// itself ("ShellExecuteEx failed", seen once under a full suite's load),
// which says nothing of mbpeek, it is run once more, and said.
Outcome run_in_cmd(const std::string &line, const RunOptions &options)
{
    Outcome r = run("wine", {"cmd", "/c", line}, options);
    if (contains(r.out + r.err, "ShellExecuteEx failed")) {
        ::testing::Test::RecordProperty("wine_could_not_start", line);
        r = run("wine", {"cmd", "/c", line}, options);
    }
    return r;
}

TEST_P(ErrorlevelTest, IfErrorlevelOneCatchesAFailure)
{
    VirtualSlave slave(GetParam().slave);
    connect_ports(slave.port());
    // The executable by the drive wine maps the Linux root to.
    std::string exe = "Z:" + kExe;
    std::replace(exe.begin(), exe.end(), '/', '\\');
    RunOptions options;
    options.timeout_seconds = 10;
    Outcome r = run_in_cmd(exe + " com1 0x1FF & if errorlevel 255 (echo caught) else (echo passed)",
                           options);
    std::string out = without_carriage_returns(r.out);
    EXPECT_EQ(last_line(out), GetParam().caught ? "caught" : "passed") << out << r.err;
    Outcome one = run_in_cmd(exe + " com1 0x1FF & if errorlevel 1 echo caught", options);
    EXPECT_EQ(last_line(without_carriage_returns(one.out)) == "caught", GetParam().caught)
        << one.out << one.err;
}

INSTANTIATE_TEST_SUITE_P(Cmd, ErrorlevelTest,
                         ::testing::Values(ErrorlevelCase{"Read", {"--set", kPreset}, false},
                                           ErrorlevelCase{"Exception", {"--size", "0x100"}, true},
                                           ErrorlevelCase{"NoAnswer", {"--fault", "silent"}, true}),
                         ::testing::PrintToStringParamName());

// The banner names the libmodbus the executable was built with.
TEST(WineUsage, PrintsBannerAndUsage)
{
    Outcome r = run("wine", {kExe});
    std::vector<std::string> lines = lines_of(without_carriage_returns(r.out));
    ASSERT_EQ(lines.size(), 7U) << r.out;
    EXPECT_EQ(lines[0].rfind("MBPEEK compiled with libmodbus version 3.", 0), 0U) << lines[0];
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 1, lines.end()),
        (std::vector<std::string>{"", "Usage: mbpeek port address [baud]", "Default baud is 19200",
                                  "", "Example:", "./mbpeek com1 0x1FF"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
}

} // namespace
