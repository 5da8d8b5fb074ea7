// virtual-slave: a Modbus RTU slave 1 on a pseudo-terminal, for the demo
// and the tests. It prints the path of the port (the terminal side) on its
// first line, then answers through libmodbus's server API on its own end
// of the line until it gets SIGTERM or SIGINT. With --fault it misbehaves the way real slaves and
// lines do, framing by hand the replies libmodbus would never send.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Modbus function codes, named here: libmodbus 3.0 keeps its names for
// them out of its public header.
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadInputRegisters = 0x04;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// How the slave answers a request. Each mode is named and explained once,
// in kFaults, which the option parsing and the usage read; answer()
// switches on it, so the compiler names a mode left without a handler.
enum class Fault : uint8_t {
    None,
    HandFramed,
    Silent,
    Exception,
    BadCrc,
    WrongSlave,
    WrongFunction,
    WrongCount,
    Truncated,
    Garbage,
    Late,
    Hangup,
};

struct FaultMode {
    // cppcheck-suppress unusedStructMember ; read in find_fault, through find_if
    Fault fault;
    const char *name;
    const char *help;
};

const FaultMode kFaults[] = {
    {Fault::None, "none", "through libmodbus, correctly (the default)"},
    {Fault::HandFramed, "hand-framed",
     "correctly, with a frame built here instead of by libmodbus"},
    {Fault::Silent, "silent", "never"},
    {Fault::Exception, "exception", "with exception 2, Illegal data address"},
    {Fault::BadCrc, "bad-crc", "with a correct reply whose CRC is wrong"},
    {Fault::WrongSlave, "wrong-slave", "with a correct reply from slave 2"},
    {Fault::WrongFunction, "wrong-function", "with a reply for function 4"},
    {Fault::WrongCount, "wrong-count", "with a well-formed reply carrying two registers"},
    {Fault::Truncated, "truncated", "with the first four bytes of a correct reply"},
    {Fault::Garbage, "garbage", "with 40 bytes of noise"},
    {Fault::Late, "late", "correctly, 0.7 s after the request"},
    {Fault::Hangup, "hangup", "by closing the line and exiting"},
};

int usage(FILE *stream, const char *message)
{
    if (message != nullptr)
        fprintf(stream, "virtual-slave: %s\n", message);
    fprintf(stream,
            "usage: virtual-slave [--size N] [--set ADDR=VALUE]... [--fault MODE] [--record FILE]\n"
            "                     [--exit-with-stdin]\n"
            "  --size N          holding registers 0..N-1 exist (default 0x10000)\n"
            "  --set ADDR=VALUE  register ADDR holds VALUE (both hexadecimal)\n"
            "  --record FILE     append every byte that arrives on the line to FILE\n"
            "  --exit-with-stdin stop when standard input closes, as when whoever\n"
            "                    started it (a test holding the other end) is gone\n"
            "  --fault MODE      how to answer a request:\n");
    for (const FaultMode &mode : kFaults)
        fprintf(stream, "    %-15s %s\n", mode.name, mode.help);
    return stream == stdout ? 0 : 2;
}

int usage(const char *message) { return usage(stderr, message); }

// The mode named name; false if there is none.
bool find_fault(const std::string &name, Fault *fault)
{
    const auto *mode = std::find_if(std::begin(kFaults), std::end(kFaults),
                                    [&name](const FaultMode &m) { return name == m.name; });
    if (mode == std::end(kFaults))
        return false;
    *fault = mode->fault;
    return true;
}

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF), sent
// low byte first.
void append_crc(std::vector<uint8_t> &frame)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// A reply from slave to function carrying the given registers, CRC included.
std::vector<uint8_t> reply_frame(uint8_t slave, uint8_t function,
                                 const std::vector<uint16_t> &registers)
{
    std::vector<uint8_t> frame = {slave, function, static_cast<uint8_t>(2 * registers.size())};
    for (uint16_t value : registers) {
        frame.push_back(static_cast<uint8_t>(value >> 8));
        frame.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    append_crc(frame);
    return frame;
}

bool send_all(int fd, const uint8_t *bytes, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t rc = write(fd, bytes + sent, size - sent);
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        sent += static_cast<size_t>(rc);
    }
    return true;
}

