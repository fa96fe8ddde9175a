// The operating-system seam on Linux, the unnamed file: O_TMPFILE, named by its descriptor
// (AT_EMPTY_PATH) or through /proc/self/fd.

#include "posix_unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int open_unnamed_file(const char* folder, mode_t mode) {
    return open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

bool name_unnamed_file(int fd, const char* path) {
    // By its descriptor first: one call fewer than through /proc, which kernels before 6.10 grant
    // only a privileged process (ENOENT); through /proc any user may, where /proc is mounted.
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    char fd_path[32];
    snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, fd_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}
