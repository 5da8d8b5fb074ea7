// Lock-file fixtures: UUCP lock files in the system's lock folder as the
// programs that keep them write them, and the names they give a port.
// Every lock file a test makes is gone when the test process ends.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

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

// Whether the lock file at path names a process that is running. (The
// tests' own reading, not mbpeek's: a pid as text or as 4 binary bytes.)
bool held_by_live_process(const std::string &path);

// The name the system gives a running process (/proc/PID/comm).
std::string process_name(pid_t pid);
