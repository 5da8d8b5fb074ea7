#include "exact_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

bool set_speed_by_number(int fd, unsigned baud)
{
    struct termios2 line = {};
    if (ioctl(fd, TCGETS2, &line) != 0)
        return false;
    line.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = baud;
    line.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &line) == 0;
}

unsigned speed_by_number(int fd)
{
    struct termios2 line = {};
    return ioctl(fd, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
}
