// virtual-slave: a Modbus RTU slave 1 on a pseudo-terminal, for the demo
// and the tests. It prints the path of the port (the terminal side) on its
// first line, then answers through libmodbus's server API on its own end
// of the line until it gets SIGTERM or SIGINT. With --fault it misbehaves
// the way real slaves and lines do, framing by hand the replies libmodbus
// would never send.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// openpty's header: glibc's, then macOS's and the BSDs', then FreeBSD's.
#if __has_include(<pty.h>)
#include <pty.h>
#elif __has_include(<util.h>)
#include <util.h>
#else
#include <libutil.h>
#endif

#include "modbus-crc.h"
#include "virtual-slave.h"

#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Modbus function codes, named here: libmodbus 3.0 keeps its names for
// them out of its public header.
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadInputRegisters = 0x04;

// The slave's address.
constexpr uint8_t kSlave = 1;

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
    ExceptionToAnotherFunction,
    BadCrc,
    WrongSlave,
    WrongFunction,
    WrongCount,
    Truncated,
    Garbage,
    Late,
    Hangup,
    Echo,
    OtherBaudRate,
    Trickle,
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
    {Fault::Exception, "exception",
     "with an exception, of the code --exception-code gives (2, Illegal data address)"},
    {Fault::ExceptionToAnotherFunction, "exception-to-function-4",
     "with an exception to function 4, of the code --exception-code gives"},
    {Fault::BadCrc, "bad-crc", "with a correct reply whose CRC is wrong"},
    {Fault::WrongSlave, "wrong-slave",
     "with a correct reply from the slave --reply-from gives (2)"},
    {Fault::WrongFunction, "wrong-function", "with a reply for function 4"},
    {Fault::WrongCount, "wrong-count", "with a well-formed reply carrying two registers"},
    {Fault::Truncated, "truncated", "with the first four bytes of a correct reply"},
    {Fault::Garbage, "garbage", "with 40 bytes of noise"},
    {Fault::Late, "late", "correctly, once libmodbus has given up waiting for it"},
    {Fault::Hangup, "hangup", "by closing the line and exiting"},
    {Fault::Echo, "echo",
     "with the request's own bytes, then a correct reply: an RS-485 adapter that hears itself"},
    {Fault::Trickle, "trickle",
     "with a reply that claims 251 bytes and sends one every 0.2 s, each within\n"
     "                    libmodbus's byte time-out of the one before"},
    {Fault::OtherBaudRate, "other-baud-rate",
     "with a correct reply sent at half the master's baud rate, 8N1: the bytes the\n"
     "                    master's UART reads of it"},
};

