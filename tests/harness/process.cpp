#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Whether every folder on the way to path lets other users through.
bool others_may_reach(const std::filesystem::path &path)
{
    for (std::filesystem::path folder = path.parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        struct stat entry = {};
        if (stat(folder.c_str(), &entry) == -1 || (entry.st_mode & S_IXOTH) == 0)
            return false;
        if (folder == folder.root_path())
            break;
    }
    return true;
}

// The command under test where another user can run it. The build's own
// file may lie in a folder only its owner may enter (a clone in root's
// home, mode 0700), and what runs as another user must open it as that
// user: the dynamic loader does, and so does qemu-user. So it is copied,
// once, into a folder of the test process's own that everyone may enter,
// with the libmodbus it loads beside it where that is out of their reach
// too (a release built in the clone), found through LD_LIBRARY_PATH.
struct OtherUsersCopy {
    std::string program;
    std::string library_path; // "" where the loader finds libmodbus itself
};

const OtherUsersCopy &other_users_copy()
{
    static const OtherUsersCopy copy = [] {
        namespace fs = std::filesystem;
        const fs::path folder = process_temp_dir() + "/for-other-users";
        fs::create_directory(folder);
        fs::permissions(process_temp_dir(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        OtherUsersCopy made;
        made.program = (folder / "mbpeek").string();
        fs::copy_file(command_under_test().path, made.program,
                      fs::copy_options::overwrite_existing);
        std::istringstream folders(command_under_test().libmodbus_folders);
        std::string library_folder;
        while (!runs_emulated() && std::getline(folders, library_folder, ':')) {
            if (library_folder.empty() || !fs::is_directory(library_folder))
                continue;
            for (const auto &entry : fs::directory_iterator(library_folder)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("libmodbus.so", 0) != 0 || others_may_reach(entry.path()))
                    continue;
                fs::copy_file(fs::canonical(entry.path()), folder / name,
                              fs::copy_options::overwrite_existing);
                made.library_path = folder.string();
            }
        }
        for (const auto &entry : fs::directory_iterator(folder))
            fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
        if (!others_may_reach(made.program))
            throw std::runtime_error(made.program +
                                     ": other users cannot reach it; set TMPDIR to a folder "
                                     "everyone may enter");
        return made;
    }();
    return copy;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) == -1)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

pid_t spawn(const std::vector<std::string> &argv, const int (&sources)[3],
            const std::string &directory)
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

// Waits for pid until the deadline and kills it past that, saying so in
// *killed. Its exit status, or -1 when a signal ended it (that signal in
// *signal_number, if given).
int reap(pid_t pid, Clock::time_point deadline, bool *killed, int *signal_number)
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

namespace {

// The command line that runs program with args as the options ask.
std::vector<std::string> command_line(const std::string &program,
                                      const std::vector<std::string> &args,
                                      const RunOptions &options)
{
    std::vector<std::string> argv;
    // A program run under an emulator is what loads the machine while the
    // tables run: unless its verdict rests on elapsed time, it runs at a
    // lower priority than the rest. (nice runs it in its own place, under
    // its own pid.)
    if (!options.timed && !options.emulator.empty())
        argv.insert(argv.end(), {"nice", "-n", "10"});
    if (!options.environment.empty()) {
        argv.emplace_back("env");
        argv.insert(argv.end(), options.environment.begin(), options.environment.end());
    }
    // What runs as root first (a mount namespace of its own), then the user
    // changed, then the emulator.
    argv.insert(argv.end(), options.prefix.begin(), options.prefix.end());
    if (options.as_nobody)
        argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(kNobody),
                                 "--regid=" + std::to_string(kNoGroup), "--clear-groups"});
    if (options.as_nobody && !options.library_path.empty())
        argv.insert(argv.end(), {"env", "LD_LIBRARY_PATH=" + options.library_path});
    argv.insert(argv.end(), options.emulator.begin(), options.emulator.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Where a child's stdout and stderr go: the write ends it gets (closed
// here once it has them), and the read ends of the pipes among them.
struct ChildOutput {
    Descriptor out_read;
    Descriptor err_read;
    Descriptor out_write;
    Descriptor err_write;
    int sources[3] = {kNullDevice, kNullDevice, kNullDevice};

    explicit ChildOutput(const RunOptions &options)
    {
        auto is_closed = [&options](int fd) {
            return std::find(options.closed.begin(), options.closed.end(), fd) !=
                   options.closed.end();
        };
        if (!options.stdout_file.empty()) {
            out_write.reset(open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC));
            if (out_write.get() == -1)
                throw std::runtime_error(options.stdout_file + ": " + strerror(errno));
        } else if (!is_closed(1)) {
            pipe_into(&out_read, &out_write);
        }
        if (!options.merge_streams && !is_closed(2))
            pipe_into(&err_read, &err_write);
        sources[0] = is_closed(0) ? kClosed : kNullDevice;
        sources[1] = is_closed(1) ? kClosed : out_write.get();
        sources[2] = options.merge_streams ? out_write.get()
                     : is_closed(2)        ? kClosed
                                           : err_write.get();
    }

    static void pipe_into(Descriptor *read_end, Descriptor *write_end)
    {
        int fds[2];
        make_pipe(fds);
        read_end->reset(fds[0]);
        write_end->reset(fds[1]);
    }
};

