#include "lock_plants.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

namespace {

// The system's lock folder, where mbpeek writes its own.
const char kLockFolder[] = "/var/lock";

// The folder, in the test process's temporary folder, of what is to be
// removed when the test process ends: one file an entry.
const char kRemovals[] = "removals";

// The pid a lock file holds in one of the forms LockFile writes; 0 if
// none, or if what stands there is no regular file: a test may have
// planted a FIFO there, which an ordinary read would wait on for ever.
long pid_written_in(const std::string &path)
{
    Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (file.get() == -1 || fstat(file.get(), &status) == -1 || !S_ISREG(status.st_mode))
        return 0;
    char buffer[32];
    const ssize_t size = read(file.get(), buffer, sizeof buffer);
    const std::string content(buffer, size > 0 ? static_cast<size_t>(size) : 0);
    if (content.find_first_not_of(" 0123456789\n") != std::string::npos) {
        if (content.size() == 4) {
            int32_t binary = 0;
            memcpy(&binary, content.data(), sizeof binary);
            return binary;
        }
        if (content.size() == 8) {
            int64_t binary = 0;
            memcpy(&binary, content.data(), sizeof binary);
            return static_cast<long>(binary);
        }
        return 0;
    }
    return strtol(content.c_str(), nullptr, 10);
}

// Carries out the entries still there: each a line saying whether only a
// stale lock file is to go ("stale") or whatever stands there ("any"),
// then the path.
void remove_what_is_left(const std::string &folder)
{
    std::error_code ignored;
    for (const auto &entry :
         std::filesystem::directory_iterator(folder + "/" + kRemovals, ignored)) {
        std::ifstream in(entry.path());
        std::string kind;
        std::string path;
        if (!std::getline(in, kind) || !std::getline(in, path))
            continue;
        if (kind == "any")
            std::filesystem::remove_all(path, ignored);
        else if (!held_by_live_process(path))
            unlink(path.c_str());
    }
}

const bool kRemovesWhatIsLeft = (at_tests_end(remove_what_is_left), true);

// Makes a file of the given content, mode 0644, at path, where nothing
// stands: a plant never replaces what another test or program put there.
void write_new_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1)
        throw std::runtime_error(path + ": " + strerror(errno));
    Descriptor file(fd);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error(path + ": " + strerror(errno));
}

} // namespace

std::string lock_path(const std::string &name)
{
    return std::string(kLockFolder) + "/LCK.." + name;
}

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

RemovalAtExit::RemovalAtExit(const std::string &path, bool only_if_stale)
{
    static int count = 0;
    const std::string folder = process_temp_dir() + "/" + kRemovals;
    mkdir(folder.c_str(), 0700);
    entry_ = folder + "/" + std::to_string(++count);
    std::ofstream(entry_) << (only_if_stale ? "stale" : "any") << "\n" << path << "\n";
}

RemovalAtExit::RemovalAtExit(RemovalAtExit &&other) noexcept : entry_(std::move(other.entry_))
{
    other.entry_.clear();
}

RemovalAtExit::~RemovalAtExit()
{
    if (!entry_.empty())
        unlink(entry_.c_str());
}

pid_t ended_pid()
{
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    return ended;
}

bool held_by_live_process(const std::string &path)
{
    const long pid = pid_written_in(path);
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string LockFile::content(long pid, Form form)
{
    char text[16];
    switch (form) {
    case kText:
        snprintf(text, sizeof text, "%10ld\n", pid);
        return text;
    case kShortText:
        snprintf(text, sizeof text, "%4ld\n", pid);
        return text;
    case kBinary: {
        const auto binary = static_cast<int32_t>(pid);
        return {reinterpret_cast<const char *>(&binary), sizeof binary};
    }
    case kLongBinary: {
        const auto binary = static_cast<int64_t>(pid);
        return {reinterpret_cast<const char *>(&binary), sizeof binary};
    }
    }
    return {};
}

LockFile::LockFile(const std::string &name, long pid, Form form)
    : path_(lock_path(name)), removal_(path_, true)
{
    write_new_file(path_, content(pid, form));
}

LockFile::~LockFile() { unlink(path_.c_str()); }

std::string process_name(pid_t pid)
{
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

const std::string &Planted::add(const std::string &path)
{
    removals_.emplace_back(path, false);
    paths_.push_back(path);
    return paths_.back();
}

const std::string &Planted::add_file(const std::string &path, const std::string &content)
{
    const std::string &added = add(path);
    write_new_file(added, content);
    return added;
}

Planted::~Planted()
{
    std::error_code ignored;
    for (const auto &path : paths_)
        std::filesystem::remove_all(path, ignored);
}

bool mount_namespace_of_its_own()
{
    return run("unshare", {"--mount", "--propagation", "private", "true"}).status == 0;
}

std::vector<std::string> lock_folder_of_its_own(const std::string &setup)
{
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "set -e; " + setup + "; shift; exec \"$@\"",
            "sh",
            std::filesystem::canonical(kLockFolder).string()};
}

std::vector<std::string> temporary_lock_files_left_since(const std::vector<std::string> &before)
{
    std::vector<std::string> left;
    for (const auto &path : left_temporary_lock_files())
        if (std::find(before.begin(), before.end(), path) == before.end())
            left.push_back(path);
    return left;
}

std::vector<std::string> left_temporary_lock_files()
{
    std::vector<std::string> found;
    const std::string folder = kLockFolder;
    DIR *dir = opendir(kLockFolder);
    if (dir == nullptr)
        return found;
    while (const struct dirent *entry = readdir(dir)) {
        if (std::string(entry->d_name).rfind("LTMP.", 0) != 0)
            continue;
        // Read once: a run beside this one removes its file as it ends, and
        // a file gone by a second look holds nothing, which would pass for
        // a file left behind. Still there once its writer is known to have
        // ended, it was left.
        const std::string path = folder + "/" + entry->d_name;
        const long pid = pid_written_in(path);
        struct stat file = {};
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH &&
            lstat(path.c_str(), &file) == 0)
            found.push_back(path);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}
