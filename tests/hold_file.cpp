// What a virus scanner does to a run's output: opens it without FILE_SHARE_DELETE just as the run
// finishes, and holds it until told to let go. Run under Wine beside a run of the program.
//
// usage: hold_file FOLDER OUTPUT
//
// Prints "ready", waits for the run's private file (".quillmar*") to appear in FOLDER, then opens
// OUTPUT for reading, sharing reading and writing only, and prints "held". It holds OUTPUT until a
// line arrives on its standard input (or the input ends), then closes it and prints "released".
// Exits with 0 when it did all of that, 1 when the private file did not appear within a minute or
// OUTPUT could not be opened. On a busy machine the run may have moved its file into place before
// the open: the helper then holds nothing that stands in the run's way, prints "missed" and exits
// with 3, so that the test can try again.
//
// usage: hold_file - OUTPUT
//
// What a reader of an earlier output (a previewer, an editor, a scanner) does as a run starts:
// opens OUTPUT at once in the same way, prints "held", and lets go as above.

#include <windows.h>

#include <cstdio>
#include <cwchar>

// How long the wait for the private file may take: only a stalled machine takes that long.
constexpr DWORD wait_limit_ms = 60000;

// True when a file's name matches pattern.
static bool exists(const wchar_t* pattern) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hold_file FOLDER OUTPUT\n");
        return 2;
    }
    bool at_once = !wcscmp(argv[1], L"-");
    wchar_t pattern[MAX_PATH];
    swprintf(pattern, MAX_PATH, L"%ls\\.quillmar*", argv[1]);

    printf("ready\n");
    fflush(stdout);
    DWORD started = GetTickCount();
    while (!at_once && !exists(pattern)) {
        if (GetTickCount() - started > wait_limit_ms) return 1;
        Sleep(1);
    }
    HANDLE output = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // The moved file, still open in the run, refuses reading; once the run has closed it, the
    // private file is gone. While the earlier output is held, no move can take the private file.
    bool missed =
        !at_once && (output == INVALID_HANDLE_VALUE ? GetLastError() == ERROR_SHARING_VIOLATION
                                                    : !exists(pattern));
    if (missed) {
        if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
        printf("missed\n");
        return 3;
    }
    if (output == INVALID_HANDLE_VALUE) return 1;
    printf("held\n");
    fflush(stdout);

    char line[64];
    fgets(line, sizeof line, stdin);
    CloseHandle(output);
    printf("released\n");
    return 0;
}
