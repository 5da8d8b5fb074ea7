#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const std::string kMbpeek = MBPEEK_PATH;
const std::string kMbpeekLibmodbusVersion = MBPEEK_LIBMODBUS_VERSION;
// The emulator's command line, words split at blanks; empty for a native
// build.
const char kEmulator[] = MBPEEK_EMULATOR;
const std::string kVirtualSlave = VIRTUAL_SLAVE_PATH;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) == -1)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

// What a child gets as a standard descriptor: one of ours, or these.
constexpr int kClosed = -1;
constexpr int kNullDevice = -2;

// Starts argv with the given descriptors as its stdin, stdout and stderr,
// and nothing else open, in directory (unless empty).
pid_t spawn(const std::vector<std::string> &argv, const int (&sources)[3],
            const std::string &directory = "")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; target++) {
        if (sources[target] == kClosed)
            posix_spawn_file_actions_addclose(&actions, target);
        else if (sources[target] == kNullDevice)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // A test runner may have been started with some signals ignored or
    // blocked; a shell's foreground command has them at their defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaddset(&signals, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> raw;
    for (const auto &arg : argv)
        raw.push_back(const_cast<char *>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, raw[0], &actions, &attributes, raw.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("spawn " + argv[0] + ": " + strerror(rc));
    return pid;
}

// The list of lock files to remove when the test process ends, in its
// temporary folder.
const char kStaleLocksList[] = "stale-locks";

// The pid a lock file holds, as text or as a 4-byte integer; 0 if none.
long lock_file_pid(const std::string &path)
{
    std::string content = read_file(path);
    if (content.size() == 4 && content.find_first_not_of(" 0123456789\n") != std::string::npos) {
        int32_t binary = 0;
        memcpy(&binary, content.data(), sizeof binary);
        return binary;
    }
    return strtol(content.c_str(), nullptr, 10);
}

bool is_running(long pid)
{
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The folder that holds this process's TempDirs. A helper process waits
// until this one ends, whatever ends it (its end of a pipe closes then),
// and removes the folder: a test that crashed leaves nothing behind.
const std::string &process_temp_dir()
{
    static const std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mbpeek-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(pattern + ": " + strerror(errno));
        int lifeline[2];
        make_pipe(lifeline);
        pid_t pid = fork();
        if (pid == -1)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (pid == 0) {
            // Nothing of the test's held open here, its output pipes least
            // of all, and no end for a Ctrl-C meant for the test.
            signal(SIGINT, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; fd++)
                dup2(null, fd);
            dup2(lifeline[0], 3);
            closefrom(4);
            char byte;
            while (read(3, &byte, 1) == -1 && errno == EINTR) {
            }
            std::ifstream listed(pattern + "/" + kStaleLocksList);
            for (std::string path; std::getline(listed, path);)
                if (!is_running(lock_file_pid(path)))
                    unlink(path.c_str());
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
            _exit(0);
        }
        close(lifeline[0]); // the write end stays open, and unused, to the end
        return pattern;
    }();
    return path;
}

// Waits for pid until the deadline and kills it past that, saying so in
// *killed. Its exit status, or -1 when a signal ended it (that signal in
// *signal_number, if given).
int reap(pid_t pid, Clock::time_point deadline, bool *killed, int *signal_number = nullptr)
{
    int wstatus = 0;
    for (;;) {
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            *killed = true;
            return -1;
        }
        usleep(2000);
    }
    if (signal_number != nullptr && WIFSIGNALED(wstatus))
        *signal_number = WTERMSIG(wstatus);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

} // namespace

Outcome run(const std::string &program, const std::vector<std::string> &args,
            const RunOptions &options)
{
    std::vector<std::string> argv = options.prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());

    // The read ends of the pipes the child writes to, and the write ends
    // it gets as stdout and stderr (closed here once it has them).
    Descriptor out_read;
    Descriptor err_read;
    Descriptor out_write;
    Descriptor err_write;
    auto is_closed = [&options](int fd) {
        return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
    };
    if (!options.stdout_file.empty()) {
        out_write.reset(open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC));
        if (out_write.get() == -1)
            throw std::runtime_error(options.stdout_file + ": " + strerror(errno));
    } else if (!is_closed(1)) {
        int fds[2];
        make_pipe(fds);
        out_read.reset(fds[0]);
        out_write.reset(fds[1]);
    }
    if (!options.merge_streams && !is_closed(2)) {
        int fds[2];
        make_pipe(fds);
        err_read.reset(fds[0]);
        err_write.reset(fds[1]);
    }
    const int sources[3] = {is_closed(0) ? kClosed : kNullDevice,
                            is_closed(1) ? kClosed : out_write.get(),
                            options.merge_streams ? out_write.get()
                            : is_closed(2)        ? kClosed
                                                  : err_write.get()};

    Outcome result;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.timeout_seconds));
    pid_t pid = spawn(argv, sources, options.directory);
    out_write.reset();
    err_write.reset();

    struct pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_streams = (fds[0].fd >= 0) + (fds[1].fd >= 0);
    bool triggered = false; // when_output seen, action and signal done
    while (open_streams > 0) {
        int left_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left_ms <= 0) {
            result.timed_out = true;
            break;
        }
        if (poll(fds, 2, left_ms) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
                if (!options.when_output.empty() && !triggered &&
                    contains(result.out, options.when_output)) {
                    triggered = true;
                    if (options.action)
                        options.action(pid);
                    if (options.signal != 0)
                        kill(pid, options.signal);
                }
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1; // at its end; closed with its Descriptor
                open_streams--;
            }
        }
    }

    result.status =
        reap(pid, result.timed_out ? Clock::now() : deadline, &result.timed_out, &result.signal);
    result.seconds = seconds_since(start);
    return result;
}

