// What a virus scanner does to a run's output: opens it without FILE_SHARE_DELETE just as the run
// finishes, and holds it a while. Run under Wine beside a run of the program.
//
// usage: hold_file FOLDER OUTPUT SIZE MILLISECONDS
//
// Prints "ready", waits for the run's private file (".quillmar-*") to appear in FOLDER, then opens
// OUTPUT for reading, sharing reading and writing only, and prints "held". Once a private file in
// FOLDER has SIZE bytes (the complete output, so the run is about to move it into place) it prints
// "complete", holds OUTPUT for MILLISECONDS more, closes it and prints "released". Exits with 0
// when it did all of that, 1 when a wait took longer than a minute or OUTPUT could not be opened.

#include <windows.h>

#include <cstdio>
#include <cwchar>

// How long each wait may take: only a stalled machine takes that long.
constexpr DWORD wait_limit_ms = 60000;

// The size of the largest private file in folder; -1 when there is none.
static long long private_file_size(const wchar_t* pattern) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    long long largest = 0;
    do {
        long long size = (long long)found.nFileSizeHigh << 32 | found.nFileSizeLow;
        if (size > largest) largest = size;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return largest;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: hold_file FOLDER OUTPUT SIZE MILLISECONDS\n");
        return 2;
    }
    wchar_t pattern[MAX_PATH];
    swprintf(pattern, MAX_PATH, L"%ls\\.quillmar-*", argv[1]);
    long long size = wcstoll(argv[3], nullptr, 10);
    DWORD hold_ms = DWORD(wcstoul(argv[4], nullptr, 10));

    printf("ready\n");
    fflush(stdout);
    DWORD started = GetTickCount();
    while (private_file_size(pattern) < 0) {
        if (GetTickCount() - started > wait_limit_ms) return 1;
        Sleep(1);
    }
    HANDLE output = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) return 1;
    printf("held\n");
    fflush(stdout);

    started = GetTickCount();
    while (private_file_size(pattern) < size) {
        if (GetTickCount() - started > wait_limit_ms) return 1;
        Sleep(1);
    }
    printf("complete\n");
    fflush(stdout);
    Sleep(hold_ms);
    CloseHandle(output);
    printf("released\n");
    return 0;
}