// Relays bytes between the line and libmodbus's side of a socket pair,
// appending every byte that arrives on the line to record: all that reached
// the bus, not only what parsed as a request. Once libmodbus's side is shut
// down it records what is still waiting on the line and returns.
void tap(int line, int libmodbus_side, FILE *record)
{
    struct pollfd fds[2] = {{line, POLLIN, 0}, {libmodbus_side, POLLIN, 0}};
    uint8_t buffer[512];
    bool draining = false;
    for (;;) {
        int ready = poll(fds, 2, draining ? 0 : -1);
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        if (fds[0].revents & POLLIN) {
            ssize_t got = read(line, buffer, sizeof buffer);
            if (got <= 0)
                return;
            fwrite(buffer, 1, static_cast<size_t>(got), record);
            fflush(record);
            if (!draining)
                send_all(libmodbus_side, buffer, static_cast<size_t>(got));
        }
        if (fds[1].revents & POLLIN) {
            ssize_t got = read(libmodbus_side, buffer, sizeof buffer);
            if (got > 0)
                send_all(line, buffer, static_cast<size_t>(got));
            else
                draining = true;
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            draining = true;
        }
        if (draining)
            fds[1].fd = -1;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return;
    }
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

// The reply to a one-register read of holding registers, framed here with
// its CRC, and spoiled where fault says: the slave, the function, the
// count, the CRC or the length.
std::vector<uint8_t> hand_framed_reply(Fault fault, const modbus_mapping_t *map,
                                       const uint8_t *request)
{
    int address = (request[2] << 8) | request[3];
    uint16_t value = address < map->nb_registers ? map->tab_registers[address] : 0;
    uint8_t slave = fault == Fault::WrongSlave ? 2 : 1;
    uint8_t function = fault == Fault::WrongFunction ? kReadInputRegisters : kReadHoldingRegisters;
    std::vector<uint16_t> registers(fault == Fault::WrongCount ? 2 : 1, value);
    std::vector<uint8_t> frame = reply_frame(slave, function, registers);
    if (fault == Fault::BadCrc)
        frame.back() ^= 0xFF;
    else if (fault == Fault::Truncated)
        frame.resize(4);
    return frame;
}

// 40 bytes of noise, the same every time.
std::vector<uint8_t> noise()
{
    std::vector<uint8_t> bytes;
    uint32_t state = 0x2545F491;
    for (int i = 0; i < 40; i++) {
        state = state * 1664525 + 1013904223;
        bytes.push_back(static_cast<uint8_t>(state >> 24));
    }
    return bytes;
}

// Answers one request for slave 1 on the context's line as fault says;
// false if the line refused the reply.
bool answer(Fault fault, modbus_t *ctx, modbus_mapping_t *map, const uint8_t *request, int length)
{
    std::vector<uint8_t> frame;
    switch (fault) {
    case Fault::None:
        return modbus_reply(ctx, request, length, map) != -1;
    case Fault::Exception:
        return modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) != -1;
    case Fault::Silent:
    case Fault::Hangup: // handled by the caller, which ends the line
        return true;
    case Fault::Garbage:
        frame = noise();
        break;
    case Fault::Late:
        usleep(700 * 1000);
        [[fallthrough]];
    case Fault::HandFramed:
    case Fault::BadCrc:
    case Fault::WrongSlave:
    case Fault::WrongFunction:
    case Fault::WrongCount:
    case Fault::Truncated:
        frame = hand_framed_reply(fault, map, request);
        break;
    }
    return send_all(modbus_get_socket(ctx), frame.data(), frame.size());
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    long size = 0x10000;
    Fault fault = Fault::None;
    std::vector<std::pair<long, long>> presets;
    FILE *record = nullptr;
    bool exit_with_stdin = false;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string &option = args[i];
        if (option == "--help")
            return usage(stdout, nullptr);
        if (option == "--exit-with-stdin") {
            exit_with_stdin = true;
            i--;
            continue;
        }
        if (i + 1 >= args.size())
            return usage(("missing value for " + option).c_str());
        const char *value = args[i + 1].c_str();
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
        } else if (option == "--fault") {
            if (!find_fault(value, &fault))
                return usage(("unknown fault " + args[i + 1]).c_str());
        } else if (option == "--record") {
            record = fopen(value, "ab");
            if (record == nullptr) {
                perror(("virtual-slave: " + args[i + 1]).c_str());
                return 1;
            }
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    if (std::any_of(presets.begin(), presets.end(),
                    [size](const auto &preset) { return preset.first >= size; }))
        return usage("--set address lies beyond --size");

    // The pseudo-terminal: the slave's end of the line, and the port at the
    // other end that a master opens by its path.
    int slave_end = -1;
    int port_end = -1;
    char port[256];
    if (openpty(&slave_end, &port_end, port, nullptr, nullptr) == -1) {
        perror("virtual-slave: openpty");
        return 1;
    }
    // Raw from the start, so that nothing is echoed or translated between
    // two runs of a master; the port stays open here for the same reason.
    struct termios tios;
    tcgetattr(port_end, &tios);
    cfmakeraw(&tios);
    tcsetattr(port_end, TCSANOW, &tios);

    modbus_t *ctx = modbus_new_rtu(port, 19200, 'N', 8, 2);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, static_cast<int>(size), 0);
    if (ctx == nullptr || map == nullptr) {
        fprintf(stderr, "virtual-slave: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (const auto &preset : presets)
        map->tab_registers[preset.first] = static_cast<uint16_t>(preset.second);
    modbus_set_slave(ctx, 1);

    // Signals stay blocked except inside ppoll, so a stop request is never
    // missed between the check and the wait; the tap thread started below
    // inherits the mask, so the signal always reaches the main thread.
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

    // libmodbus talks on the line itself, or through the tap when recording.
    int line = slave_end;
    int tap_side = -1;
    std::thread tap_thread;
    if (record != nullptr) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) {
            perror("virtual-slave: socketpair");
            return 1;
        }
        line = pair[0];
        tap_side = pair[1];
        tap_thread = std::thread(tap, slave_end, tap_side, record);
    }
    modbus_set_socket(ctx, line);

    printf("%s\n", port);
    fflush(stdout);

    int status = 0;
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_requested) {
        struct pollfd fds[2] = {{line, POLLIN, 0}, {exit_with_stdin ? 0 : -1, POLLIN, 0}};
        const struct pollfd &ready_line = fds[0];
        int ready = ppoll(fds, 2, nullptr, &waiting_mask);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            perror("virtual-slave: ppoll");
            status = 1;
            break;
        }
        if (fds[1].revents != 0) {
            char byte;
            if (read(0, &byte, 1) <= 0)
                break;
        }
        if (ready_line.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            fprintf(stderr, "virtual-slave: the line went down\n");
            status = 1;
            break;
        }
        int length = modbus_receive(ctx, request);
        if (length <= 0)
            continue;
        if (fault == Fault::Hangup)
            break;
        if (!answer(fault, ctx, map, request, length)) {
            perror("virtual-slave: write");
            status = 1;
            break;
        }
    }

    if (tap_thread.joinable()) {
        shutdown(line, SHUT_RDWR);
        tap_thread.join();
        fclose(record);
        close(line);
        close(tap_side);
    }
    modbus_mapping_free(map);
    modbus_free(ctx);
    close(slave_end);
    close(port_end);
    return status;
}
