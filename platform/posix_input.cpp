// The operating-system seam on POSIX systems, its input: a file or a pipe, never a device.

#include "platform.h"

#include <sys/stat.h>

// A file or a pipe is an input; a folder, a device or a socket is not.
static bool is_input_kind(mode_t mode) {
    return S_ISREG(mode) || S_ISFIFO(mode);
}

FILE* platform_open_input(const char* path) {
    // A device is turned away before it is opened: opening one may already act (a tape rewinds,
    // a modem line is raised), and reading one such as /dev/zero never ends.
    struct stat status;
    if (stat(path, &status) == 0 && !is_input_kind(status.st_mode)) return nullptr;
    FILE* input = fopen(path, "rb");
    if (!input) return nullptr;
    // What was opened is checked again, as the name may have been given to something else since;
    // glibc also opens a folder for reading.
    if (fstat(fileno(input), &status) != 0 || !is_input_kind(status.st_mode)) {
        fclose(input);
        return nullptr;
    }
    return input;
}
