// Runs real programs for the end-to-end tests: the command under test as a
// child process with its streams captured apart. Every wait here has a
// deadline, and nothing started here outlives the test process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// What the tests read their outcomes with, and the files they make.
#include "files.h"
#include "text.h"

using Clock = std::chrono::steady_clock;

struct Outcome {
    std::string out; // standard output (or both streams when merged)
    std::string err; // standard error (empty when merged)
    int status = -1; // exit status; -1 if a signal ended it
    int signal = 0;  // the signal that ended it, if one did
    bool timed_out = false;
    double seconds = 0;
    // From when_output's showing on stdout to the end; -1 if it never did.
    double seconds_after_output = -1;
};

struct RunOptions {
    double timeout_seconds = 5;
    bool merge_streams = false; // stdout and stderr into one pipe
    // What the program runs under, e.g. a valgrind command line; as root,
    // before the user is changed for as_nobody.
    std::vector<std::string> prefix;
    // As the user nobody: a real other user, its real and effective uid
    // and gid changed before the program is started (by setpriv).
    bool as_nobody = false;
    std::string library_path; // LD_LIBRARY_PATH for a run as nobody
    // The emulator a program built for another machine runs under, its
    // command line: last, right before the program.
    std::vector<std::string> emulator;
    // NAME=VALUE settings added to its environment.
    std::vector<std::string> environment;
    std::string stdout_file; // stdout to this file instead of a pipe
    std::vector<int> closed; // of 0, 1 and 2: left closed, as by <&- >&- 2>&-
    std::string directory;   // where it runs, if not here
    // Once its stdout holds when_output: action, called with its pid while
    // it runs (to look at the line, or at the process, from outside), then
    // signal, sent to it, as a person presses Ctrl-C once the request has
    // gone out.
    std::string when_output;
    std::function<void(pid_t)> action;
    int signal = 0;
    // Its verdict rests on elapsed time (a run that must end at once, a
    // reply waited out, the bounded scan for other programs on the port):
    // run under an emulator, it runs at the priority the tests have, where
    // every other emulated run, the bulk of what the tables ask of the
    // processor, runs at a lower one (nice 10), so that those beside it,
    // of this table or of another, on this machine or in the Debian 13
    // root, take only what it leaves. (A native run is light, and runs at
    // the tests' priority; scripts/test runs its builds lower still.)
    bool timed = false;
};

// Runs program with args (argv[0] is the program itself), stdin from
// /dev/null, no other descriptor inherited and every signal at its default,
// as from a shell, and kills it (SIGKILL) when the deadline passes.
Outcome run(const std::string &program, const std::vector<std::string> &args,
            const RunOptions &options = {});

// The user nobody's uid and gid.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Whether the command under test runs under an emulator (qemu-user).
bool runs_emulated();

// Has the run go under strace, given the options of filter (which calls
// to trace, and to fail, slow or fake: "-e", "inject=..."), which prints
// nothing of its own. LeakSanitizer is off for the run: it cannot work
// under ptrace, and in the sanitizer build it would end the run with its
// own error. (Leaks are the other runs' to find.)
void under_strace(RunOptions *options, const std::vector<std::string> &filter);

// The first child of a running process (strace's traced program,
// unshare's process 1), where the system tells it (Linux's /proc); 0
// where it has none.
pid_t first_child(pid_t parent);

// Runs the command under test with args: this build's mbpeek, or one
// built for another machine under its emulator; as nobody, a copy that
// user can reach wherever the build lies.
Outcome run_mbpeek(const std::vector<std::string> &args, const RunOptions &options = {});

// A copy of the command under test, root's, with the given mode (04755:
// set-user-ID, so that it runs as root whoever starts it), where other
// users may run it: an administrator's mistake, one chmod away. Takes root.
std::string privileged_copy(mode_t mode);

// What a child gets as a standard descriptor: one of ours, or these.
constexpr int kClosed = -1;
constexpr int kNullDevice = -2;

// A pipe whose ends are closed on exec; throws when none can be made.
void make_pipe(int fds[2]);

// Starts argv with the given descriptors as its stdin, stdout and stderr,
// and nothing else open, in directory (unless empty), every signal at its
// default.
pid_t spawn(const std::vector<std::string> &argv, const int (&sources)[3],
            const std::string &directory = "");

// Waits for pid until the deadline and kills it past that, saying so in
// *killed. Its exit status, or -1 when a signal ended it (that signal in
// *signal_number, if given).
int reap(pid_t pid, Clock::time_point deadline, bool *killed, int *signal_number = nullptr);

// The command under test, and what it was built with, as its build
// describes it (command_under_test.cpp): this test program's own build's,
// or that of the build folder MBPEEK_BUILD names.
struct CommandUnderTest {
    std::string path;
    std::string libmodbus_version; // "3.1.6"
    // The emulator it runs under, its command line; empty for a native build.
    std::vector<std::string> emulator;
    // Where its libmodbus lies (':'-separated; empty where the loader's own
    // folders hold it).
    std::string libmodbus_folders;
    bool sanitized = false;    // built with AddressSanitizer and UBSan
    bool static_build = false; // linked static, loading nothing at run time
    // The virtual slave its build made, where that build made one that
    // runs here; empty otherwise.
    std::string virtual_slave;
};
const CommandUnderTest &command_under_test();

// Whether the command under test was built with libmodbus MAJOR.MINOR or later.
bool libmodbus_at_least(int major, int minor);
