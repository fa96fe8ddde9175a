// The operating-system seam on Linux, its files: the input's path and opening, the output's
// private file, its creation, finishing and discarding, its modes, and the ending signals.

#include "platform.h"

#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    // "*" and "?" match a leading dot too, as they do on Windows (GLOB_PERIOD).
    if (!escape_pattern(argument, name, pattern) ||
        glob(pattern, GLOB_PERIOD, nullptr, &matches) != 0)
        return argument;
    for (size_t i = 0; i < matches.gl_pathc; ++i)
        if (stat(matches.gl_pathv[i], &status) == 0 && S_ISREG(status.st_mode))
            return matches.gl_pathv[i];
    return argument;
}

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

// The ending signals: every signal that ends a process unless it is caught, and that asks it to
// end rather than tells it that it is broken (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and
// SIGTRAP are left as they are). A private file with a name must not outlive them.
static const int ending_signals[] = {SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGUSR1,
                                     SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL,
                                     SIGXCPU, SIGPWR,  SIGSTKFLT};

// The private file that has a name at this moment, for the handler of the ending signals; "" while
// none has. Changed by the main thread only, while it holds the ending signals back, so the handler
// sees it whole.
static char named_private_file[private_path_capacity];

// Removes the named private file, then ends the process as the signal would have without us.
static void end_on_signal(int signal_number) {
    // Only the main thread holds the signals back while it changes the record; the threads that
    // GLib starts for the Open dialog do not, and the kernel gives them a signal the main thread
    // holds. They hand it on to the main thread, which takes it once the record is whole again.
    if (gettid() != getpid()) {
        tgkill(getpid(), getpid(), signal_number);
        return;
    }
    if (named_private_file[0]) unlink(named_private_file);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Holds the ending signals back from the main thread while a private file gets or loses its name.
static void hold_ending_signals(sigset_t* previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : ending_signals)
        sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, previous);
}

static void release_ending_signals(const sigset_t* previous) {
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
}

// Records the private file's name for the signal handler ("" for none); signals are held back.
static void record_named_private_file(const char* private_path) {
    strcpy(named_private_file, private_path);
}

// Lets a write past the file-size limit fail with EFBIG, as a full disk fails one, rather than end
// the process; unlike an ignored signal, a caught one is the default again in a program started.
static void refuse_too_large_write(int) {}

// Gives signal_number to handler, unless whoever started us ignores it (nohup): then it stays so.
static void catch_unless_ignored(int signal_number, void (*handler)(int)) {
    struct sigaction action = {}, previous;
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
        sigaction(signal_number, &action, nullptr);
}

void platform_start_run() {
    // A standard stream closed by whoever started us would hand its number to the output, and a
    // stray message would land in it; /dev/null takes the lowest free number, the closed one's.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) break;
    for (int signal_number : ending_signals)
        catch_unless_ignored(signal_number, end_on_signal);
    catch_unless_ignored(SIGXFSZ, refuse_too_large_write);
    // GTK is loaded by its bare name, which the loader looks up in the system's library folders
    // only, never in the working folder: nothing more is needed to keep planted libraries out.
}

// How often a name is looked at again while it shows a file that was replaced as it was looked at.
static const int replaced_file_looks = 100;

// True when the output may take path's place: nothing is there yet (earlier's mode stays 0), or a
// regular file that we may write (in a shared folder also ours, with one link), described in
// earlier, and not the input itself under another name. lstat follows no link and opens nothing,
// so a link, a FIFO, a device or a folder there is never touched; as a link is never replaced,
// what lstat sees is the only file the move could take the place of.
static bool may_replace(const char* path, FILE* input, bool in_shared_folder,
                        struct stat* earlier) {
    // When another run's output takes path's place between lstat's look-up and its reading, lstat
    // shows the file replaced, with no link left; path leads to the new one by then.
    for (int look = 0; look < replaced_file_looks; ++look) {
        if (lstat(path, earlier) != 0) {
            earlier->st_mode = 0;
            return errno == ENOENT;
        }
        if (earlier->st_nlink != 0) break;
    }
    if (!S_ISREG(earlier->st_mode) || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return false;
    struct stat source;
    if (fstat(fileno(input), &source) != 0 ||
        (source.st_dev == earlier->st_dev && source.st_ino == earlier->st_ino))
        return false;
    return !in_shared_folder || (earlier->st_uid == geteuid() && earlier->st_nlink == 1);
}

// Writes a new private name in path's folder into private_path: ".quillmar-" and six random
// letters or digits. False when it does not fit.
static bool make_private_name(const char* path, char* private_path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random_bytes[6];
    if (getentropy(random_bytes, sizeof random_bytes) != 0) return false;
    char suffix[sizeof random_bytes + 1];
    for (size_t i = 0; i < sizeof random_bytes; ++i)
        suffix[i] = letters[random_bytes[i] % (sizeof letters - 1)];
    suffix[sizeof random_bytes] = '\0';
    const char* name = strrchr(path, '/');
    int folder_length = name ? int(name - path + 1) : 0;
    int length = snprintf(private_path, private_path_capacity, "%.*s.quillmar-%s", folder_length,
                          path, suffix);
    return length >= 0 && size_t(length) < private_path_capacity;
}

// Removes the private file's name, if it has one; an unnamed one went with its last descriptor.
static void remove_private_file(char* private_path) {
    sigset_t previous;
    hold_ending_signals(&previous);
    if (private_path[0]) unlink(private_path);
    private_path[0] = '\0';
    record_named_private_file(private_path);
    release_ending_signals(&previous);
}

// Tries names until one is free: a name taken by another file is never touched.
static const int private_name_attempts = 100;

// Creates the private file with a name of its own, for file systems without unnamed files.
static int create_named_private_file(const char* path, mode_t mode, char* private_path) {
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, private_path)) break;
        sigset_t previous;
        hold_ending_signals(&previous);
        int fd = open(private_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) record_named_private_file(private_path);
        release_ending_signals(&previous);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) private_path[0] = '\0';
            return fd;
        }
    }
    private_path[0] = '\0';
    return -1;
}

