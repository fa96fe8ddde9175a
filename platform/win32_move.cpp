// The operating-system seam on Windows, the output's move into place: by the private file's own
// handle, replacing an earlier output, tried again while another program holds it.

#include "win32_move.h"
#include "win32_mark.h"
#include "win32_text.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

// MinGW's headers leave this class out (Windows 10 1607 and later).
constexpr FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex = FILE_INFO_BY_HANDLE_CLASS(22);

// Gives the open file the name target in one step, replacing a file there (a link there is
// replaced, not followed). The handle is the program's own, so a scanner that opens the file
// meanwhile cannot stand in the way, as it can between a close and a move by name. POSIX
// semantics (Windows 10 1607 and later, NTFS) also replace a file that others hold open with
// FILE_SHARE_DELETE; elsewhere the plain rename, as MoveFileExW would do it. Either needs DELETE
// access, and fails while another program has target open without FILE_SHARE_DELETE.
static bool rename_open_file(HANDLE file, const wchar_t* target) {
    alignas(FILE_RENAME_INFO) static unsigned char
        record[sizeof(FILE_RENAME_INFO) + wide_path_capacity * sizeof(wchar_t)];
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(record);
    size_t length = wcslen(target);
    memset(record, 0, sizeof(FILE_RENAME_INFO));
    rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->FileNameLength = DWORD(length * sizeof(wchar_t));
    memcpy(rename->FileName, target, (length + 1) * sizeof(wchar_t));
    DWORD size = DWORD(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
    if (SetFileInformationByHandle(file, file_rename_info_ex, rename, size)) return true;
    if (!is_unsupported(GetLastError())) return false;
    rename->Flags = 0;
    rename->ReplaceIfExists = TRUE;
    return SetFileInformationByHandle(file, FileRenameInfo, rename, size);
}

// A move refused because another program holds a file open (a virus scanner, an indexer or a
// sync client looking at the new file, another run, the shell starting the editor of an earlier
// one) is tried again after 10, 20, ... 320 ms, then every 320 ms, about 2.5 s in all: on a busy
// machine such a hold can outlast a shorter wait. Any other refusal ends it at once.
constexpr int move_attempts = 12;
constexpr DWORD first_wait_ms = 10;
constexpr DWORD longest_wait_ms = 320;

static bool is_held(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

move_result move_into_place(HANDLE file, const wchar_t* target) {
    DWORD wait = first_wait_ms;
    for (int attempt = 1;; ++attempt) {
        if (!clear_deletion_mark(file)) return move_result::failed_marked;
        if (rename_open_file(file, target)) return move_result::moved;
        DWORD error = GetLastError();
        if (!mark_for_deletion(file)) return move_result::failed_unmarked;
        if (!is_held(error) || attempt == move_attempts) return move_result::failed_marked;
        Sleep(wait);
        if (wait < longest_wait_ms) wait *= 2;
    }
}
