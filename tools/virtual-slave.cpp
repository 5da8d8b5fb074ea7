// virtual-slave: a Modbus RTU slave 1 on a pseudo-terminal, for the demo
// and the tests. It prints the path of the terminal side on its first line,
// then answers through libmodbus's server API on the master side until it
// gets SIGTERM or SIGINT.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

int usage(const char *message)
{
    fprintf(stderr, "virtual-slave: %s\n", message);
    fprintf(stderr, "usage: virtual-slave [--size N] [--set ADDR=VALUE]...\n"
                    "  --size N          holding registers 0..N-1 exist (default 0x10000)\n"
                    "  --set ADDR=VALUE  register ADDR holds VALUE (both hexadecimal)\n");
    return 2;
}

// Reads all of text as a number in base (0: C prefixes); false if anything
// is left over or the value falls outside [low, high].
bool parse_number(const char *text, int base, long low, long high, long *out)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    *out = value;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    long size = 0x10000;
    std::vector<std::pair<long, long>> presets;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value for " + option).c_str());
        const char *value = argv[++i];
        if (option == "--size") {
            if (!parse_number(value, 0, 0, 0x10000, &size))
                return usage("--size takes a count from 0 to 0x10000");
        } else if (option == "--set") {
            std::string setting = value;
            size_t equals = setting.find('=');
            long address = 0;
            long content = 0;
            if (equals == std::string::npos ||
                !parse_number(setting.substr(0, equals).c_str(), 16, 0, 0xFFFF, &address) ||
                !parse_number(setting.substr(equals + 1).c_str(), 16, 0, 0xFFFF, &content))
                return usage("--set takes ADDR=VALUE, both hexadecimal up to FFFF");
            presets.emplace_back(address, content);
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    for (const auto &preset : presets)
        if (preset.first >= size)
            return usage("--set address lies beyond --size");

    int master = -1;
    int terminal = -1;
    char path[256];
    if (openpty(&master, &terminal, path, nullptr, nullptr) == -1) {
        perror("virtual-slave: openpty");
        return 1;
    }
    // Raw from the start, so that nothing is echoed or translated between
    // two runs of a client; the terminal side stays open for the same reason.
    struct termios tios;
    tcgetattr(terminal, &tios);
    cfmakeraw(&tios);
    tcsetattr(terminal, TCSANOW, &tios);

    modbus_t *ctx = modbus_new_rtu(path, 19200, 'N', 8, 2);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, static_cast<int>(size), 0);
    if (ctx == nullptr || map == nullptr) {
        fprintf(stderr, "virtual-slave: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (const auto &preset : presets)
        map->tab_registers[preset.first] = static_cast<uint16_t>(preset.second);
    modbus_set_slave(ctx, 1);
    modbus_set_socket(ctx, master);

    // Signals stay blocked except inside ppoll, so a stop request is never
    // missed between the check and the wait.
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stop_signals;
    sigset_t waiting_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);

    printf("%s\n", path);
    fflush(stdout);

    int status = 0;
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_requested) {
        struct pollfd line = {master, POLLIN, 0};
        int ready = ppoll(&line, 1, nullptr, &waiting_mask);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            perror("virtual-slave: ppoll");
            status = 1;
            break;
        }
        if (line.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            fprintf(stderr, "virtual-slave: the line went down\n");
            status = 1;
            break;
        }
        int length = modbus_receive(ctx, request);
        if (length > 0)
            modbus_reply(ctx, request, length, map);
    }

    modbus_mapping_free(map);
    modbus_free(ctx);
    close(master);
    close(terminal);
    return status;
}
