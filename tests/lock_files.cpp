/*
 * Writes lock files, reads back the pid in them, and removes what the tests leave behind. Cleanup
 * has two layers: destructors remove a file at the end of its scope, and two lists in the
 * process's temporary folder, appended to as paths are added, drive a final sweep when the tests
 * end. The sweep spares a listed lock whose pid is still running, but removes planted paths
 * whatever they hold. Both the sweep and the search for leftovers judge a lock through
 * held_by_live_process.
 */
#include "lock_files.h"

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
#include <unistd.h>

#include "process.h"

namespace {

// The system's lock folder, where mbpeek writes its own.
const char kLockFolder[] = "/var/lock";

// The list of lock files to remove when the test process ends, in its
// temporary folder.
const char kStaleLocksList[] = "stale-locks";

// The pid a lock file holds in one of the forms LockFile writes; 0 if
// none.
long pid_written_in(const std::string &path)
{
    std::string content = read_file(path);
    // A byte that is no digit, space or newline means binary, and the length then tells which
    // width. Pid 4242 as four bytes contains zeros, so it is not mistaken for text; the text
    // "4242" is all digits and goes to strtol. Empty content also goes there and gives 0.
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

// The list of what the tests planted, removed when the test process ends.
const char kPlantedList[] = "planted";

// Removes the listed lock files whose process has ended, and whatever was
// planted.
void remove_listed_stale_locks(const std::string &folder)
{
    // A list that was never written fails to open, and its loop runs zero times.
    std::ifstream listed(folder + "/" + kStaleLocksList);
    for (std::string path; std::getline(listed, path);)
        if (!held_by_live_process(path))
            unlink(path.c_str());
    std::ifstream planted(folder + "/" + kPlantedList);
    // With an error code, a path that cannot be removed does not throw and keep the rest from
    // being removed.
    std::error_code ignored;
    for (std::string path; std::getline(planted, path);)
        std::filesystem::remove_all(path, ignored);
}

// The comma expression registers the sweep during static initialization; the constant exists only
// to give it a place to run.
const bool kRemovesStaleLocks = (at_tests_end(remove_listed_stale_locks), true);

} // namespace

std::string lock_path(const std::string &name)
{
    return std::string(kLockFolder) + "/LCK.." + name;
}

std::string lock_name_below_dev(const std::string &port)
{
    // Searching from position 0 matches "/dev/" only as a prefix: /dev/pts/4 becomes pts_4, while
    // a path elsewhere keeps all its components.
    std::string name = port.substr(port.rfind("/dev/", 0) == 0 ? 5 : 0);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Without a slash, rfind gives npos, and adding 1 wraps it to 0: the whole name is returned.
std::string lock_name_last(const std::string &port) { return port.substr(port.rfind('/') + 1); }

std::vector<std::string> lock_paths_of(const std::string &port)
{
    // For a port directly below /dev both names agree, so the same path comes twice; for
    // /dev/pts/4 they end in pts_4 and 4.
    return {lock_path(lock_name_below_dev(port)), lock_path(lock_name_last(port))};
}

void remove_stale_lock_at_exit(const std::string &path)
{
    // The temporary stream closes at the end of the statement, so the entry is in the file even if
    // the process is killed right after.
    std::ofstream(process_temp_dir() + "/" + kStaleLocksList, std::ios::app) << path << "\n";
}

bool held_by_live_process(const std::string &path)
{
    const long pid = pid_written_in(path);
    // Signal 0 only probes, and EPERM still means the process exists, under another user. Zero and
    // negative pids are ruled out first, as kill would take them for process groups.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

LockFile::LockFile(const std::string &name, long pid, Form form) : path_(lock_path(name))
{
    // Listed before it is created, so that no moment exists in which the file is there but unknown
    // to the sweep.
    remove_stale_lock_at_exit(path_);
    std::string content;
    char text[16];
    switch (form) {
    case kText:
        // Pid 4242 becomes six spaces, the digits and a newline, 11 bytes; the short form gives
        // just "4242\n".
        snprintf(text, sizeof text, "%10ld\n", pid);
        content = text;
        break;
    case kShortText:
        snprintf(text, sizeof text, "%4ld\n", pid);
        content = text;
        break;
    case kBinary: {
        const auto binary = static_cast<int32_t>(pid);
        content.assign(reinterpret_cast<const char *>(&binary), sizeof binary);
        break;
    }
    case kLongBinary: {
        const auto binary = static_cast<int64_t>(pid);
        content.assign(reinterpret_cast<const char *>(&binary), sizeof binary);
        break;
    }
    }
    // O_EXCL makes an existing lock an error instead of overwriting it, and as the constructor
    // then throws, the destructor does not unlink that file.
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

const std::string &Planted::add(const std::string &path)
{
    // Listed before the caller gets the path back, so that whatever is planted there afterwards is
    // already covered.
    std::ofstream(process_temp_dir() + "/" + kPlantedList, std::ios::app) << path << "\n";
    paths_.push_back(path);
    return paths_.back();
}

Planted::~Planted()
{
    std::error_code ignored;
    for (const auto &path : paths_)
        std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> left_temporary_lock_files()
{
    std::vector<std::string> found;
    const std::string folder = kLockFolder;
    DIR *dir = opendir(kLockFolder);
    if (dir == nullptr)
        return found;
    // The pid must be tested on its own: a file that holds none also counts as not held, and would
    // otherwise be reported.
    while (const struct dirent *entry = readdir(dir))
        if (std::string(entry->d_name).rfind("LTMP.", 0) == 0 &&
            pid_written_in(folder + "/" + entry->d_name) > 0 &&
            !held_by_live_process(folder + "/" + entry->d_name))
            found.push_back(folder + "/" + entry->d_name);
    closedir(dir);
    // readdir promises no order; sorting lets two results be compared.
    std::sort(found.begin(), found.end());
    return found;
}