int usage(FILE *stream, const char *message)
{
    if (message != nullptr)
        fprintf(stream, "virtual-slave: %s\n", message);
    fprintf(
        stream,
        "usage: virtual-slave [--size N] [--set ADDR=VALUE]... [--fault MODE [--fault-count N]]\n"
        "                     [--record FILE] [--record-times FILE] [--exit-with-stdin]\n"
        "                     [--drop-noise] [--exception-code N] [--reply-from N]\n"
        "  --size N          holding registers 0..N-1 exist (default 0x10000: all 65536)\n"
        "  --set ADDR=VALUE  register ADDR holds VALUE\n"
        "  --record FILE     append every byte that arrives on the line to FILE\n"
        "  --record-times FILE\n"
        "                    append a line to FILE for each read of what arrives on\n"
        "                    the line: the time (seconds since 1970, to the\n"
        "                    microsecond) and the bytes, in hexadecimal\n"
        "  --drop-noise      keep from the slave the bytes before a request that\n"
        "                    cannot start one (any but its address, after a pause\n"
        "                    or a reply), as qemu's model of a Raspberry Pi's mini\n"
        "                    UART sends on each change of speed; still recorded\n"
        "  --exit-with-stdin stop when standard input closes, as when whoever\n"
        "                    started it (a test holding the other end) is gone\n"
        "  --exception-code N\n"
        "                    the code the exception fault answers with, 0 to FF\n"
        "                    (default 2), codes no Modbus names included\n"
        "  --reply-from N    the slave the wrong-slave fault answers as, 0 to FF\n"
        "                    (default 2)\n"
        "  --fault-count N   only the first N requests get the fault, the rest a\n"
        "                    correct answer (default: every one)\n"
        "  --fault MODE      how to answer a request:\n");
    for (const FaultMode &mode : kFaults)
        fprintf(stream, "    %-15s %s\n", mode.name, mode.help);
    fprintf(stream, "Every number is hexadecimal, with or without 0x.\n");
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

// How the hand-framed faults spoil a reply, as the command line says.
struct Spoils {
    uint8_t exception_code = 2; // MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS
    uint8_t reply_from = 2;     // the slave a wrong-slave reply comes from
};

// The reply to a one-register read of holding registers, framed here with
// its CRC, and spoiled where fault says: the slave, the function, the
// count, the CRC or the length.
std::vector<uint8_t> hand_framed_reply(Fault fault, const Spoils &spoils,
                                       const modbus_mapping_t *map, const uint8_t *request)
{
    int address = (request[2] << 8) | request[3];
    uint16_t value = address < map->nb_registers ? map->tab_registers[address] : 0;
    uint8_t slave = fault == Fault::WrongSlave ? spoils.reply_from : kSlave;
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

// The bytes a UART reads of frame sent at half its baud rate, 8N1: each
// bit the sender sends lasts two of the reader's. The reader takes each
// start bit (a 0 after the line rests at 1) and the 8 bits after it, low
// bit first, and passes over its stop bit whatever it holds, as a line
// that checks no parity and marks no framing error does.
std::vector<uint8_t> read_at_twice_the_rate(const std::vector<uint8_t> &frame)
{
    std::vector<int> bits;
    for (uint8_t byte : frame) {
        std::vector<int> sent = {0};
        for (int i = 0; i < 8; i++)
            sent.push_back((byte >> i) & 1);
        sent.push_back(1);
        for (int bit : sent)
            bits.insert(bits.end(), 2, bit);
    }
    bits.insert(bits.end(), 20, 1); // the line at rest after it
    std::vector<uint8_t> read;
    size_t at = 0;
    while (at + 10 <= bits.size()) {
        if (bits[at] != 0) {
            at++;
            continue;
        }
        uint8_t byte = 0;
        for (int i = 0; i < 8; i++)
            byte = static_cast<uint8_t>(byte | (bits[at + 1 + i] << i));
        read.push_back(byte);
        at += 10;
    }
    return read;
}

// Answers one request for slave 1 on the context's line as fault says;
// false if the line refused the reply.
bool answer(Fault fault, const Spoils &spoils, modbus_t *ctx, modbus_mapping_t *map,
            const uint8_t *request, int length)
{
    std::vector<uint8_t> frame;
    switch (fault) {
    case Fault::None:
        return modbus_reply(ctx, request, length, map) != -1;
    case Fault::Exception:
        // Framed here: libmodbus sends no code it has no name for.
        frame = {kSlave, static_cast<uint8_t>(request[1] | 0x80), spoils.exception_code};
        append_crc(frame);
        break;
    case Fault::ExceptionToAnotherFunction:
        frame = {kSlave, kReadInputRegisters | 0x80, spoils.exception_code};
        append_crc(frame);
        break;
    case Fault::Trickle: {
        // Until the reply is whole or a stop is asked for (the stop
        // signals stay blocked here, and are seen pending).
        const uint8_t start[] = {kSlave, kReadHoldingRegisters, 0xFB};
        if (!send_all(modbus_get_socket(ctx), start, sizeof start))
            return false;
        for (int i = 0; i < 0xFB + 2; i++) {
            usleep(200000);
            sigset_t pending;
            if (sigpending(&pending) == 0 &&
                (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1))
                return true;
            const uint8_t byte = 0;
            if (!send_all(modbus_get_socket(ctx), &byte, 1))
                return false;
        }
        return true;
    }
    case Fault::OtherBaudRate:
        frame = read_at_twice_the_rate(hand_framed_reply(Fault::HandFramed, spoils, map, request));
        break;
    case Fault::Silent:
    case Fault::Hangup: // handled by the caller, which ends the line
        return true;
    case Fault::Garbage:
        frame = noise();
        break;
    case Fault::Echo: {
        frame.assign(request, request + length);
        const std::vector<uint8_t> reply =
            hand_framed_reply(Fault::HandFramed, spoils, map, request);
        frame.insert(frame.end(), reply.begin(), reply.end());
        break;
    }
    case Fault::Late:
        usleep(kLateReplyMilliseconds * 1000);
        [[fallthrough]];
    case Fault::HandFramed:
    case Fault::BadCrc:
    case Fault::WrongSlave:
    case Fault::WrongFunction:
    case Fault::WrongCount:
    case Fault::Truncated:
        frame = hand_framed_reply(fault, spoils, map, request);
        break;
    }
    return send_all(modbus_get_socket(ctx), frame.data(), frame.size());
}

// Reads all of text as a hexadecimal number (0x optional); false if
// anything is left over or the value falls outside [low, high].
bool parse_number(const std::string &text, long low, long high, long *out)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text.c_str(), &end, 16);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high)
        return false;
    *out = value;
    return true;
}

