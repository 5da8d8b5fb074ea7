// Runs real programs for the end-to-end tests: the command under test as a
// child process with its streams captured apart, and the virtual slave on
// its pseudo-terminal. Every wait here has a deadline, and nothing started
// here outlives the test process: not a slave, not a temporary folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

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
    std::string stdout_file;         // stdout to this file instead of a pipe
    std::vector<int> closed;         // of 0, 1 and 2: left closed, as by <&- >&- 2>&-
    std::string directory;           // where it runs, if not here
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

// Whether the command under test runs under an emulator (qemu-user).
bool runs_emulated();

// Runs the command under test with args: this build's mbpeek, or one
// built for another machine under its emulator.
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

// The port opened as another program would have it open (never waiting
// for carrier, never becoming the controlling terminal); -1 on failure.
int open_port(const std::string &port);

// A UUCP lock file for a port, LCK..name in the system's lock folder, as
// minicom, cu and their kind write it: the pid as ten characters and a
// newline (the HDB form), or as a 4-byte binary integer. Removed when it
// goes out of scope, and in any case when the test process ends, if its
// pid is not running then.
class LockFile {
  public:
    enum Form { kText, kBinary };
    LockFile(const std::string &name, long pid, Form form = kText);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The lock file path for a name, in the system's lock folder.
std::string lock_path(const std::string &name);

// The names a lock file gives a port: below /dev with '/' as '_' (pts_4),
// and the last component (4).
std::string lock_name_below_dev(const std::string &port);
std::string lock_name_last(const std::string &port);
// The paths of the lock files under both names, as mbpeek writes them for
// a port below /dev.
std::vector<std::string> lock_paths_of(const std::string &port);

// Removes, when the test process ends however it ends, the file at path
// if the pid in it is not running then: a lock left by a run the test
// killed, never one a live program holds.
void remove_stale_lock_at_exit(const std::string &path);

// The name the system gives a running process (/proc/PID/comm).
std::string process_name(pid_t pid);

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

// build/virtual-slave with the given options, started and ready: port() is
// its terminal. Stopped with SIGTERM when destroyed; it also ends by itself
// as soon as the test process ends, however that ends.
class VirtualSlave {
  public:
    explicit VirtualSlave(const std::vector<std::string> &options = {});
    ~VirtualSlave();
    VirtualSlave(const VirtualSlave &) = delete;
    VirtualSlave &operator=(const VirtualSlave &) = delete;

    const std::string &port() const { return port_; }
    // Asks it to stop and waits (bounded); its exit status, -1 if killed.
    int stop();
    // Waits (bounded) for it to end by itself; its exit status, -1 if not.
    int wait_for_exit(double timeout_seconds);

  private:
    pid_t pid_ = -1;
    Descriptor lifeline_; // its stdin: it ends when this closes
    Descriptor out_;
    std::string port_;
};

// The path of the command under test, the version of the libmodbus it was
// built with, and the path of the virtual slave.
extern const std::string kMbpeek;
extern const std::string kMbpeekLibmodbusVersion;
extern const std::string kVirtualSlave;
