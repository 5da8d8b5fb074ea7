// mbpeek: read one holding register from Modbus RTU slave 1 and show the
// library's trace of every frame on the way.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <modbus.h>

namespace {

constexpr int kSlave = 1;
constexpr long kDefaultBaud = 19200;
constexpr long kBauds[] = {9600, 19200, 38400, 57600, 115200};
// libmodbus sends only the low 16 bits of a register address, so the
// argument (one more than the protocol address) must stay within 1..0x10000
// for the value shown to belong to the address shown.
constexpr long kFirstAddress = 0x1;
constexpr long kLastAddress = 0x10000;

struct ContextDeleter {
    void operator()(modbus_t *ctx) const { modbus_free(ctx); }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

} // namespace

int main(int argc, char *argv[])
{
    // The library writes its trace through the same stdio streams; line
    // buffering keeps its lines, ours and the errors in call order even
    // when both streams go to one pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const int nargs = argc - 1;
    if (nargs < 2) {
        printf("MBPEEK compiled with libmodbus version %s on %s at %s\n\n",
               LIBMODBUS_VERSION_STRING, __DATE__, __TIME__);
        puts("Usage: mbpeek port address [baud]");
        printf("Default baud is %ld\n\n", kDefaultBaud);
        puts("Example:");
        puts("./mbpeek com1 0x1FF");
        return -1;
    }

    const char *port = argv[1];
    long given_address = strtol(argv[2], nullptr, 16);
    if (given_address < kFirstAddress || given_address > kLastAddress) {
        printf("Invalid address: %s\n", argv[2]);
        puts("Supported addresses: 0x1 to 0x10000");
        return -1;
    }
    int address = static_cast<int>(given_address - 1);

    long baud = kDefaultBaud;
    if (nargs == 3) {
        baud = strtol(argv[3], nullptr, 10);
        if (std::find(std::begin(kBauds), std::end(kBauds), baud) == std::end(kBauds)) {
            printf("Invalid baud: %ld\n", baud);
            puts("Supported bauds: 9600, 19200, 38400, 57600, 115200");
            return -1;
        }
    }

    Context ctx(modbus_new_rtu(port, static_cast<int>(baud), 'N', 8, 2));
    if (!ctx) {
        fprintf(stderr, "Unable to allocate libmodbus context\n");
        return -1;
    }

    modbus_set_debug(ctx.get(), 1);
    modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_slave(ctx.get(), kSlave);
    printf("MODBUS_ERROR_RECOVERY_LINK = %d\n", MODBUS_ERROR_RECOVERY_LINK);

    if (modbus_connect(ctx.get()) == -1) {
        fprintf(stderr, "ERROR Connection failed: %s\n", modbus_strerror(errno));
        return -1;
    }

    printf("modbus_read_registers(SLAVE %d, ADDRESS 0x%04X): ", kSlave,
           static_cast<unsigned>(address));
    uint16_t value = 0;
    int status = -1;
    if (modbus_read_registers(ctx.get(), address, 1, &value) == 1) {
        puts("OK");
        printf("ADDRESS 0x%04X, REG 0x%04X\n", static_cast<unsigned>(address),
               static_cast<unsigned>(value));
        status = 0;
    } else {
        puts("FAILED");
    }

    modbus_close(ctx.get());
    return status;
}
