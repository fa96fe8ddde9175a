// The operating-system seam on POSIX systems, the output's private file: where an output may go,
// the unnamed file where the platform has one, else a file of a private name, its naming, its
// locking and the removal of those that killed runs left, and its finishing or discarding.

#include "platform.h"
#include "posix_signals.h"
#include "posix_unnamed_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// How often a name is looked at again while it shows a file that was replaced as it was looked at.
static const int replaced_file_looks = 100;

// The start of every private file's name, and the random letters or digits after it.
static const char private_prefix[] = ".quillmar-";
static const size_t private_random_length = 6;
static const size_t private_name_length = sizeof private_prefix - 1 + private_random_length;

// An empty private file that no run holds is removed only once it is this old: a run creates its
// file empty and locks it just after, and an empty file is all that moment can show.
static const time_t empty_leftover_age = 60 * 60;

// Writes path's folder into folder ("." for a bare name); false when it does not fit.
static bool folder_of(const char* path, char* folder, size_t capacity) {
    const char* name = strrchr(path, '/');
    if (!name) {
        snprintf(folder, capacity, ".");
        return true;
    }
    int length = name == path ? 1 : int(name - path);
    return snprintf(folder, capacity, "%.*s", length, path) < int(capacity);
}

// True when the folder's sticky bit lets us replace earlier there: only a file's owner, the
// folder's owner or a privileged process may rename over a file in such a folder.
static bool sticky_folder_allows(const struct stat& folder, const struct stat& earlier) {
    if (!(folder.st_mode & S_ISVTX)) return true;
    uid_t user = geteuid();
    return user == 0 || earlier.st_uid == user || folder.st_uid == user;
}

// True when the output may take path's place: nothing is there yet (earlier's mode stays 0), or a
// regular file that we may write and rename over (in a shared folder also ours, with one link),
// described in earlier, and not the input itself under another name. lstat follows no link and
// opens nothing, so a link, a FIFO, a device or a folder there is never touched; as a link is never
// replaced, what lstat sees is the only file the move could take the place of.
static bool may_replace(const char* path, const struct stat& folder, FILE* input,
                        bool in_shared_folder, struct stat* earlier) {
    // When another run's output takes path's place between lstat's look-up and its reading, lstat
    // shows the file replaced, with no link left; and on FUSE (ntfs-3g) the access check may then
    // find no file at all, as the kernel still held the replaced one. Path leads to the new one by
    // the next look.
    for (int look = 1;; ++look) {
        if (lstat(path, earlier) != 0) {
            earlier->st_mode = 0;
            return errno == ENOENT;
        }
        bool last = look == replaced_file_looks;
        if (earlier->st_nlink == 0 && !last) continue;
        if (!S_ISREG(earlier->st_mode)) return false;
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) break;
        if (errno != ENOENT || last) return false;
    }
    if (!sticky_folder_allows(folder, *earlier)) return false;
    struct stat source;
    if (fstat(fileno(input), &source) != 0 ||
        (source.st_dev == earlier->st_dev && source.st_ino == earlier->st_ino))
        return false;
    return !in_shared_folder || (earlier->st_uid == geteuid() && earlier->st_nlink == 1);
}

// Writes a new private name beside path into private_path: ".quillmar-", six random letters or
// digits, then what follows the output's name's first 16 characters, so that the two names are
// of one length in characters and a file system that cannot hold the output's name refuses the
// private file already, before anything is converted. False when it does not fit.
static bool make_private_name(const char* path, char* private_path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random_bytes[private_random_length];
    if (getentropy(random_bytes, sizeof random_bytes) != 0) return false;
    char random_part[private_random_length + 1];
    for (size_t i = 0; i < private_random_length; ++i)
        random_part[i] = letters[random_bytes[i] % (sizeof letters - 1)];
    random_part[private_random_length] = '\0';
    const char* name = strrchr(path, '/');
    int folder_length = name ? int(name - path + 1) : 0;
    // The rest of the name after as many characters as the private part has; a UTF-8 character's
    // continuation bytes (10xxxxxx) are not counted.
    const char* rest = path + folder_length;
    for (size_t counted = 0; *rest && counted < private_name_length; ++counted)
        while (*++rest && (*rest & 0xC0) == 0x80) {
        }
    int length = snprintf(private_path, private_path_capacity, "%.*s%s%s%s", folder_length, path,
                          private_prefix, random_part, rest);
    return length >= 0 && size_t(length) < private_path_capacity;
}

