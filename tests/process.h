// Runs real programs for the end-to-end tests: the command under test as a
// child process with its streams captured apart, and the text helpers that
// read what it printed. Every wait here has a deadline, and nothing
// started here outlives the test process: not a child, not a temporary
// folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

using Clock = std::chrono::steady_clock;

struct Outcome {
    std::string out; // standard output (or both streams when merged)
    std::string err; // standard error (empty when merged)
    int status = -1; // exit status; -1 if a signal ended it
    int signal = 0;  // the signal that ended it, if one did
    bool timed_out = false;
    double seconds = 0;
};

struct RunOptions {
    double timeout_seconds = 5;
    bool merge_streams = false;      // stdout and stderr into one pipe
    std::vector<std::string> prefix; // e.g. a valgrind command line
    // As the user nobody: a real other user, its real and effective uid
    // and gid changed before the program is started (by setpriv).
    bool as_nobody = false;
    std::string library_path; // LD_LIBRARY_PATH for a run as nobody
    std::string stdout_file;  // stdout to this file instead of a pipe
    std::vector<int> closed;  // of 0, 1 and 2: left closed, as by <&- >&- 2>&-
    std::string directory;    // where it runs, if not here
    // Once its stdout holds when_output: action, called with its pid while
    // it runs (to look at the line, or at the process, from outside), then
    // signal, sent to it, as a person presses Ctrl-C once the request has
    // gone out.
    std::string when_output;
    std::function<void(pid_t)> action;
    int signal = 0;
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

// Runs the command under test with args: this build's mbpeek, or one
// built for another machine under its emulator; as nobody, a copy that
// user can reach wherever the build lies.
Outcome run_mbpeek(const std::vector<std::string> &args, const RunOptions &options = {});

bool contains(const std::string &text, const std::string &part);
bool ends_with(const std::string &text, const std::string &end);

// Lines of text, each without its '\n'; a last line without one counts too.
std::vector<std::string> lines_of(const std::string &text);

// The first and the last of lines_of(text); "" when text has none, so that
// a test expecting a line fails on output it did not expect, never crashes.
std::string first_line(const std::string &text);
std::string last_line(const std::string &text);

// True when every one of expected appears as a whole line of text, in the
// given order (other lines may lie between).
bool has_lines_in_order(const std::string &text, const std::vector<std::string> &expected);

// The whole content of a file; empty if it cannot be read.
std::string read_file(const std::string &path);

// A file descriptor, closed when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);

  private:
    int fd_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds
// when it goes out of scope, and in any case when the test process ends,
// however it ends.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Runs cleanup with the test process's temporary folder when the test
// process ends, however it ends, before the folder is removed: from a
// helper process that outlives it. Registered before the first TempDir is
// made (from a static initialiser), as the helper starts then.
void at_tests_end(void (*cleanup)(const std::string &folder));

// The test process's temporary folder, which holds every TempDir.
const std::string &process_temp_dir();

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

// The path of the command under test and the version of the libmodbus it
// was built with.
extern const std::string kMbpeek;
extern const std::string kMbpeekLibmodbusVersion;
