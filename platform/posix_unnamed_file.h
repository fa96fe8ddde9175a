#pragma once

// What a POSIX platform gives the output's private file beyond POSIX: a file with no name in a
// folder, which a run killed at any moment cannot leave behind, and its naming once complete.
// A platform without unnamed files answers -1 and false (Linux: linux_unnamed_file.cpp).

#include <sys/types.h>

// Opens a new unnamed file in folder for reading and writing, with mode less the umask; -1 when
// the platform or the folder's file system has none.
int open_unnamed_file(const char* folder, mode_t mode);

// Gives the unnamed file at fd the name path, never replacing a file there (errno EEXIST); false
// with errno set when it cannot be named.
bool name_unnamed_file(int fd, const char* path);
