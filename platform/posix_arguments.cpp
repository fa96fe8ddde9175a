// The operating-system seam on POSIX systems, its argument: a name as given, or the first match of
// a wildcard pattern that the shell left alone.

#include "platform.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstring>

// "*" and "?" match a leading dot too, as they do on Windows, where the C library's glob can
// (GLOB_PERIOD, glibc's); POSIX's glob leaves names with a leading dot to a pattern's own ".".
#ifdef GLOB_PERIOD
static const int leading_dot_flag = GLOB_PERIOD;
#else
static const int leading_dot_flag = 0;
#endif

// Room for a pattern with every character but "*" and "?" escaped for glob.
constexpr size_t escaped_pattern_capacity = 2 * 4096;

// Escapes argument for glob so that only "*" and "?" in its last name, from name on, are
// wildcards, as the Windows C runtime expands them: brackets, backslashes and the folders stand
// for themselves.
static bool escape_pattern(const char* argument, const char* name, char* pattern) {
    size_t used = 0;
    for (const char* c = argument; *c; ++c) {
        if (used + 3 > escaped_pattern_capacity) return false;
        bool wildcard = c >= name && (*c == '*' || *c == '?');
        // A separator stays bare: glob splits the pattern at each one.
        if (!wildcard && *c != '/') pattern[used++] = '\\';
        pattern[used++] = *c;
    }
    pattern[used] = '\0';
    return true;
}

const char* platform_input_argument(char* argument) {
    // The shell expands wildcards; a pattern it left alone (quoted, or from a launcher) is
    // expanded here, unless a file of exactly that name exists. The first match that is a file
    // (or a link to one) is taken; folders and the like are passed over.
    struct stat status;
    const char* name = strrchr(argument, '/');
    name = name ? name + 1 : argument;
    if (lstat(argument, &status) == 0 || !strpbrk(name, "*?")) return argument;
    static char pattern[escaped_pattern_capacity];
    static glob_t matches; // input_path points into it until the process ends
    if (!escape_pattern(argument, name, pattern) ||
        glob(pattern, leading_dot_flag, nullptr, &matches) != 0)
        return argument;
    for (size_t i = 0; i < matches.gl_pathc; ++i)
        if (stat(matches.gl_pathv[i], &status) == 0 && S_ISREG(status.st_mode))
            return matches.gl_pathv[i];
    return argument;
}