// What the command line asks for.
struct Options {
    long size = 0x10000;
    std::vector<std::pair<long, long>> presets; // register, value
    Fault fault = Fault::None;
    long fault_count = -1; // requests that get the fault; -1: every one
    Spoils spoils;
    std::string record_path;
    std::string record_times_path;
    bool exit_with_stdin = false;
    bool drop_noise = false;
};

// Reads the command line into options. -1 to go on, or the status to end
// with (after the usage, or the help).
int read_options(const std::vector<std::string> &args, Options *options)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &option = args[i];
        if (option == "--help")
            return usage(stdout, nullptr);
        if (option == "--exit-with-stdin") {
            options->exit_with_stdin = true;
            continue;
        }
        if (option == "--drop-noise") {
            options->drop_noise = true;
            continue;
        }
        if (i + 1 >= args.size())
            return usage(("missing value for " + option).c_str());
        const std::string &value = args[++i];
        if (option == "--size") {
            if (!parse_number(value, 0, 0x10000, &options->size))
                return usage("--size takes a count from 0 to 0x10000");
        } else if (option == "--set") {
            size_t equals = value.find('=');
            long address = 0;
            long content = 0;
            if (equals == std::string::npos ||
                !parse_number(value.substr(0, equals), 0, 0xFFFF, &address) ||
                !parse_number(value.substr(equals + 1), 0, 0xFFFF, &content))
                return usage("--set takes ADDR=VALUE, both up to FFFF");
            options->presets.emplace_back(address, content);
        } else if (option == "--fault") {
            if (!find_fault(value, &options->fault))
                return usage(("unknown fault " + value).c_str());
        } else if (option == "--exception-code" || option == "--reply-from") {
            long number = 0;
            if (!parse_number(value, 0, 0xFF, &number))
                return usage((option + " takes a number from 0 to FF").c_str());
            (option == "--reply-from" ? options->spoils.reply_from
                                      : options->spoils.exception_code) =
                static_cast<uint8_t>(number);
        } else if (option == "--fault-count") {
            if (!parse_number(value, 0, 0x7FFFFFFF, &options->fault_count))
                return usage("--fault-count takes a count");
        } else if (option == "--record") {
            options->record_path = value;
        } else if (option == "--record-times") {
            options->record_times_path = value;
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    if (std::any_of(options->presets.begin(), options->presets.end(),
                    [options](const auto &preset) { return preset.first >= options->size; }))
        return usage("--set address lies beyond --size");
    return -1;
}

