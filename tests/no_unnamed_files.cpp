// Preloaded into the program to stand in for a file system without unnamed files: every open
// with O_TMPFILE fails with EOPNOTSUPP, as such a file system answers, and all else goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

using open_function = int (*)(const char*, int, ...);

static int open_unless_unnamed(const char* name, const char* path, int flags, va_list arguments) {
    // The mode is there whenever O_CREAT or O_TMPFILE is, and harmless to read otherwise.
    mode_t mode = mode_t(va_arg(arguments, int));
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    auto next = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name));
    return next(path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int fd = open_unless_unnamed("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int fd = open_unless_unnamed("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}
