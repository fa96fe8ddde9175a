// Writes one benchmark input: make_input KIND SIZE FILE, KIND being nfo, ascii or high and SIZE a
// byte count, optionally with a K, M or G suffix for KiB, MiB or GiB.

#include "inputs.h"

#include <cstdio>
#include <cstdlib>

// Reads a byte count such as 8K or 256M; false when text is not one.
static bool size_from_text(const char* text, size_t& size) {
    char* end;
    unsigned long long value = strtoull(text, &end, 10);
    if (end == text) return false;
    if (*end == 'K')
        value <<= 10;
    else if (*end == 'M')
        value <<= 20;
    else if (*end == 'G')
        value <<= 30;
    else if (*end)
        return false;
    if (*end && end[1]) return false;
    size = value;
    return true;
}

int main(int argc, char** argv) {
    input_kind kind;
    size_t size;
    if (argc != 4 || !input_kind_from_name(argv[1], kind) || !size_from_text(argv[2], size)) {
        fputs("usage: make_input nfo|ascii|high SIZE[K|M|G] FILE\n", stderr);
        return 2;
    }
    FILE* file = fopen(argv[3], "wb");
    if (!file) {
        perror(argv[3]);
        return 1;
    }
    static unsigned char block[1 << 20];
    input_generator generator = start_input(kind);
    size_t used = 0;
    for (size_t written = 0; written < size;) {
        used += next_input_line(generator, block + used);
        if (used + input_line_capacity <= sizeof block && written + used < size) continue;
        size_t count = used < size - written ? used : size - written;
        fwrite(block, 1, count, file);
        written += count;
        used = 0;
    }
    if (fclose(file) != 0) {
        perror(argv[3]);
        return 1;
    }
    return 0;
}
