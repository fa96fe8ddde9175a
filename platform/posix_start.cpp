// The operating-system seam on POSIX systems, the process's start: the standard streams and the
// ending signals.

#include "platform.h"
#include "posix_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void platform_start_run() {
    // A standard stream closed by whoever started us would hand its number to the output, and a
    // stray message would land in it; /dev/null takes the lowest free number, the closed one's.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) break;
    catch_ending_signals();
    // GTK is loaded by its bare name, which the loader looks up in the system's library folders
    // only, never in the working folder: nothing more is needed to keep planted libraries out.
}