// Gives the unnamed private file at fd a private name beside path; signals are held back.
static bool link_private_file(int fd, const char* path, char* private_path) {
    char fd_path[32];
    snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, private_path)) break;
        // Through /proc any user may link an unnamed file; AT_EMPTY_PATH needs a privilege, but
        // works where /proc is not mounted.
        if (linkat(AT_FDCWD, fd_path, AT_FDCWD, private_path, AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(fd, "", AT_FDCWD, private_path, AT_EMPTY_PATH) == 0)) {
            record_named_private_file(private_path);
            return true;
        }
        if (errno != EEXIST) break;
    }
    private_path[0] = '\0';
    return false;
}

// Room for one read of the unnamed private file while it is copied.
static const size_t copy_block_size = 64 * 1024;

// Copies the complete unnamed private file at fd into a new named private file beside path, with
// its permission bits, and makes the copy durable; where the unnamed file cannot be named, the
// copy takes its place. The copy's name is removed by the caller when this fails.
static bool copy_to_named_private_file(int fd, const char* path, char* private_path) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    mode_t mode = status.st_mode & 0777;
    int copy = create_named_private_file(path, mode, private_path);
    if (copy < 0) return false;
    // An earlier output's bits are kept exactly, whatever the umask.
    bool copied = fchmod(copy, mode) == 0;
    static char block[copy_block_size];
    for (off_t offset = 0; copied;) {
        ssize_t got = pread(fd, block, sizeof block, offset);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t written = 0; copied && written < got;) {
            ssize_t put = write(copy, block + written, size_t(got - written));
            copied = put > 0;
            written += put;
        }
        offset += got;
    }
    copied = copied && fsync(copy) == 0;
    return close(copy) == 0 && copied;
}

// Gives the complete unnamed private file at fd a private name beside path; where it cannot be
// named (no /proc, and a kernel before 6.10, which lets only a privileged process name a file by
// its descriptor), a named copy of it is made instead.
static bool name_private_file(int fd, const char* path, char* private_path) {
    sigset_t previous;
    hold_ending_signals(&previous);
    bool named = link_private_file(fd, path, private_path);
    release_ending_signals(&previous);
    return named || copy_to_named_private_file(fd, path, private_path);
}

// Creates the private file for path: unnamed in path's folder (O_TMPFILE), so that a run killed
// at any moment leaves nothing behind, or with a private name where the file system has no unnamed
// files. It gets the permission bits of the output it replaces, or those of any new file.
static FILE* create_private_file(const char* path, FILE* input, bool in_shared_folder,
                                 char* private_path) {
    private_path[0] = '\0';
    struct stat earlier;
    if (!may_replace(path, input, in_shared_folder, &earlier)) return nullptr;
    bool replaces = earlier.st_mode != 0;
    mode_t mode = replaces ? earlier.st_mode & 0777 : 0666;
    char folder[private_path_capacity];
    const char* name = strrchr(path, '/');
    if (!name)
        strcpy(folder, ".");
    else if (size_t(name - path + 1) < sizeof folder)
        snprintf(folder, sizeof folder, "%.*s", name == path ? 1 : int(name - path), path);
    else
        return nullptr;
    // The kernel takes the umask off the mode of a new file, so the umask is never changed here.
    // Readable, so that it can be copied where it cannot be named.
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) fd = create_named_private_file(path, mode, private_path);
    if (fd < 0) return nullptr;
    // An earlier output's bits are kept exactly, whatever the umask.
    FILE* output = (!replaces || fchmod(fd, mode) == 0) ? fdopen(fd, "wb") : nullptr;
    if (!output) {
        close(fd);
        remove_private_file(private_path);
    }
    return output;
}

FILE* platform_create_output(const char* path, FILE* input, char* private_path) {
    return create_private_file(path, input, false, private_path);
}

FILE* platform_create_temp_output(const char* path, FILE* input, char* private_path) {
    return create_private_file(path, input, true, private_path);
}

bool platform_finish_output(FILE* output, char* private_path, const char* path) {
    int fd = fileno(output);
    // On disk before it takes its place: a power cut never leaves an empty file where one was.
    bool finished = fflush(output) == 0 && !ferror(output) && fsync(fd) == 0;
    if (finished && !private_path[0]) finished = name_private_file(fd, path, private_path);
    sigset_t previous;
    hold_ending_signals(&previous);
    finished = fclose(output) == 0 && finished;
    // The complete output takes its place in one step; rename replaces a link, never its target.
    finished = finished && rename(private_path, path) == 0;
    if (finished) private_path[0] = '\0';
    remove_private_file(private_path);
    release_ending_signals(&previous);
    return finished;
}

void platform_discard_output(FILE* output, char* private_path) {
    fclose(output);
    remove_private_file(private_path);
}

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
