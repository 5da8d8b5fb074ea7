// What the system can tell of serial ports (see port_survey.h), on Linux;
// elsewhere each finds nothing.

#include "port_survey.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef MBPEEK_NO_NAME_LOOKUP
#include <grp.h>
#include <pwd.h>
#endif

#include "system/files.h"
#include "voice.h"

namespace {

// Whether the terminal the kernel names name has a driver behind it: a
// device of its own, and for the 8250 driver's ttyS ports, a UART found
// there (type 0 is none: a PC has fewer serial ports than ttyS names).
bool has_a_driver(const char *name)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "/sys/class/tty/%s/device", name);
    struct stat device = {};
    if (stat(path, &device) == -1)
        return false;
    if (strncmp(name, "ttyS", 4) != 0)
        return true;
    char type[16];
    snprintf(path, sizeof path, "/sys/class/tty/%s/type", name);
    return read_first_line(AT_FDCWD, path, type, sizeof type) && strcmp(type, "0") != 0;
}

// The name under /dev/serial/by-id that leads to device, where udev made one
// and it is found by deadline (now_milliseconds()).
void name_by_id(const char *device, char *by_id, size_t size, long long deadline)
{
    by_id[0] = '\0';
    const char folder[] = "/dev/serial/by-id";
    DIR *links = opendir(folder);
    if (links == nullptr)
        return;
    // The clock read at each link: resolving one may walk a long path.
    for (;;) {
        const struct dirent *entry = readdir(links);
        if (entry == nullptr || now_milliseconds() > deadline)
            break;
        if (entry->d_name[0] == '.')
            continue;
        char link[PATH_MAX];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "%s/%s", folder, entry->d_name);
        if (realpath(link, target) != nullptr && strcmp(target, device) == 0) {
            printable(link, by_id, size);
            break;
        }
    }
    closedir(links);
}

// A link's target, read relative to the folder open as dir, into target
// (of size bytes); false where it cannot be read or does not fit.
bool link_target(int dir, const char *name, char *target, size_t size)
{
    const ssize_t length = readlinkat(dir, name, target, size - 1);
    if (length <= 0 || static_cast<size_t>(length) >= size - 1)
        return false;
    target[length] = '\0';
    return true;
}

// Whether this process runs in the system's own pid namespace, where it
// may see every process (Linux's NSpid: one pid there, one more for each
// namespace it is nested in).
bool in_the_systems_pid_namespace()
{
    char status[4096];
    if (read_small_file(AT_FDCWD, "/proc/self/status", status, sizeof status) <= 0)
        return false;
    const char *line = strstr(status, "\nNSpid:");
    if (line == nullptr)
        return true; // a kernel older than pid namespaces' report
    line += strlen("\nNSpid:");
    const size_t length = strcspn(line, "\n");
    // One number: no blank or tab between two.
    size_t i = strspn(line, " \t");
    i += strspn(line + i, "0123456789");
    return i >= length || strspn(line + i, " \t") + i >= length;
}

// What a process, open as the folder dir (/proc/PID), has of the port at
// device: kYes or kNo, or kUnseen where this run may not look into its
// descriptors (another user's, one that does not let itself be looked
// at), or where they are not comparable (another mount namespace, whose
// paths are not this one's: a file at the port's path there may be any).
enum class Holds : uint8_t { kYes, kNo, kUnseen };

Holds holds_port(int dir, const char *device, const char *own_mounts, long long deadline)
{
    char mounts[64];
    if (!link_target(dir, "ns/mnt", mounts, sizeof mounts) || strcmp(mounts, own_mounts) != 0)
        return Holds::kUnseen;
    const int fd_dir = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *fds = fd_dir == -1 ? nullptr : fdopendir(fd_dir);
    if (fds == nullptr) {
        if (fd_dir != -1)
            close(fd_dir);
        return Holds::kUnseen;
    }
    Holds holds = Holds::kNo;
    for (int looked = 0; holds == Holds::kNo; looked++) {
        const struct dirent *entry = readdir(fds);
        if (entry == nullptr)
            break;
        // The path the system gives for each descriptor: the file itself
        // is never looked at, which on a server that no longer answers
        // would hang the run.
        char target[PATH_MAX];
        if (entry->d_name[0] != '.' &&
            link_target(dirfd(fds), entry->d_name, target, sizeof target) &&
            strcmp(target, device) == 0)
            holds = Holds::kYes;
        else if (looked % 256 == 255 && now_milliseconds() > deadline)
            holds = Holds::kUnseen;
    }
    closedir(fds);
    return holds;
}

} // namespace