// The pseudo-terminal: the device's end of the line, where this Modbus
// slave sits (the pty's master side), and the port at the other end that a
// Modbus master opens by its path (the pty's terminal side).
struct Line {
    int device_end = -1;
    int port_end = -1;
    char port[256] = {};
};

bool open_line(Line *line)
{
    if (openpty(&line->device_end, &line->port_end, line->port, nullptr, nullptr) == -1) {
        perror("virtual-slave: openpty");
        return false;
    }
    // Raw from the start, so that nothing is echoed or translated between
    // two runs of a master; the port stays open here for the same reason.
    struct termios tios;
    tcgetattr(line->port_end, &tios);
    cfmakeraw(&tios);
    tcsetattr(line->port_end, TCSANOW, &tios);
    return true;
}

// SIGTERM and SIGINT ask for a stop. They stay blocked except while the
// slave waits (the mask returned, for ppoll), so a request is never missed
// between the check and the wait; threads started later inherit the
// block, so the signal always reaches the main thread.
sigset_t catch_stop_signals()
{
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
    return waiting_mask;
}

// Where the tap keeps what arrives on the line, and whether it keeps
// noise between frames from libmodbus.
struct Records {
    FILE *bytes = nullptr; // as they came
    FILE *timed = nullptr; // a line for each read, with its time
    bool drop_noise = false;
    bool any() const { return bytes != nullptr || timed != nullptr || drop_noise; }

    void keep(const uint8_t *data, size_t size) const
    {
        if (bytes != nullptr) {
            fwrite(data, 1, size, bytes);
            fflush(bytes);
        }
        if (timed != nullptr) {
            struct timespec now = {};
            clock_gettime(CLOCK_REALTIME, &now);
            fprintf(timed, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
            for (size_t i = 0; i < size; i++)
                fprintf(timed, " %02X", data[i]);
            fprintf(timed, "\n");
            fflush(timed);
        }
    }
};

// The pause after which a byte that arrives starts a new frame: past
// Modbus's 3.5 characters at 9600 baud, and short of the next request.
constexpr std::chrono::milliseconds kFramePause{20};

// Relays bytes between the line and libmodbus's side of a socket pair,
// keeping every byte that arrives on the line in records: all that reached
// the bus, not only what parsed as a request. Once libmodbus's side is shut
// down it records what is still waiting on the line and returns.
void tap(int line, int libmodbus_side, const Records &records)
{
    struct pollfd fds[2] = {{line, POLLIN, 0}, {libmodbus_side, POLLIN, 0}};
    uint8_t buffer[512];
    bool draining = false;
    // Dropping noise: after a pause, or once a reply has gone out, bytes
    // are dropped until this slave's address, which starts the next frame.
    auto last_byte = std::chrono::steady_clock::now() - kFramePause;
    bool seeking_frame = false;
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
            records.keep(buffer, static_cast<size_t>(got));
            size_t start = 0;
            if (records.drop_noise) {
                if (std::chrono::steady_clock::now() - last_byte >= kFramePause)
                    seeking_frame = true;
                while (seeking_frame && start < static_cast<size_t>(got) && buffer[start] != kSlave)
                    start++;
                seeking_frame = seeking_frame && start == static_cast<size_t>(got);
            }
            last_byte = std::chrono::steady_clock::now();
            if (!draining)
                send_all(libmodbus_side, buffer + start, static_cast<size_t>(got) - start);
        }
        if (fds[1].revents & POLLIN) {
            ssize_t got = read(libmodbus_side, buffer, sizeof buffer);
            if (got > 0) {
                send_all(line, buffer, static_cast<size_t>(got));
                seeking_frame = records.drop_noise;
            } else {
                draining = true;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            draining = true;
        }
        if (draining)
            fds[1].fd = -1;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return;
    }
}

