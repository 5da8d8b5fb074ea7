// What the system can tell of serial ports, for a run that failed to say
// what to check: which serial ports there are, which other programs have
// a port open, and which group may open it. Each returns what it found;
// what_to_check.cpp words it. Each is cold, as the hints are.
#pragma once

#include <cstddef>

// The serial ports the system has, at most kMostPortsListed, sorted: on
// Linux each terminal with a driver behind it (a ttyS port only where a
// UART answers at it), with the /dev/serial/by-id/ name udev made for it,
// if any, as far as found within kScanMilliseconds; on Windows the COM
// ports.
constexpr int kMostPortsListed = 16;
struct SerialPort {
    char device[64];
    char by_id[256]; // "" for none
};
[[gnu::cold]] int list_serial_ports(SerialPort (&ports)[kMostPortsListed]);

// The other processes that have the port at device (its path resolved)
// open, among those this run may look into (every process as root, this
// user's own otherwise), at most kMostUsersNamed, looked for during
// kScanMilliseconds at most.
constexpr int kMostUsersNamed = 5;
constexpr long long kScanMilliseconds = 250;
struct PortUser {
    long long pid;
    char name[64];
};
struct PortUsers {
    PortUser users[kMostUsersNamed];
    int count = 0;
    // Every process could be looked into: as root, in the system's own
    // pid namespace, none in another mount namespace or closed to looks,
    // and the scan ended in time.
    bool everyone_seen = false;
};
[[gnu::cold]] PortUsers find_port_users(const char *device);

// Whether the process pid has the port at device (its path resolved) open,
// as far as this run may look into it (its own user's, or any as root), in
// its own mount namespace, within kScanMilliseconds.
[[gnu::cold]] bool has_port_open(long long pid, const char *device);

// The group the port at device belongs to, and whether this user is in it (by the
// process's own groups, which need no look-up of names): its name where
// names are resolved, else its number. known is false where the system
// cannot tell.
struct PortGroup {
    bool known = false;
    bool member = false;
    // The group database gives this user the group, though the process
    // lacks it: given since the session began (adduser), which counts
    // from the next login. Never where names are not resolved.
    bool listed = false;
    char name[64] = "";
};
[[gnu::cold]] PortGroup port_group(const char *device);
