// A named pipe as an input: serves a file's bytes to the first program that opens the pipe, then
// closes its end, which the reader takes as the end of the input (a disconnection instead would
// be a read error). Run under Wine beside a run of the program.
//
// usage: serve_pipe NAME FILE
//
// Creates \\.\pipe\NAME, prints "ready", waits for a client, writes the whole of FILE to it,
// waits until the client has read it all, closes the pipe and prints "served". Exits with 0 when
// it did all of that, 1 otherwise.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: serve_pipe NAME FILE\n");
        return 2;
    }
    wchar_t name[MAX_PATH];
    swprintf(name, MAX_PATH, L"\\\\.\\pipe\\%ls", argv[1]);
    FILE* source = _wfopen(argv[2], L"rb");
    if (!source) return 1;
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                   65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    printf("ready\n");
    fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    static char block[65536];
    bool written = true;
    for (size_t read; written && (read = fread(block, 1, sizeof block, source)) > 0;) {
        DWORD done = 0;
        written = WriteFile(pipe, block, DWORD(read), &done, nullptr) && done == read;
    }
    bool served = written && !ferror(source) && FlushFileBuffers(pipe);
    CloseHandle(pipe);
    fclose(source);
    if (!served) return 1;
    printf("served\n");
    return 0;
}