// True when name is one of a private file's: ".quillmar-", then six letters or digits.
static bool is_private_name(const char* name) {
    if (strncmp(name, private_prefix, sizeof private_prefix - 1) != 0) return false;
    for (size_t i = sizeof private_prefix - 1; i < private_name_length; ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A lock over the whole of a file, for fcntl: POSIX has no other kind.
static struct flock whole_file_lock() {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return whole;
}

// Takes the lock that tells other runs that this private file is being written; it goes when the
// process closes the file or ends, however it ends. A run that looks for leftovers may hold it for
// a moment, so it is waited for. Where the file system has no locks, no run can take one, and none
// removes a file as a leftover.
static void hold_private_file(int fd) {
    struct flock whole = whole_file_lock();
    while (fcntl(fd, F_SETLKW, &whole) != 0 && errno == EINTR) {
    }
}

// Removes the private file called name in the folder at folder_fd if no run holds it: a killed
// run's, or one a power cut left. Never follows a link, and never removes a file that took the
// name since it was locked.
static void remove_leftover(int folder_fd, const char* name, time_t now) {
    int fd = openat(folder_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat locked, named;
    struct flock whole = whole_file_lock();
    if (fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && fcntl(fd, F_SETLK, &whole) == 0 &&
        (locked.st_size > 0 || now - locked.st_mtime > empty_leftover_age) &&
        fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
        unlinkat(folder_fd, name, 0);
    close(fd);
}

// Removes from folder the private files that no run holds any longer. Only a file system without
// unnamed files keeps them: there a killed run's private file has a name from the start.
static void remove_leftovers(const char* folder) {
    DIR* listing = opendir(folder);
    if (!listing) return;
    time_t now = time(nullptr);
    while (const dirent* entry = readdir(listing))
        if (is_private_name(entry->d_name)) remove_leftover(dirfd(listing), entry->d_name, now);
    closedir(listing);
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

// Creates the locked private file with a name of its own, for file systems without unnamed files.
static int create_named_private_file(const char* path, mode_t mode, char* private_path) {
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, private_path)) break;
        sigset_t previous;
        hold_ending_signals(&previous);
        int fd = open(private_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) record_named_private_file(private_path);
        release_ending_signals(&previous);
        if (fd >= 0) {
            hold_private_file(fd);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    private_path[0] = '\0';
    return -1;
}

// Gives the unnamed private file at fd a private name beside path; signals are held back.
static bool link_private_file(int fd, const char* path, char* private_path) {
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, private_path)) break;
        if (name_unnamed_file(fd, private_path)) {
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
// copy takes its place. The copy's descriptor, or -1; its name is removed by the caller when this
// fails.
static int copy_to_named_private_file(int fd, const char* path, char* private_path) {
    struct stat status;
    if (fstat(fd, &status) != 0) return -1;
    mode_t mode = status.st_mode & 0777;
    int copy = create_named_private_file(path, mode, private_path);
    if (copy < 0) return -1;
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
    if (copied && fsync(copy) == 0) return copy;
    close(copy);
    return -1;
}

// Gives the complete unnamed private file at fd a private name beside path; where it cannot be
// named (no /proc, and a kernel before 6.10, which lets only a privileged process name a file by
// its descriptor), a named copy of it is made instead, which a run killed meanwhile leaves, so
// such a run first removes what others left. The descriptor of the named file, or -1.
static int name_private_file(int fd, const char* path, char* private_path) {
    sigset_t previous;
    hold_ending_signals(&previous);
    bool named = link_private_file(fd, path, private_path);
    release_ending_signals(&previous);
    if (named) return fd;
    char folder[private_path_capacity];
    if (folder_of(path, folder, sizeof folder)) remove_leftovers(folder);
    return copy_to_named_private_file(fd, path, private_path);
}

// The permission bits of a new output: any new file's, but in a folder that others may write,
// such as a shared /tmp, readable by its owner alone, as a user's temporary folder is elsewhere.
static mode_t new_output_mode(const struct stat& folder, bool in_shared_folder) {
    return in_shared_folder && (folder.st_mode & (S_IWGRP | S_IWOTH)) ? 0600 : 0666;
}

// Creates the private file for path: unnamed in path's folder where the platform has such files,
// so that a run killed at any moment leaves nothing behind, or with a private name where the file
// system has no unnamed files. It gets the permission bits of the output it replaces, or those of
// a new output.
FILE* platform_create_output(const char* path, FILE* input, output_place place,
                             char* private_path) {
    bool in_shared_folder = place == output_place::shared_temp_folder;
    private_path[0] = '\0';
    char folder[private_path_capacity];
    struct stat folder_status, earlier;
    if (!folder_of(path, folder, sizeof folder) || stat(folder, &folder_status) != 0 ||
        !may_replace(path, folder_status, input, in_shared_folder, &earlier))
        return nullptr;
    bool replaces = earlier.st_mode != 0;
    mode_t mode =
        replaces ? earlier.st_mode & 0777 : new_output_mode(folder_status, in_shared_folder);
    // The kernel takes the umask off the mode of a new file, so the umask is never changed here.
    // Readable, so that it can be copied where it cannot be named.
    int fd = open_unnamed_file(folder, mode);
    if (fd >= 0) {
        hold_private_file(fd);
    } else {
        remove_leftovers(folder);
        fd = create_named_private_file(path, mode, private_path);
    }
    if (fd < 0) return nullptr;
    // An earlier output's bits are kept exactly, whatever the umask.
    FILE* output = (!replaces || fchmod(fd, mode) == 0) ? fdopen(fd, "wb") : nullptr;
    if (!output) {
        close(fd);
        remove_private_file(private_path);
    }
    return output;
}

// Makes the output's new name durable: the file again, through the descriptor still held, then
// its folder. On FAT the folder alone may be written with the earlier file's clusters freed but
// without the new name's entry, which only the file's own sync writes.
static bool sync_moved_output(int fd, const char* path) {
    char folder[private_path_capacity];
    if (fsync(fd) != 0 || !folder_of(path, folder, sizeof folder)) return false;
    int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return false;
    bool synced = fsync(folder_fd) == 0;
    close(folder_fd);
    return synced;
}

bool platform_finish_output(FILE* output, char* private_path, const char* path) {
    int fd = fileno(output);
    // On disk before it takes its place: a power cut never leaves an empty file where one was.
    bool finished = fflush(output) == 0 && !ferror(output) && fsync(fd) == 0;
    int named = fd;
    if (finished && !private_path[0]) named = name_private_file(fd, path, private_path);
    finished = finished && named >= 0;
    sigset_t previous;
    hold_ending_signals(&previous);
    // The complete output takes its place in one step; rename replaces a link, never its target.
    // The file stays open, and locked, until its name is on the disk.
    bool moved = finished && rename(private_path, path) == 0;
    if (moved) private_path[0] = '\0';
    remove_private_file(private_path);
    release_ending_signals(&previous);
    bool durable = moved && sync_moved_output(named, path);
    // Once its name is on the disk, the output is complete where it belongs: a close has nothing
    // left to report.
    if (named >= 0 && named != fd) close(named);
    fclose(output);
    return durable;
}

void platform_discard_output(FILE* output, char* private_path) {
    fclose(output);
    remove_private_file(private_path);
}
