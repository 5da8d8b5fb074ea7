// Text shown safely (see printable.h).

#include "printable.h"

// Replaces bytes one for one and cuts the text to leave room for the NUL; size must be at least 1.
void printable(const char *text, char *out, size_t size)
{
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out[i] = byte < 0x20 || byte > 0x7e ? '?' : text[i];
    }
    out[i] = '\0';
}
