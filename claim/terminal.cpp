// What the terminal layer tells of a port (see terminal.h): Linux's device
// numbers, /proc and /sys; built for Linux alone.

#include "terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include "hints/voice.h"
#include "holders.h"
#include "system/files.h"

namespace {

// The number at text, skipping the blanks before it; the end of it in *end.
long long number_at(const char *text, const char **end)
{
    while (*text == ' ')
        text++;
    const bool negative = *text == '-';
    text += negative ? 1 : 0;
    long long number = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        number = number * 10 + (*text - '0');
    *end = text;
    return negative ? -number : number;
}

// What /proc/PID/stat says of a process's session and terminal: false
// where it cannot be read. The process's name, in brackets, may hold
// blanks and brackets of its own: the fields are read after the last ')'
// (the state, then the parent, the group, the session and the terminal).
// Read by hand: scanf's code would be pages more on every run's way.
bool session_and_terminal(const char *pid, long long *session, unsigned long long *terminal)
{
    char path[40];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    char stat[512];
    if (read_small_file(AT_FDCWD, path, stat, sizeof stat) <= 0)
        return false;
    const char *field = strrchr(stat, ')');
    if (field == nullptr || field[1] != ' ' || field[2] == '\0' || field[3] != ' ')
        return false;
    field += 3;
    long long fields[4] = {};
    for (long long &value : fields) {
        if (*field != ' ')
            return false;
        value = number_at(field, &field);
    }
    *session = fields[2];
    *terminal = static_cast<unsigned long long>(fields[3]);
    return true;
}

} // namespace

bool is_terminal_alias(dev_t device)
{
    const unsigned int major_number = major(device);
    const unsigned int minor_number = minor(device);
    return (major_number == 5 && minor_number <= 2) || (major_number == 4 && minor_number == 0);
}

bool kernel_name(dev_t device, char (&name)[PATH_MAX])
{
    const unsigned int major_number = major(device);
    const unsigned int minor_number = minor(device);
    // Pseudo-terminals' slaves have no entry in /sys: majors 136 to 143.
    if (major_number >= 136 && major_number <= 143) {
        snprintf(name, sizeof name, "/dev/pts/%u", (major_number - 136) * 256 + minor_number);
        return true;
    }
    char path[96];
    snprintf(path, sizeof path, "/sys/dev/char/%u:%u/uevent", major_number, minor_number);
    char uevent[512];
    if (read_small_file(AT_FDCWD, path, uevent, sizeof uevent) <= 0)
        return false;
    const char *line = strstr(uevent, "DEVNAME=");
    if (line == nullptr || (line != uevent && line[-1] != '\n'))
        return false;
    line += 8;
    const int length = static_cast<int>(strcspn(line, "\n"));
    return length > 0 &&
           snprintf(name, sizeof name, "/dev/%.*s", length, line) < static_cast<int>(sizeof name);
}

[[gnu::cold]] bool alias_leads_to(int fd, char (&name)[PATH_MAX])
{
#ifdef TIOCGDEV
    unsigned int device = 0;
    if (ioctl(fd, TIOCGDEV, &device) == 0 && !is_terminal_alias(device) &&
        kernel_name(device, name))
        return true;
#else
    (void)fd;
#endif
    name[0] = '\0';
    return false;
}

OtherSession other_session_on(dev_t terminal)
{
    OtherSession other;
    // The folder read a part at a time into a buffer on the stack, not
    // through opendir's, which would take and touch memory of its own.
    const int processes = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (processes == -1)
        return other;
    const long long own_session = getsid(0);
    // The run's own, in its own session, is not read at all: an emulator
    // (qemu-user) makes a file of its own for it, which a file-size limit
    // of 0 would end the run on.
    char own_pid[24];
    snprintf(own_pid, sizeof own_pid, "%ld", static_cast<long>(getpid()));
    const long long deadline = now_milliseconds() + kSessionScanMilliseconds;
    long long session = 0;
    int looked = 0;
    alignas(8) char entries[2048];
    for (ssize_t size; !other.found && !other.unseen &&
                       (size = getdents64(processes, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < size && !other.found;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (!is_pid_name(entry->d_name) || strcmp(entry->d_name, own_pid) == 0)
                continue;
            if (++looked % 64 == 0 && now_milliseconds() > deadline) {
                other.unseen = true;
                break;
            }
            unsigned long long tty_nr = 0;
            if (!session_and_terminal(entry->d_name, &session, &tty_nr) || session == own_session ||
                tty_nr == 0)
                continue;
            const unsigned long long major_number = (tty_nr >> 8) & 0xfff;
            const unsigned long long minor_number = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
            if (major_number == major(terminal) && minor_number == minor(terminal)) {
                other.found = true;
                other.pid = strtoll(entry->d_name, nullptr, 10);
            }
        }
    }
    close(processes);
    if (other.found) {
        // The session's leader names it best; where it cannot be seen (or
        // has ended), the process seen in it.
        long long leaders_session = 0;
        unsigned long long leaders_terminal = 0;
        char leader[24];
        snprintf(leader, sizeof leader, "%lld", session);
        if (session > 0 && session_and_terminal(leader, &leaders_session, &leaders_terminal) &&
            leaders_session == session) {
            program_name(session, other.name, sizeof other.name);
            if (other.name[0] != '\0')
                other.pid = session;
        }
        if (other.name[0] == '\0')
            program_name(other.pid, other.name, sizeof other.name);
    }
    return other;
}

bool hung_up(int fd)
{
    struct pollfd line = {fd, 0, 0};
    return poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR)) != 0;
}
