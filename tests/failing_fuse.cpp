// A read-only file system with one file, input.nfo, that holds the bytes of a given file but whose
// reads fail with EIO from a given offset on: a disk or network drive that breaks part-way.
//
//     failing_fuse BACKING_FILE FAIL_AT MOUNTPOINT
//
// Runs in the foreground until the mount point is unmounted.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static const char file_path[] = "/input.nfo";
static std::string content;
static size_t fail_at;

static int get_attributes(const char* path, struct stat* status, fuse_file_info*) {
    memset(status, 0, sizeof *status);
    if (strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0555;
        status->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, file_path) != 0) return -ENOENT;
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    status->st_size = off_t(content.size());
    return 0;
}

static int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                       fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, file_path + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

static int open_file(const char* path, fuse_file_info* info) {
    if (strcmp(path, file_path) != 0) return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    // Every read of the program reaches us as it was made, past the kernel's page cache.
    info->direct_io = 1;
    return 0;
}

// Delivers the bytes before fail_at, then fails every read that starts at or after it; the end of
// the file reads as usual, so a fail_at past it means no fault.
static int read_file(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    size_t start = size_t(offset);
    if (start >= content.size()) return 0;
    if (start >= fail_at) return -EIO;
    size_t end = std::min({start + size, fail_at, content.size()});
    memcpy(buffer, content.data() + start, end - start);
    return int(end - start);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s BACKING_FILE FAIL_AT MOUNTPOINT\n", argv[0]);
        return 2;
    }
    FILE* backing = fopen(argv[1], "rb");
    if (!backing) {
        perror(argv[1]);
        return 1;
    }
    for (int c; (c = fgetc(backing)) != EOF;)
        content += char(c);
    fclose(backing);
    fail_at = strtoull(argv[2], nullptr, 10);

    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.open = open_file;
    operations.read = read_file;
    char program[] = "failing_fuse", foreground[] = "-f", single_thread[] = "-s", option[] = "-o",
         options[] = "ro,fsname=failing_fuse";
    char* fuse_arguments[] = {program, foreground, single_thread, option,
                              options, argv[3],    nullptr};
    return fuse_main(6, fuse_arguments, &operations, nullptr);
}
