// Files the tests read and make: a file's content, a descriptor closed
// with its scope, and temporary folders that nothing outlives.
#pragma once

#include <string>

// The whole content of a file; empty if it cannot be read.
std::string read_file(const std::string &path);

// A file descriptor, closed when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);

  private:
    int fd_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds
// when it goes out of scope, and in any case when the test process ends,
// however it ends.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Runs cleanup with the test process's temporary folder when the test
// process ends, however it ends, before the folder is removed: from a
// helper process that outlives it. Registered before the first TempDir is
// made (from a static initialiser), as the helper starts then.
void at_tests_end(void (*cleanup)(const std::string &folder));

// The test process's temporary folder, which holds every TempDir.
const std::string &process_temp_dir();
