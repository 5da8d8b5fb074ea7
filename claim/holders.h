// Who holds a port, as the claim finds it: by a lock file, by flock, by
// exclusive mode; and the line that says so on standard error, after
// "mbpeek: ". Each is cold: a refused run's alone, its code kept apart from
// the pages a run that reads goes through.
#pragma once

#include <cstddef>

#include "uucp_lock.h"

// The name of a running process, where the system tells it (Linux's
// /proc), shown printable, into name (of size bytes); "" elsewhere.
void program_name(long long pid, char *name, size_t size);

// Says who holds the port: "PORT is locked by minicom (pid 977) HOW", or
// "... by pid 977 HOW" where the name is not known, or "... by another
// program HOW" where the pid is not; HOW says how it holds the port (in a
// lock file, with flock).
[[gnu::cold]] void say_held_by(const char *port, long long pid, const char *how);

// Says what a lock file that holds the port says.
[[gnu::cold]] void say_held_by_lock_file(const char *port, const LockVerdict &verdict);

// The pid that holds an flock(2) lock on the open file fd, where the
// system lists its locks (Linux's /proc/locks); 0 when it cannot be told.
[[gnu::cold]] long flock_holder(int fd);

// Whether another program has the open port in exclusive mode (TIOCEXCL,
// as screen sets it), which keeps out every other open but root's: a run
// as root asks.
bool in_exclusive_use(int fd);

[[gnu::cold]] void say_in_exclusive_use(const char *port);
