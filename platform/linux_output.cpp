// The operating-system seam on Linux, the output's private file: where an output may go, the
// unnamed file (O_TMPFILE) or, without one, a file of a private name, its naming through
// /proc/self/fd or AT_EMPTY_PATH, and its finishing or discarding.

#include "linux_signals.h"
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
FILE* platform_create_output(const char* path, FILE* input, output_place place,
                             char* private_path) {
    bool in_shared_folder = place == output_place::shared_temp_folder;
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
