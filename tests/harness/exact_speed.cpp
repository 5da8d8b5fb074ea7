/*
 * Sets and reads a terminal's speed through termios2, whose speed fields hold the bauds as plain
 * numbers. The setter starts from the line's present settings, so its other modes stay.
 */
#include "exact_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

// The speeds the system names, as tcsetattr sets them; any other is set
// by number (BOTHER).
struct NamedSpeed {
    unsigned baud;
    unsigned name;
};
constexpr NamedSpeed kNamedSpeeds[] = {{9600, B9600},   {19200, B19200},   {38400, B38400},
                                       {57600, B57600}, {115200, B115200}, {230400, B230400}};

} // namespace

bool set_speed_by_number(int fd, unsigned baud)
{
    struct termios2 line = {};
    if (ioctl(fd, TCGETS2, &line) != 0)
        return false;
    unsigned name = BOTHER;
    for (const NamedSpeed &speed : kNamedSpeeds)
        if (speed.baud == baud)
            name = speed.name;
    // Both speed codes are cleared first, as bits left over would mix with name. An input code of
    // zero makes input follow output.
    line.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= name;
    line.c_ispeed = baud;
    line.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &line) == 0;
}

unsigned speed_by_number(int fd)
{
    struct termios2 line = {};
    return ioctl(fd, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
}
