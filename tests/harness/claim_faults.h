// The claim's faults: the port and the lock folder as another program,
// another user or the system leaves them. Each is made here once, named
// for the branch of the claim it takes, and every test that needs it (the
// claim's own, the field guide's) uses this one. What a fault leaves in the
// lock folder is gone when the test process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "lock_plants.h"
#include "process.h"

// ------------------------------------------------- another program holds the port
// The run is refused, naming the holder.

// A lock file under name (lock_name_below_dev or lock_name_last of a port)
// that holds this test process's pid, a program that runs, in form.
std::unique_ptr<LockFile> lock_file_of_a_running_program(const std::string &name,
                                                         LockFile::Form form = LockFile::kText);

// flock(2) on the open port, exclusive, as picocom, tio and another mbpeek
// take it: held while port_fd stays open. False, with errno, where not.
bool take_flock(int port_fd);

// Exclusive mode (TIOCEXCL) on the open port, as screen sets it: a run as
// root asks for it, another user's open is refused. It stays with the
// terminal while anyone has it open, until ended. False, with errno, where
// it cannot be set.
bool set_exclusive_mode(int port_fd);
void end_exclusive_mode(int port_fd);

// Why a run here cannot see exclusive mode; "" where it can. qemu-user does
// not pass TIOCGEXCL on to the kernel, so an emulated run as root would
// pass it; the native build, and the board itself, ask the kernel.
std::string exclusive_mode_unseen_here();

// ------------------------------------------------- the terminal's own doors

// A process in a session of its own, as another user (or as root, as a
// serial console's getty runs), by the name given, that makes the port
// its controlling terminal and pushes a forged reply (0xBEEF in the
// register read) into the port's input with TIOCSTI, again and again,
// until it is destroyed. The port must be open to it (mode 0666).
class SessionOnPort {
  public:
    // When it takes the port as its terminal.
    enum Taken : uint8_t {
        kBeforeTheRun,    // it is there when the run starts
        kOnceTheLockFile, // it opens the port once the run's lock file is there
    };
    SessionOnPort(const std::string &port, const char *name, bool as_nobody, Taken taken);
    ~SessionOnPort();
    SessionOnPort(const SessionOnPort &) = delete;
    SessionOnPort &operator=(const SessionOnPort &) = delete;

    pid_t pid() const { return pid_; }
    // Whether it holds the port (kBeforeTheRun), or waits for the lock file.
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Hangs the port up, as the end of a session that had it as its terminal
// would (TIOCVHANGUP, which takes root).
void hang_up(const std::string &port);

// Hangs it up, then pushes the forged reply into its input once, as a
// frame that landed meanwhile.
void hang_up_and_land_a_frame(const std::string &port);

// The hint of a run whose port was hung up.
inline const char kHungUpHint[] =
    "mbpeek: the port was hung up: a session that had it as its terminal ended, its modem lines "
    "dropped the carrier, or the adapter reset; sudo dmesg says what the system saw";

// ------------------------------------------------- what stands at the lock file's name
// lock is the lock file's path, below /dev (LCK..pts_4); what is planted
// there is taken by planted for removal.

// A FIFO: not a lock file, and not to be opened, as a run would wait there
// for a writer.
void plant_fifo(const std::string &lock, Planted *planted);

// An empty file: no pid to read (perhaps its program is still writing
// it), so another program holds the port.
void plant_lock_file_without_pid(const std::string &lock, Planted *planted);

// A stale lock file: its pid, returned, is no process's. The run removes
// it and goes on; as another user, it may not remove root's from the
// sticky lock folder, says so and goes on without its own.
pid_t plant_stale_lock_file(const std::string &lock, Planted *planted);

// A stale lock file that is back as soon as the run has removed it: another
// program is after the port, and the run is refused. Made by strace, one
// of two ways.
class StaleLockThatComesBack {
  public:
    enum Way {
        // The test puts it back as soon as the run has removed it, while
        // the run's next link(2) is slowed.
        kPutBackAfterItsRemoval,
        // The run's unlink(2) of it does nothing, and returns success: it
        // never goes.
        kRemovalFaked,
    };
    // Plants it, and has the run go as way asks, under options; it must
    // outlive the run.
    StaleLockThatComesBack(const std::string &lock, Way way, RunOptions *options);
    StaleLockThatComesBack(const StaleLockThatComesBack &) = delete;
    StaleLockThatComesBack &operator=(const StaleLockThatComesBack &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &content() const { return content_; }
    // Whether it was there to be found again once removed: false only
    // where the test could not put it back in time.
    bool came_back() const { return came_back_; }

  private:
    std::string lock_;
    Planted planted_;
    pid_t pid_;
    std::string content_;
    bool came_back_;
};

// link(2) slowed by 300 ms, as a loaded machine may make it, by strace.
void links_made_slow(RunOptions *options);

// ------------------------------------------------- the lock folder and the system
// The run goes on without a lock file, and says why; flock still guards
// the port.

// What a run goes under to meet a fault of the system's: the command
// prefix that runs mbpeek there (a lock folder mounted over in a mount
// namespace of the run's own, a limit), or why this system cannot make it.
struct RunCondition {
    std::vector<std::string> prefix;
    std::string not_here; // "" where it is made
};

// A read-only lock folder: the draft cannot be made (EROFS).
RunCondition read_only_lock_folder();

// A lock folder whose file system (8 KiB) is full: the draft is made, its
// pid cannot be written (ENOSPC).
RunCondition lock_folder_without_room_for_the_draft();

// A lock folder whose file system has no inode left but its root's: the
// draft cannot be made (ENOSPC).
RunCondition lock_folder_without_an_inode_left();

// A lock folder that is root's, mode 0770, for a run as another user
// (run_as_another_user): it may not search it, so it can neither look
// for lock files there nor write its own (EACCES).
RunCondition unsearchable_lock_folder();

// A file-size limit of 0 (ulimit -f 0): the draft is made, its pid cannot
// be written (EFBIG), and SIGXFSZ, at its default, would end the run.
RunCondition file_size_limit_of_zero();

// The holder of a lock file unnamed: /proc shows another user none of
// root's processes (hidepid), for a run as another user
// (run_as_another_user): the lock file's pid is told alone.
RunCondition holders_hidden();

// The run in a pid namespace of its own: an flock holder outside it has
// no pid there, and is told as another program.
RunCondition pid_namespace_of_its_own();

// Has mbpeek run as another user (nobody), the port open to it (mode 0666)
// as to a member of its group. False, with errno, where it cannot be opened
// to it.
bool run_as_another_user(const std::string &port, RunOptions *options);
