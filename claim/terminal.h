// What the terminal layer tells of a port that another program could use
// to reach into a run: names that lead to whichever terminal a process
// has, the sessions that have it as their terminal, and a hang-up.
#pragma once

#include <climits>
#include <cstddef>

#include <sys/types.h>

// Whether the device number is that of a name that leads to another
// terminal each time it is opened: /dev/tty (a process's own terminal),
// /dev/console, /dev/tty0 (the console's or the foreground one) and
// /dev/ptmx (a new pseudo-terminal's master at each open). No lock file or
// flock taken on one could be the terminal's.
bool is_terminal_alias(dev_t device);

// The name the kernel gives the character device, below /dev (Linux's
// /sys/dev/char/MAJOR:MINOR/uevent, or /dev/pts/N for a pseudo-terminal),
// into name; false where it gives none.
bool kernel_name(dev_t device, char (&name)[PATH_MAX]);

// The terminal that the alias open as fd leads to (TIOCGDEV), named as
// the kernel names it, into name; false where it leads to none that has a
// name.
bool alias_leads_to(int fd, char (&name)[PATH_MAX]);

// A session other than this run's own whose controlling terminal is the
// terminal device, where one is: the pid of its leader (or, where the
// leader cannot be seen, of the first process seen in it) and its name,
// printable. Every process in /proc is looked at, for
// kSessionScanMilliseconds at most: unseen is set where the scan ended
// at that bound first.
constexpr long long kSessionScanMilliseconds = 250;
struct OtherSession {
    bool found = false;
    bool unseen = false;
    long long pid = 0;
    char name[64] = "";
};
OtherSession other_session_on(dev_t terminal);

// Whether the terminal open as fd has been hung up, or its other end
// closed: what is open on it then reads nothing and writes nowhere.
bool hung_up(int fd);
