// The port's claim on Windows (see claim.h): a COM port is one program's
// at a time, and a killed program's port is closed with it, so there is
// nothing to take and nothing to put back; the claim drives the library,
// with what its Windows backend needs.

#include "claim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

const char *library_port_name(const char *given, LibraryPortName *room)
{
    // COM10 and above open only as \\.\COM10: comN (in any case) with N of
    // 10 or more becomes that; any other name is left as given.
    if (_strnicmp(given, "com", 3) != 0)
        return given;
    const size_t digits = strspn(given + 3, "0123456789");
    if (digits == 0 || digits > 9 || given[3 + digits] != '\0')
        return given;
    const long number = strtol(given + 3, nullptr, 10);
    if (number < 10)
        return given;
    snprintf(room->name, sizeof room->name, "\\\\.\\COM%ld", number);
    return room->name;
}

void say_not_the_claimed_port(const char *, const char *) {}

Claim::Claim(modbus_t *ctx, const char *port) : ctx_(ctx), port_(port) {}

Claim::~Claim() { let_go(); }

const char *Claim::device() const { return port_; }

const char *Claim::alias_of() const { return ""; }

Claim::Line Claim::open_line(long, int *error)
{
    *error = EINVAL;
    if (step_ != kTaken)
        return kFailed;
    step_ = kDone;
    errno = 0;
    if (modbus_connect(ctx_) == -1) {
        // The backend does not set errno when it cannot open the port; the
        // system's last error says why.
        *error = errno;
        if (*error == 0) {
            switch (GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                *error = ENOENT;
                break;
            case ERROR_ACCESS_DENIED:
                *error = EACCES;
                break;
            default:
                *error = EIO;
                break;
            }
        }
        return kFailed;
    }
    *error = 0;
    // libmodbus 3.1.12 and later wait for a reply only on a descriptor
    // from 0 up, but their Windows backend keeps its port in a handle of
    // its own and leaves the descriptor at -1, so no reply could ever be
    // read. Any such value passes; nothing on Windows uses it.
    if (modbus_get_socket(ctx_) < 0)
        modbus_set_socket(ctx_, 0);
    line_opened_ = true;
    step_ = kLineOpen;
    return kOpen;
}

// The library's handle is its own alone: no hang-up to see, no other
// handle to compare it with, and no claim to hold a reply for.
Claim::Line Claim::line_now() const { return kOpen; }

Claim::Line Claim::still_open()
{
    if (step_ != kLineOpen)
        return kFailed;
    step_ = kChecked;
    return kOpen;
}

bool Claim::read(int address, uint16_t *value, int *error)
{
    *error = EINVAL;
    if (step_ != kChecked)
        return false;
    step_ = kDone;
    errno = 0;
    const bool answered = modbus_read_registers(ctx_, address, 1, value) == 1;
    *error = errno;
    library_held_ = true;
    return answered;
}

void Claim::let_go()
{
    step_ = kDone;
    if (line_opened_)
        modbus_close(ctx_);
    line_opened_ = false;
}
