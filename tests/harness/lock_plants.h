// Lock-file fixtures: UUCP lock files in the system's lock folder as the
// programs that keep them write them, and the names they give a port.
// Every lock file a test makes is gone when the test process ends.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// Removes path when the test process ends, however it ends, unless this
// is destroyed first: only a lock file whose pid no process runs, where
// only_if_stale, else whatever stands there. Whoever made the file removes
// it at once, and destroys this then: a later test may make a file of the
// same name before this process's end comes.
class RemovalAtExit {
  public:
    RemovalAtExit(const std::string &path, bool only_if_stale);
    RemovalAtExit(RemovalAtExit &&other) noexcept;
    ~RemovalAtExit();
    RemovalAtExit(const RemovalAtExit &) = delete;
    RemovalAtExit &operator=(const RemovalAtExit &) = delete;
    RemovalAtExit &operator=(RemovalAtExit &&) = delete;

  private:
    std::string entry_; // its entry, in the test process's temporary folder
};

// A UUCP lock file for a port, LCK..name in the system's lock folder, in
// each form the programs that keep them write it: the pid as ten
// characters and a newline (the HDB form: minicom, lockdev), as "%4d\n"
// (older text forms), as a 4-byte binary integer (older UUCP) or as an
// 8-byte one (microcom on a 64-bit machine: a native long). Removed when
// it goes out of scope, and in any case when the test process ends, if its
// pid is not running then.
class LockFile {
  public:
    enum Form { kText, kShortText, kBinary, kLongBinary };
    // What a lock file of this form holds for pid.
    static std::string content(long pid, Form form = kText);
    LockFile(const std::string &name, long pid, Form form = kText);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    RemovalAtExit removal_;
};

// What a test puts in the lock folder that is no lock file of a program
// (a FIFO, a link, a directory, a file of odd content): each path added is
// removed, whatever it is, when this goes out of scope, and in any case
// when the test process ends.
class Planted {
  public:
    Planted() = default;
    ~Planted();
    Planted(const Planted &) = delete;
    Planted &operator=(const Planted &) = delete;
    // Takes path for removal and returns it.
    const std::string &add(const std::string &path);
    // Makes a file of the given content (mode 0644) at path, which must be
    // free, taken for removal; returns path.
    const std::string &add_file(const std::string &path, const std::string &content);

  private:
    std::vector<std::string> paths_;
    std::vector<RemovalAtExit> removals_;
};

// Whether this system gives the test a mount namespace of its own: not
// in a chroot whose root is no mount point, nor where the kernel or a
// container forbids one.
bool mount_namespace_of_its_own();

// A prefix that runs a program (as "PREFIX... PROGRAM ARGS") in a mount
// namespace of its own, where setup, a shell command given the lock
// folder as $1, has been run first: a file system mounted there is that
// program's lock folder and no other process's.
std::vector<std::string> lock_folder_of_its_own(const std::string &setup);

// The temporary files in the lock folder (LTMP.*) that a run which has
// ended left behind: they name its pid. Sorted. (Tests that run beside
// each other make and remove others meanwhile.)
std::vector<std::string> left_temporary_lock_files();

// Those of left_temporary_lock_files() that were not among before: what a
// run between the two looks left. (A file in before may go meanwhile: the
// test that left it removes it as it ends.)
std::vector<std::string> temporary_lock_files_left_since(const std::vector<std::string> &before);

// The lock file path for a name, in the system's lock folder.
std::string lock_path(const std::string &name);

// The names a lock file gives a port: below /dev with '/' as '_' (pts_4),
// and the last component (4).
std::string lock_name_below_dev(const std::string &port);
std::string lock_name_last(const std::string &port);
// The paths of the lock files under both names, as mbpeek writes them for
// a port below /dev.
std::vector<std::string> lock_paths_of(const std::string &port);

// Whether the lock file at path names a process that is running. (The
// tests' own reading of the forms above, which a test must never take for
// mbpeek's.)
bool held_by_live_process(const std::string &path);

// A pid that no process has now: a child that has ended, for a stale lock.
pid_t ended_pid();

// The name the system gives a running process (/proc/PID/comm).
std::string process_name(pid_t pid);
