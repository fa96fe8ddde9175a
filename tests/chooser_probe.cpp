// Shows the real Open dialog through platform_choose_file with a buffer of exactly the capacity
// given, so that a write past it is caught by the sanitizers, and prints what was delivered.
//
//     chooser_probe CAPACITY    exit 0 and the path on stdout when a file was chosen, else 10

#include "../conversion/run.h"
#include "../desktop/chooser.h"
#include "../platform/platform.h"

#include <cstdio>
#include <cstdlib>

// The chooser sets it in the program; here only the dialog's filter list is borrowed from it.
const char* input_path;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    size_t capacity = strtoull(argv[1], nullptr, 10);
    char* buffer = static_cast<char*>(malloc(capacity));
    bool chosen = platform_choose_file(input_file_filter, buffer, capacity);
    if (chosen) fputs(buffer, stdout);
    free(buffer);
    return chosen ? 0 : 10; // 1 is what a sanitizer's report ends with
}
