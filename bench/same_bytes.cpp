// The floor that the system sets under a run: reads the input in the program's blocks and writes
// as many bytes as the program's output has, untranslated, then syncs and closes the file and
// syncs its folder, as a durable write must. What a run costs beyond this is the program's own.
// same_bytes INPUT OUTPUT OUTPUT_SIZE

#include "../conversion/transcode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static unsigned char input_bytes[input_block_size];
static unsigned char output_bytes[3 * input_block_size];

int main(int argc, char** argv) {
    if (argc != 4) {
        fputs("usage: same_bytes INPUT OUTPUT OUTPUT_SIZE\n", stderr);
        return 2;
    }
    int input = open(argv[1], O_RDONLY | O_CLOEXEC);
    int output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    struct stat status;
    if (input < 0 || output < 0 || fstat(input, &status) != 0) {
        perror("same_bytes");
        return 1;
    }
    unsigned long long input_size = status.st_size;
    unsigned long long output_size = strtoull(argv[3], nullptr, 10);
    memset(output_bytes, 'x', sizeof output_bytes);
    // After each block, as many bytes written as the output has for the input read so far.
    unsigned long long read_so_far = 0, written = 0;
    for (;;) {
        ssize_t count = read(input, input_bytes, sizeof input_bytes);
        if (count < 0) {
            perror("same_bytes: read");
            return 1;
        }
        read_so_far += count;
        unsigned long long due =
            count == 0 || input_size == 0 ? output_size : output_size * read_so_far / input_size;
        while (written < due) {
            size_t part = due - written < sizeof output_bytes ? due - written : sizeof output_bytes;
            ssize_t done = write(output, output_bytes, part);
            if (done <= 0) {
                perror("same_bytes: write");
                return 1;
            }
            written += done;
        }
        if (count == 0) break;
    }
    if (fsync(output) != 0 || close(output) != 0) {
        perror("same_bytes: sync");
        return 1;
    }
    const char* name = strrchr(argv[2], '/');
    std::string folder = name ? std::string(argv[2], name == argv[2] ? 1 : name - argv[2]) : ".";
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 || fsync(folder_fd) != 0 || close(folder_fd) != 0) {
        perror("same_bytes: folder sync");
        return 1;
    }
    return 0;
}
