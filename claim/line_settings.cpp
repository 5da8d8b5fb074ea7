// The line's settings (see line_settings.h).

#include "line_settings.h"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <termios.h>

#include "hints/voice.h"
#include "termios2.h"

namespace {

// The settings of a line, as tcgetattr gives them, and exactly, where
// the system tells (custom speeds included).
struct Settings {
    struct termios portable;
    ExactSettings exact;
    bool exact_known;
};

// Reads them: exactly where the system tells, and as tcgetattr gives them
// where it does not, or where the portable ones are asked for too.
bool read_settings(int fd, Settings *settings, bool portable_too)
{
    settings->exact_known = get_exact_settings(fd, &settings->exact);
    return (settings->exact_known && !portable_too) || tcgetattr(fd, &settings->portable) == 0;
}

// The settings the run found and those the library gave the line, each
// with whether it is known. Read by the signal handler.
volatile sig_atomic_t found_settings_known = 0;
volatile sig_atomic_t run_settings_known = 0;
Settings found_settings;
Settings run_settings;

bool same_settings(const Settings &x, const Settings &y)
{
    if (x.exact_known && y.exact_known)
        return same_exact_settings(x.exact, y.exact);
    const struct termios &a = x.portable;
    const struct termios &b = y.portable;
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || cfgetispeed(&a) != cfgetispeed(&b) ||
        cfgetospeed(&a) != cfgetospeed(&b))
        return false;
    for (size_t i = 0; i < std::size(a.c_cc); i++)
        if (a.c_cc[i] != b.c_cc[i])
            return false;
    return true;
}

// The baud rates a line may run at, as the system names them.
struct Speed {
    speed_t name;
    long baud;
};
constexpr Speed kSpeeds[] = {{B50, 50},         {B75, 75},        {B110, 110},     {B134, 134},
                             {B150, 150},       {B200, 200},      {B300, 300},     {B600, 600},
                             {B1200, 1200},     {B1800, 1800},    {B2400, 2400},   {B4800, 4800},
                             {B9600, 9600},     {B19200, 19200},  {B38400, 38400}, {B57600, 57600},
                             {B115200, 115200}, {B230400, 230400}};

} // namespace

bool note_found_settings(int fd)
{
    found_settings_known = read_settings(fd, &found_settings, false);
    return found_settings_known != 0;
}

void note_run_settings(int fd)
{
    if (found_settings_known != 0 && read_settings(fd, &run_settings, true))
        run_settings_known = 1;
}

SettingsBack put_settings_back_if_ours(int fd, bool after_hang_up)
{
    if (found_settings_known == 0)
        return SettingsBack::kPut;
    Settings now;
    if (run_settings_known != 0 && !after_hang_up) {
        if (!read_settings(fd, &now, !run_settings.exact_known))
            return SettingsBack::kNotPut;
        // Not the run's: as found already (the library's own close in link
        // recovery puts back what it found), or another program's.
        if (!same_settings(now, run_settings)) {
            found_settings_known = 0;
            return same_settings(now, found_settings) ? SettingsBack::kPut : SettingsBack::kLeft;
        }
    }
    const bool set = found_settings.exact_known
                         ? set_exact_settings(fd, found_settings.exact)
                         : tcsetattr(fd, TCSANOW, &found_settings.portable) == 0;
    if (!set)
        return SettingsBack::kNotPut;
    found_settings_known = 0;
    return SettingsBack::kPut;
}

void say_what_the_line_runs(const char *port, long baud)
{
    if (run_settings_known == 0)
        return;
    const struct termios &line = run_settings.portable;
    const tcflag_t size = line.c_cflag & CSIZE;
    const int data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char parity = (line.c_cflag & PARENB) == 0   ? 'N'
                        : (line.c_cflag & PARODD) != 0 ? 'O'
                                                       : 'E';
    const int stop_bits = (line.c_cflag & CSTOPB) != 0 ? 2 : 1;
    long line_baud = 0;
    for (const Speed &speed : kSpeeds)
        if (cfgetospeed(&line) == speed.name)
            line_baud = speed.baud;

    char lacks[128] = "";
    auto lack = [&lacks](const char *what) {
        snprintf(lacks + strlen(lacks), sizeof lacks - strlen(lacks), "%s%s",
                 lacks[0] == '\0' ? "" : ", ", what);
    };
    if (stop_bits != 2)
        lack("no second stop bit");
    if (data_bits != 8)
        lack("no 8 data bits");
    if (parity != 'N')
        lack("no line without parity");
    char asked_baud[32];
    snprintf(asked_baud, sizeof asked_baud, "no %ld bauds", baud);
    if (line_baud != baud)
        lack(asked_baud);
    if (lacks[0] == '\0')
        return;
    char at[48] = "";
    if (line_baud != baud)
        snprintf(at, sizeof at, line_baud != 0 ? " at %ld bauds" : " at another baud rate",
                 line_baud);
    tell("%s runs %d%c%d%s: its driver takes %s", port, data_bits, parity, stop_bits, at, lacks);
}
