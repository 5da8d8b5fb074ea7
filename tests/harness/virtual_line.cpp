/*
 * Runs the slave as a child process joined by two pipes: one is its stdin, the other brings back
 * the name of its terminal. Construction waits for that name, then opens the port and holds it
 * until destruction. Both stop and wait_for_exit finish in the same reap, after which the pid and
 * the pipes are given up. The free functions read or change the settings of a terminal the caller
 * has opened.
 */
#include "virtual_line.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "lock_plants.h"

const std::string &virtual_slave_program()
{
    // Chosen once, at the first call; an empty or non-executable path falls back to the
    // compiled-in one.
    static const std::string program = [] {
        const std::string &built = command_under_test().virtual_slave;
        return !built.empty() && access(built.c_str(), X_OK) == 0 ? built
                                                                  : std::string(VIRTUAL_SLAVE_PATH);
    }();
    return program;
}

VirtualSlave::VirtualSlave(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {virtual_slave_program(), "--exit-with-stdin"};
    argv.insert(argv.end(), options.begin(), options.end());
    int in_pipe[2];
    make_pipe(in_pipe);
    Descriptor in_read(in_pipe[0]);
    lifeline_.reset(in_pipe[1]);
    int out_pipe[2];
    make_pipe(out_pipe);
    Descriptor out_write(out_pipe[1]);
    out_.reset(out_pipe[0]);
    pid_ = spawn(argv, {in_read.get(), out_write.get(), 2});
    in_read.reset();
    // If the parent kept this write end, a slave that died early would never show as end of file
    // on out_.
    out_write.reset();

    // The first line is the port; give it a few seconds at most.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string first;
    while (first.find('\n') == std::string::npos && Clock::now() < deadline) {
        struct pollfd fd = {out_.get(), POLLIN, 0};
        // Waits 100 ms at most, so that the deadline is checked again while nothing comes.
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char c;
        if (read(out_.get(), &c, 1) != 1)
            break;
        first += c;
    }
    // A timeout and an early end of output both arrive here, as text without a final newline.
    if (first.empty() || first.back() != '\n') {
        stop();
        throw std::runtime_error("virtual-slave did not report its port");
    }
    first.pop_back();
    port_ = first;
    keeper_.reset(open_port(port_));
    if (keeper_.get() == -1) {
        stop();
        throw std::runtime_error(port_ + ": " + strerror(errno));
    }
    for (const auto &path : lock_paths_of(port_))
        stale_locks_.emplace_back(path, true);
}

VirtualSlave::~VirtualSlave()
{
    // While the port's name is still this line's (the keeper holds it),
    // so that no other test's port of the same name can be meant.
    for (const auto &path : lock_paths_of(port_))
        if (!held_by_live_process(path))
            unlink(path.c_str());
    stop();
}

int VirtualSlave::stop()
{
    // Once reaped, pid_ is -1, and kill with -1 would signal every process it is allowed to.
    if (pid_ > 0)
        kill(pid_, SIGTERM);
    return wait_for_exit(5);
}

int VirtualSlave::wait_for_exit(double timeout_seconds)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_seconds));
    bool killed = false;
    int status = reap(pid_, deadline, &killed);
    // From here a second stop or wait returns -1 at once and cannot hit a reused pid. The lifeline
    // closes only after the reap, since closing it sooner would itself end the slave.
    pid_ = -1;
    lifeline_.reset();
    out_.reset();
    return status;
}

int open_port(const std::string &port)
{
    return open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

std::string settings_of(int fd)
{
    struct termios tios = {};
    if (tcgetattr(fd, &tios) == -1)
        return std::string("tcgetattr: ") + strerror(errno);
    char text[128];
    snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o ispeed %o ospeed %o cc",
             tios.c_iflag, tios.c_oflag, tios.c_cflag, tios.c_lflag, cfgetispeed(&tios),
             cfgetospeed(&tios));
    std::string settings = text;
    for (cc_t c : tios.c_cc)
        settings += " " + std::to_string(c);
    return settings;
}

bool set_foreign_settings(int fd)
{
    struct termios tios = {};
    if (tcgetattr(fd, &tios) == -1)
        return false;
    // Starts from the settings just read, so whatever is not named here keeps its value.
    tios.c_cflag &= ~CSTOPB;
    tios.c_lflag |= ECHO | ICANON;
    cfsetispeed(&tios, B9600);
    cfsetospeed(&tios, B9600);
    return tcsetattr(fd, TCSANOW, &tios) == 0;
}