// With records to keep, libmodbus talks to the line through the tap: a
// socket pair whose other side a thread relays to and from the line.
class Tap {
  public:
    // The descriptor libmodbus is to use: the line itself, or the tap's.
    int start(int line, const Records &records)
    {
        if (!records.any())
            return line;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) {
            perror("virtual-slave: socketpair");
            return -1;
        }
        libmodbus_side_ = pair[0];
        tap_side_ = pair[1];
        thread_ = std::thread(tap, line, tap_side_, records);
        return libmodbus_side_;
    }
    // Lets the thread record what is still waiting on the line, and ends it.
    ~Tap()
    {
        if (!thread_.joinable())
            return;
        shutdown(libmodbus_side_, SHUT_RDWR);
        thread_.join();
        close(libmodbus_side_);
        close(tap_side_);
    }

  private:
    int libmodbus_side_ = -1;
    int tap_side_ = -1;
    std::thread thread_;
};

// Answers requests on line until a stop is asked for, the line goes down,
// standard input closes (when watched) or the fault ends the exchange.
// The exit status.
int serve(modbus_t *ctx, modbus_mapping_t *map, const Options &options, int line,
          const sigset_t &waiting_mask)
{
    long faults_left = options.fault_count;
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_requested) {
        struct pollfd fds[2] = {{line, POLLIN, 0}, {options.exit_with_stdin ? 0 : -1, POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, &waiting_mask) == -1) {
            if (errno == EINTR)
                continue;
            perror("virtual-slave: ppoll");
            return 1;
        }
        if (fds[1].revents != 0) {
            char byte;
            if (read(0, &byte, 1) <= 0)
                return 0;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            fprintf(stderr, "virtual-slave: the line went down\n");
            return 1;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int length = modbus_receive(ctx, request);
        if (length <= 0)
            continue;
        Fault fault = faults_left == 0 ? Fault::None : options.fault;
        if (faults_left > 0)
            faults_left--;
        if (fault == Fault::Hangup)
            return 0;
        if (!answer(fault, options.spoils, ctx, map, request, length)) {
            perror("virtual-slave: write");
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    int status = read_options(std::vector<std::string>(argv + 1, argv + argc), &options);
    if (status != -1)
        return status;

    Records records;
    records.drop_noise = options.drop_noise;
    const std::pair<const std::string *, FILE **> outputs[] = {
        {&options.record_path, &records.bytes}, {&options.record_times_path, &records.timed}};
    for (auto [path, file] : outputs) {
        if (path->empty())
            continue;
        *file = fopen(path->c_str(), "ab");
        if (*file == nullptr) {
            perror(("virtual-slave: " + *path).c_str());
            return 1;
        }
    }

    Line line;
    if (!open_line(&line))
        return 1;

    modbus_t *ctx = modbus_new_rtu(line.port, 19200, 'N', 8, 2);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, static_cast<int>(options.size), 0);
    if (ctx == nullptr || map == nullptr) {
        fprintf(stderr, "virtual-slave: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (const auto &preset : options.presets)
        map->tab_registers[preset.first] = static_cast<uint16_t>(preset.second);
    modbus_set_slave(ctx, kSlave);

    const sigset_t waiting_mask = catch_stop_signals();
    status = 1;
    {
        Tap tap;
        int talk = tap.start(line.device_end, records);
        if (talk != -1) {
            modbus_set_socket(ctx, talk);
            printf("%s\n", line.port);
            fflush(stdout);
            status = serve(ctx, map, options, talk, waiting_mask);
        }
    }

    for (FILE *file : {records.bytes, records.timed})
        if (file != nullptr)
            fclose(file);
    modbus_mapping_free(map);
    modbus_free(ctx);
    close(line.device_end);
    close(line.port_end);
    return status;
}
