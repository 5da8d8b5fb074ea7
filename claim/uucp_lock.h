// UUCP lock files: how minicom, cu, kermit, microcom and lockdev mark a
// serial port as theirs, LCK..NAME in the system's lock folder holding
// their pid. The names a port's lock file may have, reading and judging
// one, and taking and removing a run's own. The folder is everyone's to
// write: what stands in it may have been put there to harm a run.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

// The longest name a lock file may give a device, with its '\0'.
constexpr size_t kLockNameSize = 256;
// A lock file's path: a lock folder, "/LCK.." and a name.
constexpr size_t kLockPathSize = sizeof "/var/lock" + sizeof "/LCK.." + kLockNameSize;

// The names a lock file may give a device: its path below /dev with each
// '/' as '_' (ttyUSB0, pts_4, serial_by-id_usb-...) and its last component
// (ttyUSB0, 4). A name too long for a file is left out.
struct LockNames {
    char name[4][kLockNameSize];
    int count = 0;

    void add_names_of(const char *path);

  private:
    void add(const char *candidate, bool slashes_as_underscores);
};

// The pid written in a lock file's content: as text, digits with blanks
// before them and a newline after (the HDB form's ten columns, "%4d\n" and
// the like), or as a binary integer of the widths programs write (4 bytes,
// a native int, older UUCP; 8 bytes, a native long, as microcom writes it
// on a 64-bit machine). Four or eight bytes that are no text are taken as
// binary only when they make a number from 1 to highest_pid: else they may
// be text of another kind. False when no pid can be read.
bool pid_written(const char *content, size_t size, long long highest_pid, long long *pid);

// What stands in the way of a run's lock file, when something does.
struct LockVerdict {
    enum Kind : uint8_t {
        kFree,            // nothing holds the port by a lock file
        kHeld,            // a live process, pid (0 when unknown), holds it
        kNotALockFile,    // a link, FIFO, socket, directory or device stands there
        kKeepsComingBack, // a stale lock, removed, was back before the run's own
    } kind = kFree;
    long long pid = 0;
    char path[kLockPathSize] = ""; // the lock file's path
    // For kFree from look_for_lock_files: a stale lock file that this
    // user wrote was seen, the port's last holder, a program of this user,
    // ended without removing it.
    bool stale_seen = false;
};

// Whether a lock file for the port, under any of its names in any lock
// folder, holds it: one that names a process that runs, one that cannot
// be read to tell, or anything but a lock file. A file whose pid no
// running process has holds nothing: such a file is stale.
LockVerdict look_for_lock_files(const LockNames &names);

// Takes this run's own lock files, one under each of the device's names
// (pts_4 and 4 for /dev/pts/4; one name for /dev/ttyUSB0), since programs
// differ in which one they look for. A stale lock is removed, and said.
// kFree when the run may go on: with its lock files, or, having said why,
// without one (a folder full or read-only, a stale lock it may not remove)
// or silently without any where the lock folder is missing or not this
// user's to write. Else what holds the port, and none of the run's own
// is left. The ending signals are to be blocked meanwhile.
LockVerdict take_lock_files(const LockNames &names);

// Removes the run's own lock files, each only while it is still the file
// the run wrote; each is forgotten before it is removed, so that it is
// never removed twice. Async-signal-safe.
void remove_own_lock_files();
