#include "files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "process.h"

namespace {

std::vector<void (*)(const std::string &)> &cleanups()
{
    static std::vector<void (*)(const std::string &)> registered;
    return registered;
}

} // namespace

void at_tests_end(void (*cleanup)(const std::string &folder)) { cleanups().push_back(cleanup); }

// The folder that holds this process's TempDirs. A helper process waits
// until this one ends, whatever ends it (its end of a pipe closes then),
// and removes the folder: a test that crashed leaves nothing behind.
const std::string &process_temp_dir()
{
    static const std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mbpeek-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(pattern + ": " + strerror(errno));
        int lifeline[2];
        make_pipe(lifeline);
        pid_t pid = fork();
        if (pid == -1)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (pid == 0) {
            // Nothing of the test's held open here, its output pipes least
            // of all, and no end for a Ctrl-C meant for the test.
            signal(SIGINT, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; fd++)
                dup2(null, fd);
            dup2(lifeline[0], 3);
            closefrom(4);
            char byte;
            while (read(3, &byte, 1) == -1 && errno == EINTR) {
            }
            for (auto cleanup : cleanups())
                cleanup(pattern);
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
            _exit(0);
        }
        close(lifeline[0]); // the write end stays open, and unused, to the end
        return pattern;
    }();
    return path;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

TempDir::TempDir()
{
    std::string pattern = process_temp_dir() + "/XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(pattern + ": " + strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
