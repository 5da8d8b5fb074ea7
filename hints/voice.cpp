// mbpeek's own voice (see voice.h).

#include "voice.h"

#include <cstdarg>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Builds a message in a fixed buffer on the stack and writes it to standard error without stdio or
// allocation. tell() walks its format once, handing literal characters and converted arguments to
// a Line, which drops what does not fit; say() then adds the newline and writes it out.
// printable() applies the same byte test to a caller's buffer.
bool shown_as_is(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7e;
}

// A line being made, cut where it would not fit with its newline.
class Line {
  public:
    void put(char c)
    {
        // The last byte stays free, so say() can append its newline without a check, even to a cut
        // line.
        if (length_ < sizeof text_ - 1)
            text_[length_++] = c;
    }
    void put_text(const char *text)
    {
        for (; *text != '\0'; text++)
            put(*text);
    }
    void put_shown(const char *text)
    {
        if (text == nullptr)
            text = "";
        for (; *text != '\0'; text++)
            put(shown_as_is(*text) ? *text : '?');
    }
    // In decimal, by subtraction: no division, which on a 32-bit machine
    // would call a helper from libgcc_s.
    void put_unsigned(unsigned long long value)
    {
        // Skips leading zeros but keeps inner ones: 205 gives '2' at 100, '0' at 10 as started is
        // set, '5' at 1. For 0, power == 1 forces the one digit.
        bool started = false;
        for (unsigned long long power = 10000000000000000000ULL; power != 0;
             power = next_power_down(power)) {
            char digit = '0';
            while (value >= power) {
                value -= power;
                digit++;
            }
            if (digit != '0' || started || power == 1) {
                put(digit);
                started = true;
            }
        }
    }
    void put_signed(long long value)
    {
        if (value < 0) {
            put('-');
            // Negated as unsigned, since the lowest long long has no positive counterpart.
            put_unsigned(0ULL - static_cast<unsigned long long>(value));
        } else {
            put_unsigned(static_cast<unsigned long long>(value));
        }
    }
    void say()
    {
        text_[length_++] = '\n';
        size_t written = 0;
        while (written < length_) {
#ifdef _WIN32
            const int n = _write(2, text_ + written, static_cast<unsigned>(length_ - written));
#else
            const ssize_t n = write(STDERR_FILENO, text_ + written, length_ - written);
#endif
            // Nothing to do where standard error is gone.
            if (n <= 0)
                return;
            // A short write is resumed from where it stopped.
            written += static_cast<size_t>(n);
        }
    }

  private:
    static unsigned long long next_power_down(unsigned long long power)
    {
        unsigned long long next = 1;
        if (power == 1)
            return 0;
        // The largest power of ten below power: multiplied up, not divided.
        while (next * 10 < power)
            next *= 10;
        return next;
    }
    char text_[1024] = {};
    size_t length_ = 0;
};

} // namespace

void tell(const char *format, ...)
{
    Line line;
    line.put_text("mbpeek: ");
    va_list args;
    va_start(args, format);
    for (const char *at = format; *at != '\0'; at++) {
        if (*at != '%') {
            line.put(*at);
            continue;
        }
        int longs = 0;
        while (at[1] == 'l') {
            longs++;
            at++;
        }
        // The type read must match the one passed, so the count of l picks it.
        switch (at[1]) {
        case 's':
            line.put_shown(va_arg(args, const char *));
            break;
        case 'c': {
            const char text[2] = {static_cast<char>(va_arg(args, int)), '\0'};
            line.put_shown(text);
            break;
        }
        case 'd':
            line.put_signed(longs >= 2   ? va_arg(args, long long)
                            : longs == 1 ? va_arg(args, long)
                                         : va_arg(args, int));
            break;
        case 'u':
            line.put_unsigned(longs >= 2   ? va_arg(args, unsigned long long)
                              : longs == 1 ? va_arg(args, unsigned long)
                                           : va_arg(args, unsigned));
            break;
        case '\0':
            // A lone % ends the format: stepping back offsets the two increments that follow, so
            // the loop stops at the NUL, not past it.
            at--;
            break;
        default:
            // Covers %%, and takes no argument.
            line.put(at[1]);
            break;
        }
        at++;
    }
    va_end(args);
    line.say();
}

void printable(const char *text, char *out, size_t size)
{
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; i++)
        out[i] = shown_as_is(text[i]) ? text[i] : '?';
    out[i] = '\0';
}
