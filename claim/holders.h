// Who holds a port, as the claim finds it: by a lock file, by flock, by
// exclusive mode; and the line that says so on standard error, after
// "mbpeek: ". Each is cold: a refused run's alone, its code kept apart from
// the pages a run that reads goes through.
#pragma once

#include <cstddef>

#include "uucp_lock.h"

// The name of a running process, where the system tells it (Linux's
// /proc), into name (of size bytes); "" elsewhere. As its program chose
// it: shown through tell(), which makes it printable.
void program_name(long long pid, char *name, size_t size);

// Says what a lock file that holds the port says: who holds the port by
// it ("PORT is locked by minicom (pid 977) in LOCKFILE: quit it, then run
// again", or "... by pid 977 ..." where the name is not known) or, where
// it names no process, "PORT is locked by another program in LOCKFILE: if
// no program uses the port, remove that file".
[[gnu::cold]] void say_held_by_lock_file(const char *port, const LockVerdict &verdict);

// Says who holds the port open as fd (the device at device) by flock(2):
// the process that took the lock, where the system lists its locks
// (Linux's /proc/locks) and that process still has the port open, as
// above, "... with flock: quit it, then run again"; otherwise, "PORT is
// locked by another program with flock". The process that took it may
// have ended while another keeps the port (exec 9<>PORT; flock -n 9), and
// its pid may since be another program's.
[[gnu::cold]] void say_held_by_flock(const char *port, const char *device, int fd);

// Whether another program has the open port in exclusive mode (TIOCEXCL,
// as screen sets it), which keeps out every other open but root's: a run
// as root asks.
bool in_exclusive_use(int fd);

[[gnu::cold]] void say_in_exclusive_use(const char *port);
