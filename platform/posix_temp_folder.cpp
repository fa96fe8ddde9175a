// The operating-system seam on POSIX systems, the temporary folder: $TMPDIR, else /tmp.

#include "platform.h"

#include <cstdlib>
#include <cstring>

bool platform_temp_folder(char* buffer, size_t capacity) {
    const char* folder = getenv("TMPDIR");
    if (!folder || !*folder) folder = "/tmp";
    size_t length = strlen(folder);
    bool add_separator = folder[length - 1] != '/';
    if (length + add_separator + 1 > capacity) return false;
    memcpy(buffer, folder, length);
    if (add_separator) buffer[length++] = '/';
    buffer[length] = '\0';
    return true;
}
