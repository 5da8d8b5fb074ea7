// What the system tells through its files: a small file read whole (a
// /proc or /sys entry, a lock folder's limit), whether two ways of
// reaching a file reach the same one, which entries of /proc are
// processes, and the clock the bounded looks through /proc keep to.
#pragma once

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

// Reads the small file at path, relative to the folder open as dir
// (AT_FDCWD for the current one, or a /proc/PID folder held open), into
// text (of size bytes) whole, or as much of it as fits with its closing
// '\0', which is always written: a read that the system cuts short is
// read on. The bytes read, or -1 where the file cannot be read (text is
// then ""). Opens nothing but a regular or system file, never a terminal.
ssize_t read_small_file(int dir, const char *path, char *text, size_t size);

// Its first line, without the newline; false where the file cannot be
// read or is empty.
bool read_first_line(int dir, const char *path, char *text, size_t size);

// Whether two open descriptors are one file: one device node (or file) on
// one file system, for one device. Async-signal-safe.
bool same_open_file(int a, int b);

// Whether path, every link on it followed, leads to the file open as fd.
bool path_leads_to(const char *path, int fd);

// Whether the name path itself (a link not followed) is file, as fstat or
// lstat gave it: the same inode on the same file system. Async-signal-safe.
bool name_is(const char *path, const struct stat &file);

// Whether a name in /proc is a process's: its pid, digits alone.
bool is_pid_name(const char *name);

// The monotonic clock, in milliseconds.
long long now_milliseconds();
