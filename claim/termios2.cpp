// A line's exact settings (see termios2.h).

#include "termios2.h"

#include <cstring>

#if defined(__linux__) && __has_include(<asm/termbits.h>)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

#if defined(TCGETS2) && defined(TCSETS2)

// Reads, sets and compares a line's settings through the kernel's termios2, handed to callers as
// plain bytes so that the kernel's struct stays in here. Only bytes that a successful read filled
// are fit to be set or compared. Built without these ioctls, all three functions return false, and
// the callers go by the portable settings.
static_assert(sizeof(struct termios2) <= sizeof(ExactSettings::bytes),
              "room for the kernel's settings");

bool get_exact_settings(int fd, ExactSettings *settings)
{
    struct termios2 line = {};
    if (ioctl(fd, TCGETS2, &line) != 0)
        return false;
    memcpy(settings->bytes, &line, sizeof line);
    return true;
}

bool set_exact_settings(int fd, const ExactSettings &settings)
{
    struct termios2 line = {};
    memcpy(&line, settings.bytes, sizeof line);
    // Takes effect at once, like TCSANOW, without waiting for output to drain.
    return ioctl(fd, TCSETS2, &line) == 0;
}

bool same_exact_settings(const ExactSettings &a, const ExactSettings &b)
{
    struct termios2 first = {};
    struct termios2 second = {};
    memcpy(&first, a.bytes, sizeof first);
    memcpy(&second, b.bytes, sizeof second);
    // Compared field by field: the buffer's bytes past the struct are never filled in, and c_line
    // is left out.
    return first.c_iflag == second.c_iflag && first.c_oflag == second.c_oflag &&
           first.c_cflag == second.c_cflag && first.c_lflag == second.c_lflag &&
           first.c_ispeed == second.c_ispeed && first.c_ospeed == second.c_ospeed &&
           memcmp(first.c_cc, second.c_cc, sizeof first.c_cc) == 0;
}

#else

bool get_exact_settings(int, ExactSettings *) { return false; }

bool set_exact_settings(int, const ExactSettings &) { return false; }

bool same_exact_settings(const ExactSettings &, const ExactSettings &) { return false; }

#endif
