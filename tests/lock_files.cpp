#include "lock_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "process.h"

namespace {

// The list of lock files to remove when the test process ends, in its
// temporary folder.
const char kStaleLocksList[] = "stale-locks";

// The pid a lock file holds, as text or as a 4-byte integer; 0 if none.
long pid_written_in(const std::string &path)
{
    std::string content = read_file(path);
    if (content.size() == 4 && content.find_first_not_of(" 0123456789\n") != std::string::npos) {
        int32_t binary = 0;
        memcpy(&binary, content.data(), sizeof binary);
        return binary;
    }
    return strtol(content.c_str(), nullptr, 10);
}

// Removes the listed lock files whose process has ended.
void remove_listed_stale_locks(const std::string &folder)
{
    std::ifstream listed(folder + "/" + kStaleLocksList);
    for (std::string path; std::getline(listed, path);)
        if (!held_by_live_process(path))
            unlink(path.c_str());
}

const bool kRemovesStaleLocks = (at_tests_end(remove_listed_stale_locks), true);

} // namespace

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

bool held_by_live_process(const std::string &path)
{
    const long pid = pid_written_in(path);
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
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
