// A line's settings exactly as its driver holds them, custom speeds
// included (Linux's termios2: a speed set by number, 250000 bauds, say,
// which tcgetattr cannot carry). Kept apart: the kernel's own terminal
// header, which these need, does not mix with <termios.h>.
#pragma once

#include <cstddef>

struct ExactSettings {
    alignas(8) unsigned char bytes[96];
};

// Reads the settings of the terminal open as fd. False where the system
// has no such call or it fails (qemu-user does not pass it on): the
// caller falls back on tcgetattr. Async-signal-safe.
bool get_exact_settings(int fd, ExactSettings *settings);

// Sets them, as read. Async-signal-safe.
bool set_exact_settings(int fd, const ExactSettings &settings);

// Whether two readings hold the same settings, speeds included.
bool same_exact_settings(const ExactSettings &a, const ExactSettings &b);
