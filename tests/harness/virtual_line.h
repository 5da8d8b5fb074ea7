// The virtual line the end-to-end tests run the command on: the virtual
// slave on its pseudo-terminal, and the port as another program holds it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "lock_plants.h"
#include "process.h"

// build/virtual-slave with the given options, started and ready: port() is
// its terminal. Stopped with SIGTERM when destroyed; it also ends by itself
// as soon as the test process ends, however that ends. The port's name
// stays this line's until it is destroyed, stopped or not: a test's lock
// files and plants, removed by that name, are never another test's.
class VirtualSlave {
  public:
    explicit VirtualSlave(const std::vector<std::string> &options = {});
    ~VirtualSlave();
    VirtualSlave(const VirtualSlave &) = delete;
    VirtualSlave &operator=(const VirtualSlave &) = delete;

    const std::string &port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Asks it to stop and waits (bounded); its exit status, -1 if killed.
    int stop();
    // Waits (bounded) for it to end by itself; its exit status, -1 if not.
    int wait_for_exit(double timeout_seconds);

  private:
    pid_t pid_ = -1;
    Descriptor lifeline_; // its stdin: it ends when this closes
    Descriptor out_;
    std::string port_;
    // The port, held open: a terminal's number is given to no other
    // pseudo-terminal while it is open, though its slave has ended.
    Descriptor keeper_;
    // The lock files a run killed with SIGKILL leaves on the port.
    std::vector<RemovalAtExit> stale_locks_;
};

// The port opened as another program would have it open (never waiting
// for carrier, never becoming the controlling terminal); -1 on failure.
int open_port(const std::string &port);

// The line's terminal settings, in a form a failure can show.
std::string settings_of(int fd);

// Sets settings no run of mbpeek uses: 9600 baud, one stop bit, echo and
// canonical input on. False when they cannot be set.
bool set_foreign_settings(int fd);

// The path of the virtual slave: the one the build under test made, where
// it made one that runs here (a sanitizer build's, so that its flags check
// the slave too), otherwise this test program's own build's.
const std::string &virtual_slave_program();
