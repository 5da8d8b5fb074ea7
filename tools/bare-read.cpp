// The floor scripts/bench holds mbpeek to: the same libmodbus calls, in the
// same order, with the same lines printed, and nothing of mbpeek's own (no
// checks, no claim of the port). Given --lock-floor, it also does what a
// lock file itself costs, which no run that takes one avoids: a draft of an
// unforeseeable name holding the pid, linked to LCK..NAME in the lock
// folder, the draft and the lock unlinked. Given --scan-floor, it does that
// and then what a run's look through every process for another session
// whose terminal the port is costs, once the line is open, which no run
// avoids either.
//   bare-read [--lock-floor | --scan-floor] PORT ADDRESS

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <modbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claim/terminal.h"

int main(int argc, char *argv[])
{
    const bool scan_floor = argc > 1 && strcmp(argv[1], "--scan-floor") == 0;
    const bool lock_floor = scan_floor || (argc > 1 && strcmp(argv[1], "--lock-floor") == 0);
    if (argc != 3 + static_cast<int>(lock_floor)) {
        fprintf(stderr, "usage: bare-read [--lock-floor | --scan-floor] PORT ADDRESS\n");
        return 2;
    }
    const char *port = argv[1 + static_cast<int>(lock_floor)];
    const int address =
        static_cast<int>(strtol(argv[2 + static_cast<int>(lock_floor)], nullptr, 16)) - 1;
    setvbuf(stdout, nullptr, _IONBF, 0);

    char lock[300] = "";
    if (lock_floor) {
        char draft[64] = "/var/lock/LTMP.XXXXXX";
        const char *last = strrchr(port, '/');
        snprintf(lock, sizeof lock, "/var/lock/LCK..%s", last != nullptr ? last + 1 : port);
        int fd = mkostemp(draft, O_CLOEXEC);
        char content[16];
        const int length =
            snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
        if (fd == -1 || fchmod(fd, 0644) == -1 ||
            write(fd, content, static_cast<size_t>(length)) != length || close(fd) == -1 ||
            link(draft, lock) == -1 || unlink(draft) == -1) {
            perror(lock);
            return 2;
        }
    }

    modbus_t *ctx = modbus_new_rtu(port, 19200, 'N', 8, 2);
    if (ctx == nullptr)
        return 1;
    modbus_set_debug(ctx, 1);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_slave(ctx, 1);
    printf("MODBUS_ERROR_RECOVERY_LINK = %d\n", MODBUS_ERROR_RECOVERY_LINK);
    int status = 1;
    if (modbus_connect(ctx) == 0) {
        struct stat line = {};
        if (scan_floor &&
            (fstat(modbus_get_socket(ctx), &line) == -1 || other_session_on(line.st_rdev).found))
            return 2;
        printf("modbus_read_registers(SLAVE %d, ADDRESS 0x%04X): ", 1,
               static_cast<unsigned>(address));
        uint16_t value = 0;
        if (modbus_read_registers(ctx, address, 1, &value) == 1) {
            printf("OK\nADDRESS 0x%04X, REG 0x%04X\n", static_cast<unsigned>(address), value);
            status = 0;
        } else {
            printf("FAILED\n");
        }
        modbus_close(ctx);
    }
    modbus_free(ctx);
    if (lock_floor)
        unlink(lock);
    return status;
}
