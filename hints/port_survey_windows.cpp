// What Windows can tell of serial ports (see port_survey.h): the COM
// ports it has. A COM port is one program's at a time, and what it says
// of access is said by the error itself.

#include "port_survey.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <windows.h>

int list_serial_ports(SerialPort (&ports)[kMostPortsListed])
{
    static char devices[65536];
    const DWORD size = QueryDosDeviceA(nullptr, devices, sizeof devices);
    if (size == 0)
        return 0;
    long numbers[256];
    size_t count = 0;
    for (const char *name = devices; *name != '\0' && count < std::size(numbers);
         name += strlen(name) + 1) {
        if (_strnicmp(name, "COM", 3) == 0 && name[3] != '\0' &&
            strspn(name + 3, "0123456789") == strlen(name + 3))
            numbers[count++] = strtol(name + 3, nullptr, 10);
    }
    std::sort(std::begin(numbers), std::begin(numbers) + count);
    int listed = 0;
    for (size_t i = 0; i < count && listed < kMostPortsListed; i++, listed++) {
        snprintf(ports[listed].device, sizeof ports[listed].device, "COM%ld", numbers[i]);
        ports[listed].by_id[0] = '\0';
    }
    return listed;
}

PortUsers find_port_users(const char *) { return {}; }

PortGroup port_group(const char *) { return {}; }
