// What the system can tell of serial ports (see port_survey.h), on Linux;
// elsewhere each finds nothing.

#include "port_survey.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef MBPEEK_NO_NAME_LOOKUP
#include <grp.h>
#endif

#include "printable.h"

namespace {

// The first line of a small file, "" where it cannot be read.
void first_line(const char *path, char *text, size_t size)
{
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    const ssize_t got = read(fd, text, size - 1);
    text[got > 0 ? got : 0] = '\0';
    text[strcspn(text, "\n")] = '\0';
    close(fd);
}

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
    first_line(path, type, sizeof type);
    return type[0] != '\0' && strcmp(type, "0") != 0;
}

// The name under /dev/serial/by-id that leads to device, where udev made one.
void name_by_id(const char *device, char *by_id, size_t size)
{
    by_id[0] = '\0';
    const char folder[] = "/dev/serial/by-id";
    DIR *links = opendir(folder);
    if (links == nullptr)
        return;
    while (const struct dirent *entry = readdir(links)) {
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

// Whether the open descriptor at path (/proc/PID/fd/N) is the port, by
// the path the system gives for it: the file it is open on is never
// looked at, which a file on a server that no longer answers would hang.
bool is_port(const char *path, const char *port)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    return strcmp(target, port) == 0;
}

// Whether the process pid has the port open.
bool has_open(const char *pid, const char *port)
{
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "/proc/%s/fd", pid);
    DIR *fds = opendir(folder);
    if (fds == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const struct dirent *entry = readdir(fds);
        if (entry == nullptr)
            break;
        char path[PATH_MAX + 256];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        found = entry->d_name[0] != '.' && is_port(path, port);
    }
    closedir(fds);
    return found;
}

bool all_digits(const char *text)
{
    return *text != '\0' && strspn(text, "0123456789") == strlen(text);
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
    int listed = 0;
    for (size_t i = 0; i < count && listed < kMostPortsListed; i++, listed++) {
        char device[64];
        snprintf(device, sizeof device, "/dev/%s", names[i]);
        printable(device, ports[listed].device, sizeof ports[listed].device);
        name_by_id(device, ports[listed].by_id, sizeof ports[listed].by_id);
    }
    return listed;
}

PortUsers find_port_users(const char *port)
{
    PortUsers found;
    found.everyone_seen = geteuid() == 0;
    char device[PATH_MAX];
    struct stat port_file = {};
    DIR *processes = nullptr;
    if (realpath(port, device) == nullptr || stat(device, &port_file) == -1 ||
        !S_ISCHR(port_file.st_mode) || (processes = opendir("/proc")) == nullptr)
        return found;
    char own_pid[24];
    snprintf(own_pid, sizeof own_pid, "%ld", static_cast<long>(getpid()));
    while (found.count < kMostUsersNamed) {
        const struct dirent *entry = readdir(processes);
        if (entry == nullptr)
            break;
        if (!all_digits(entry->d_name) || strcmp(entry->d_name, own_pid) == 0 ||
            !has_open(entry->d_name, device))
            continue;
        PortUser &user = found.users[found.count++];
        user.pid = strtoll(entry->d_name, nullptr, 10);
        char path[PATH_MAX];
        char name[64];
        snprintf(path, sizeof path, "/proc/%s/comm", entry->d_name);
        first_line(path, name, sizeof name);
        printable(name, user.name, sizeof user.name);
    }
    closedir(processes);
    return found;
}

PortGroup port_group(const char *port)
{
    PortGroup group;
    struct stat port_file = {};
    if (stat(port, &port_file) == -1)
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
    if (const struct group *entry = getgrgid(port_file.st_gid))
        printable(entry->gr_name, group.name, sizeof group.name);
#endif
    return group;
}
