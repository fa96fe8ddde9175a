// Asks the system whether a file's mark for deletion can be set and lifted through
// FileDispositionInfoEx (class 21, FILE_DISPOSITION_FLAG_ON_CLOSE), as Windows 10 1809 and later
// allow: the Wine test tells by it which way of keeping the output a run must take.
//
// usage: disposition_probe FOLDER
//
// Creates a file in FOLDER marked for deletion on close, lifts the mark and sets it again with that
// class, and closes the file, which then goes. Prints "supported", or "refused ERROR" with the
// system's error when either call is refused. Exits with 0 when it could ask, 1 otherwise.

#include <windows.h>

#include <cstdio>
#include <cwchar>

constexpr FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex = FILE_INFO_BY_HANDLE_CLASS(21);

static bool set_mark(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO_EX disposition = {};
    disposition.Flags =
        FILE_DISPOSITION_FLAG_ON_CLOSE | (deleted ? FILE_DISPOSITION_FLAG_DELETE : 0);
    return SetFileInformationByHandle(file, file_disposition_info_ex, &disposition,
                                      sizeof disposition);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: disposition_probe FOLDER\n");
        return 2;
    }
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls\\disposition_probe.tmp", argv[1]);
    HANDLE file = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "disposition_probe: cannot create the file (%lu)\n", GetLastError());
        return 1;
    }
    bool supported = set_mark(file, false) && set_mark(file, true);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (supported)
        printf("supported\n");
    else
        printf("refused %lu\n", error);
    return 0;
}
