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

// The rename's record, made before the mark is first lifted so that nothing but the call itself
// stands between the lift and the move.
alignas(FILE_RENAME_INFO) static unsigned char rename_record[sizeof(FILE_RENAME_INFO) +
                                                             wide_path_capacity * sizeof(wchar_t)];

// Fills rename_record with target; its size for the call.
static DWORD prepare_rename(const wchar_t* target) {
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_record);
    size_t length = wcslen(target);
    memset(rename_record, 0, sizeof(FILE_RENAME_INFO));
    rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->FileNameLength = DWORD(length * sizeof(wchar_t));
    memcpy(rename->FileName, target, (length + 1) * sizeof(wchar_t));
    return DWORD(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
}

// Gives the open file the prepared name in one step, replacing a file there (a link there is
// replaced, not followed). The handle is the program's own, so a scanner that opens the file
// meanwhile cannot stand in the way, as it can between a close and a move by name. POSIX
// semantics (Windows 10 1607 and later, NTFS) also replace a file that others hold open with
// FILE_SHARE_DELETE; where they are refused, posix turns false and the plain rename, as
// MoveFileExW would do it, is taken from then on. Either needs DELETE access, and fails while
// another program has target open without FILE_SHARE_DELETE.
static bool rename_open_file(HANDLE file, DWORD size, bool& posix) {
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_record);
    if (posix) {
        if (SetFileInformationByHandle(file, file_rename_info_ex, rename, size)) return true;
        if (!is_unsupported(GetLastError())) return false;
        posix = false;
        rename->Flags = 0;
        rename->ReplaceIfExists = TRUE;
    }
    return SetFileInformationByHandle(file, FileRenameInfo, rename, size);
}

// A move refused because another program holds a file open (a virus scanner, an indexer or a
// sync client looking at the new file, a reader of the earlier output, another run, the shell
// starting the editor of an earlier one) is tried again after 10, 20, ... 320 ms, then every
// 320 ms, about 2.5 s in all: on a busy machine such a hold can outlast a shorter wait. Any other
// refusal ends it at once.
constexpr int move_attempts = 12;
constexpr DWORD first_wait_ms = 10;
constexpr DWORD longest_wait_ms = 320;

static bool is_held(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

move_result move_into_place(HANDLE file, mark_kind kind, const wchar_t* target) {
    DWORD size = prepare_rename(target);
    bool posix = true;
    DWORD wait = first_wait_ms;
    for (int attempt = 1;; ++attempt) {
        if (!set_deletion_mark(file, kind, deletion_mark::cleared))
            return move_result::failed_marked;
        bool moved = rename_open_file(file, size, posix);
        DWORD error = GetLastError();
        if (!moved && !set_deletion_mark(file, kind, deletion_mark::set))
            return move_result::failed_unmarked;
        if (moved) return move_result::moved;
        if (!is_held(error) || attempt == move_attempts) return move_result::failed_marked;
        Sleep(wait);
        if (wait < longest_wait_ms) wait *= 2;
    }
}