// Reads the child's output into result until both pipes close or the
// deadline passes; once stdout holds options.when_output, does the
// options' action and sends its signal; *shown is when it showed.
void collect_output(pid_t pid, const RunOptions &options, ChildOutput *output,
                    Clock::time_point deadline, Outcome *result,
                    std::optional<Clock::time_point> *shown)
{
    struct pollfd fds[2] = {{output->out_read.get(), POLLIN, 0},
                            {output->err_read.get(), POLLIN, 0}};
    std::string *sinks[2] = {&result->out, &result->err};
    int open_streams = (fds[0].fd >= 0) + (fds[1].fd >= 0);
    while (open_streams > 0) {
        int left_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left_ms <= 0) {
            result->timed_out = true;
            return;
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
                if (!options.when_output.empty() && !shown->has_value() &&
                    contains(result->out, options.when_output)) {
                    *shown = Clock::now();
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
}

} // namespace

Outcome run(const std::string &program, const std::vector<std::string> &args,
            const RunOptions &options)
{
    ChildOutput output(options);
    Outcome result;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.timeout_seconds));
    pid_t pid = spawn(command_line(program, args, options), output.sources, options.directory);
    output.out_write.reset();
    output.err_write.reset();
    std::optional<Clock::time_point> shown; // when_output seen, action and signal done
    collect_output(pid, options, &output, deadline, &result, &shown);
    result.status =
        reap(pid, result.timed_out ? Clock::now() : deadline, &result.timed_out, &result.signal);
    result.seconds = seconds_since(start);
    if (shown)
        result.seconds_after_output = seconds_since(*shown);
    return result;
}

bool runs_emulated() { return !command_under_test().emulator.empty(); }

void under_strace(RunOptions *options, const std::vector<std::string> &filter)
{
    // --seccomp-bpf: only the calls traced stop the program, not every call
    // it makes (the scan of /proc for the programs on a port makes
    // thousands, and has a bound in time).
    options->prefix = {"strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null"};
    options->prefix.insert(options->prefix.end(), filter.begin(), filter.end());
    options->environment = {"ASAN_OPTIONS=detect_leaks=0"};
}

pid_t first_child(pid_t parent)
{
    const std::string children = read_file("/proc/" + std::to_string(parent) + "/task/" +
                                           std::to_string(parent) + "/children");
    return static_cast<pid_t>(strtol(children.c_str(), nullptr, 10));
}

std::string privileged_copy(mode_t mode)
{
    namespace fs = std::filesystem;
    char name[32];
    snprintf(name, sizeof name, "mbpeek-%04o", static_cast<unsigned>(mode));
    const fs::path program = fs::path(other_users_copy().program).parent_path() / name;
    if (!fs::exists(program)) {
        fs::copy_file(command_under_test().path, program);
        if (chown(program.c_str(), 0, 0) == -1 || chmod(program.c_str(), mode) == -1)
            throw std::runtime_error(program.string() + ": " + strerror(errno));
    }
    return program.string();
}

Outcome run_mbpeek(const std::vector<std::string> &args, const RunOptions &options)
{
    RunOptions with_emulator = options;
    with_emulator.emulator = command_under_test().emulator;
    if (!options.as_nobody)
        return run(command_under_test().path, args, with_emulator);
    with_emulator.library_path = other_users_copy().library_path;
    return run(other_users_copy().program, args, with_emulator);
}
