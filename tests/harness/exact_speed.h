// A line's speed set and read by number (Linux's termios2), custom speeds
// such as 250000 bauds included, which tcsetattr cannot set. Kept apart:
// the kernel's terminal header does not mix with <termios.h>.
#pragma once

// Sets the line open as fd to baud, both ways, by the system's name for it
// where it has one (57600), else by number; false when it cannot.
bool set_speed_by_number(int fd, unsigned baud);

// The speed the line open as fd sends at; 0 when it cannot be told.
unsigned speed_by_number(int fd);