bool runs_emulated() { return kEmulator[0] != '\0'; }

Outcome run_mbpeek(const std::vector<std::string> &args, const RunOptions &options)
{
    RunOptions with_emulator = options;
    std::istringstream words(kEmulator);
    std::string word;
    while (words >> word)
        with_emulator.prefix.push_back(word);
    return run(kMbpeek, args, with_emulator);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string first_line(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.front();
}

std::string last_line(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

bool has_lines_in_order(const std::string &text, const std::vector<std::string> &expected)
{
    size_t next = 0;
    for (const auto &line : lines_of(text))
        if (next < expected.size() && line == expected[next])
            next++;
    return next == expected.size();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int open_port(const std::string &port)
{
    return open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

TempDir::TempDir()
{
    std::string pattern = process_temp_dir() + "/XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(pattern + ": " + strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

VirtualSlave::VirtualSlave(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {kVirtualSlave, "--exit-with-stdin"};
    argv.insert(argv.end(), options.begin(), options.end());
    int in_pipe[2];
    make_pipe(in_pipe);
    Descriptor in_read(in_pipe[0]);
    lifeline_.reset(in_pipe[1]);
    int out_pipe[2];
    make_pipe(out_pipe);
    Descriptor out_write(out_pipe[1]);
    out_.reset(out_pipe[0]);
    pid_ = spawn(argv, {in_read.get(), out_write.get(), 2});
    in_read.reset();
    out_write.reset();

    // The first line is the port; give it a few seconds at most.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string first;
    while (first.find('\n') == std::string::npos && Clock::now() < deadline) {
        struct pollfd fd = {out_.get(), POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char c;
        if (read(out_.get(), &c, 1) != 1)
            break;
        first += c;
    }
    if (first.empty() || first.back() != '\n') {
        stop();
        throw std::runtime_error("virtual-slave did not report its port");
    }
    first.pop_back();
    port_ = first;
    // A run killed with SIGKILL leaves its lock files on this port.
    for (const auto &path : lock_paths_of(port_))
        remove_stale_lock_at_exit(path);
}

VirtualSlave::~VirtualSlave()
{
    // While the port is still this slave's, so that no other test's port
    // of the same name can be meant.
    for (const auto &path : lock_paths_of(port_))
        if (!is_running(lock_file_pid(path)))
            unlink(path.c_str());
    stop();
}

int VirtualSlave::stop()
{
    if (pid_ > 0)
        kill(pid_, SIGTERM);
    return wait_for_exit(5);
}

int VirtualSlave::wait_for_exit(double timeout_seconds)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_seconds));
    bool killed = false;
    int status = reap(pid_, deadline, &killed);
    pid_ = -1;
    lifeline_.reset();
    out_.reset();
    return status;
}

std::string lock_path(const std::string &name) { return "/var/lock/LCK.." + name; }

std::string lock_name_below_dev(const std::string &port)
{
    std::string name = port.substr(port.rfind("/dev/", 0) == 0 ? 5 : 0);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string lock_name_last(const std::string &port) { return port.substr(port.rfind('/') + 1); }

std::vector<std::string> lock_paths_of(const std::string &port)
{
    return {lock_path(lock_name_below_dev(port)), lock_path(lock_name_last(port))};
}

void remove_stale_lock_at_exit(const std::string &path)
{
    std::ofstream(process_temp_dir() + "/" + kStaleLocksList, std::ios::app) << path << "\n";
}

LockFile::LockFile(const std::string &name, long pid, Form form) : path_(lock_path(name))
{
    remove_stale_lock_at_exit(path_);
    std::string content;
    if (form == kBinary) {
        const auto binary = static_cast<int32_t>(pid);
        content.assign(reinterpret_cast<const char *>(&binary), sizeof binary);
    } else {
        char text[16];
        snprintf(text, sizeof text, "%10ld\n", pid);
        content = text;
    }
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1)
        throw std::runtime_error(path_ + ": " + strerror(errno));
    Descriptor file(fd);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error(path_ + ": " + strerror(errno));
}

LockFile::~LockFile() { unlink(path_.c_str()); }

std::string process_name(pid_t pid)
{
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}