int list_serial_ports(SerialPort (&ports)[kMostPortsListed])
{
    DIR *ttys = opendir("/sys/class/tty");
    if (ttys == nullptr)
        return 0;
    // The names, sorted, before the first kMostPortsListed are taken.
    char names[256][32];
    size_t count = 0;
    while (const struct dirent *entry = readdir(ttys)) {
        if (count == std::size(names))
            break;
        if (entry->d_name[0] == '.' || strlen(entry->d_name) >= sizeof names[0] ||
            !has_a_driver(entry->d_name))
            continue;
        char device[64];
        snprintf(device, sizeof device, "/dev/%s", entry->d_name);
        struct stat node = {};
        if (stat(device, &node) == 0 && S_ISCHR(node.st_mode))
            snprintf(names[count++], sizeof names[0], "%s", entry->d_name);
    }
    closedir(ttys);
    qsort(names, count, sizeof names[0], [](const void *a, const void *b) {
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    });
    // The by-id names looked for within a bound in time, as the scan of
    // /proc is: only root or udev may write there, yet a folder of a great
    // many links would hold a failed run for seconds.
    const long long deadline = now_milliseconds() + kScanMilliseconds;
    int listed = 0;
    for (size_t i = 0; i < count && listed < kMostPortsListed; i++, listed++) {
        // (The precision tells the compiler that each name fits.)
        snprintf(ports[listed].device, sizeof ports[listed].device, "/dev/%.*s",
                 static_cast<int>(sizeof names[i] - 1), names[i]);
        name_by_id(ports[listed].device, ports[listed].by_id, sizeof ports[listed].by_id, deadline);
    }
    return listed;
}

PortUsers find_port_users(const char *device)
{
    PortUsers found;
    found.everyone_seen = geteuid() == 0 && in_the_systems_pid_namespace();
    char own_mounts[64];
    struct stat port_file = {};
    const bool comparable =
        stat(device, &port_file) == 0 && S_ISCHR(port_file.st_mode) &&
        link_target(AT_FDCWD, "/proc/self/ns/mnt", own_mounts, sizeof own_mounts);
    DIR *processes = comparable ? opendir("/proc") : nullptr;
    if (processes == nullptr) {
        found.everyone_seen = false;
        return found;
    }
    // A scan bounded in time: a user may have a great many descriptors open.
    const long long deadline = now_milliseconds() + kScanMilliseconds;
    char own_pid[24];
    snprintf(own_pid, sizeof own_pid, "%ld", static_cast<long>(getpid()));
    while (found.count < kMostUsersNamed) {
        const struct dirent *entry = readdir(processes);
        if (entry == nullptr)
            break;
        if (!is_pid_name(entry->d_name) || strcmp(entry->d_name, own_pid) == 0)
            continue;
        if (now_milliseconds() > deadline) {
            found.everyone_seen = false;
            break;
        }
        // The process's folder held open: its descriptors and its name are
        // that one process's, though its pid pass to another meanwhile.
        char path[PATH_MAX];
        snprintf(path, sizeof path, "/proc/%s", entry->d_name);
        const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir == -1)
            continue;
        const Holds holds = holds_port(dir, device, own_mounts, deadline);
        if (holds == Holds::kUnseen)
            found.everyone_seen = false;
        char name[64] = "";
        if (holds == Holds::kYes)
            read_first_line(dir, "comm", name, sizeof name);
        close(dir);
        // Gone meanwhile, its name unread: not named.
        if (holds != Holds::kYes || name[0] == '\0')
            continue;
        PortUser &user = found.users[found.count++];
        user.pid = strtoll(entry->d_name, nullptr, 10);
        snprintf(user.name, sizeof user.name, "%s", name);
    }
    closedir(processes);
    return found;
}

bool has_port_open(long long pid, const char *device)
{
    char own_mounts[64];
    char path[64];
    snprintf(path, sizeof path, "/proc/%lld", pid);
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1)
        return false;
    const bool has_it =
        link_target(AT_FDCWD, "/proc/self/ns/mnt", own_mounts, sizeof own_mounts) &&
        holds_port(dir, device, own_mounts, now_milliseconds() + kScanMilliseconds) == Holds::kYes;
    close(dir);
    return has_it;
}

PortGroup port_group(const char *device)
{
    PortGroup group;
    struct stat port_file = {};
    if (stat(device, &port_file) == -1)
        return group;
    group.known = true;
    group.member = getegid() == port_file.st_gid;
    const int most = getgroups(0, nullptr);
    auto *groups =
        static_cast<gid_t *>(malloc(sizeof(gid_t) * static_cast<size_t>(most > 0 ? most : 1)));
    const int count = groups != nullptr && most > 0 ? getgroups(most, groups) : 0;
    for (int i = 0; i < count; i++)
        group.member = group.member || groups[i] == port_file.st_gid;
    free(groups);
    snprintf(group.name, sizeof group.name, "%u", static_cast<unsigned>(port_file.st_gid));
#ifndef MBPEEK_NO_NAME_LOOKUP
    if (const struct group *entry = getgrgid(port_file.st_gid)) {
        snprintf(group.name, sizeof group.name, "%s", entry->gr_name);
        const struct passwd *user = getpwuid(getuid());
        group.listed = user != nullptr && user->pw_gid == port_file.st_gid;
        for (char *const *member = entry->gr_mem; user != nullptr && *member != nullptr; member++)
            group.listed = group.listed || strcmp(*member, user->pw_name) == 0;
    }
#endif
    return group;
}
