#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const std::string kMbpeek = MBPEEK_PATH;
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

// Starts argv with stdin from /dev/null, out_fd and err_fd as its stdout
// and stderr (-1: left closed) and nothing else open.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int targets[] = {1, 2};
    const int sources[] = {out_fd, err_fd};
    for (int i = 0; i < 2; i++) {
        if (sources[i] < 0)
            posix_spawn_file_actions_addclose(&actions, targets[i]);
        else
            posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char *> raw;
    for (const auto &arg : argv)
        raw.push_back(const_cast<char *>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("spawn " + argv[0] + ": " + strerror(rc));
    return pid;
}

// Waits for pid until the deadline and kills it past that, saying so in
// *killed. Its exit status, or -1 when a signal ended it.
int reap(pid_t pid, Clock::time_point deadline, bool *killed)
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
    // it gets as stdout and stderr; -1 where there is no pipe.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int child_out = -1;
    int child_err = -1;
    if (!options.stdout_file.empty()) {
        child_out = open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
        if (child_out == -1)
            throw std::runtime_error(options.stdout_file + ": " + strerror(errno));
    } else if (options.closed_descriptor != 1) {
        make_pipe(out_pipe);
        child_out = out_pipe[1];
    }
    if (options.merge_streams) {
        child_err = child_out;
    } else if (options.closed_descriptor != 2) {
        make_pipe(err_pipe);
        child_err = err_pipe[1];
    }

    Outcome result;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.timeout_seconds));
    pid_t pid = spawn(argv, child_out, child_err);
    if (child_out >= 0)
        close(child_out);
    if (child_err >= 0 && child_err != child_out)
        close(child_err);

    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_streams = (fds[0].fd >= 0) + (fds[1].fd >= 0);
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
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_streams--;
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);

    result.status = reap(pid, result.timed_out ? Clock::now() : deadline, &result.timed_out);
    result.seconds = seconds_since(start);
    return result;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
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

TempDir::TempDir()
{
    char pattern[] = "/tmp/mbpeek-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

VirtualSlave::VirtualSlave(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {kVirtualSlave};
    argv.insert(argv.end(), options.begin(), options.end());
    int out_pipe[2];
    make_pipe(out_pipe);
    pid_ = spawn(argv, out_pipe[1], 2);
    close(out_pipe[1]);
    out_ = out_pipe[0];

    // The first line is the port; give it a few seconds at most.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string first;
    while (first.find('\n') == std::string::npos && Clock::now() < deadline) {
        struct pollfd fd = {out_, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char c;
        if (read(out_, &c, 1) != 1)
            break;
        first += c;
    }
    if (first.empty() || first.back() != '\n') {
        stop();
        throw std::runtime_error("virtual-slave did not report its port");
    }
    first.pop_back();
    port_ = first;
}

VirtualSlave::~VirtualSlave() { stop(); }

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
    if (out_ >= 0)
        close(out_);
    out_ = -1;
    return status;
}
