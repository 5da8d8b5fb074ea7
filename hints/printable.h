// Text that the system supplied, shown safely on a terminal.
#pragma once

#include <cstddef>

// Copies text to out (of size bytes) with each byte outside printable
// ASCII (0x20 to 0x7E) as '?': control characters, C1 controls in any
// encoding and the rest could move the cursor, retitle the window or
// clear the screen of the terminal they reach. For what the system
// supplied, which another user may have chosen: a process name, a lock
// file's path, a device's name.
void printable(const char *text, char *out, size_t size);
