// mbpeek's own voice: each line it says on standard error, beside
// libmodbus's, begins "mbpeek: " and goes through tell(), which shows what
// the user or the system supplied (a port's name, a process's, a path)
// safely on a terminal.
#pragma once

#include <cstddef>

#ifdef _WIN32
#define MBPEEK_PRINTF_LIKE __attribute__((format(gnu_printf, 1, 2)))
#else
#define MBPEEK_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#endif

// Says one line on standard error: "mbpeek: ", format filled, a newline.
// format takes %s, %c, %d, %u (each with l or ll) and %%; each text given
// for %s or %c is shown printable (below), the format itself as it is.
// Written with one write(2) of at most 1024 bytes, cut there, and no
// memory taken: async-signal-safe, for the release that a signal makes.
MBPEEK_PRINTF_LIKE void tell(const char *format, ...);

// Copies text to out (of size bytes) with each byte outside printable
// ASCII (0x20 to 0x7E) as '?': control characters, C1 controls in any
// encoding and the rest could move the cursor, retitle the window, clear
// the screen of the terminal they reach or forge a line of mbpeek's own.
void printable(const char *text, char *out, size_t size);
