// The operating-system seam on Windows, the private file's mark for deletion: set from the moment
// the file exists, cleared only in the call before it takes the output's place.

#include "win32_mark.h"

#include <windows.h>

// MinGW's headers leave this class out (Windows 10 1607 and later).
constexpr FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex = FILE_INFO_BY_HANDLE_CLASS(21);

bool is_unsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

bool set_handle_delete_on_close(HANDLE file, deletion_mark mark) {
    FILE_DISPOSITION_INFO_EX disposition = {};
    disposition.Flags = FILE_DISPOSITION_FLAG_ON_CLOSE |
                        (mark == deletion_mark::set ? FILE_DISPOSITION_FLAG_DELETE : 0);
    return SetFileInformationByHandle(file, file_disposition_info_ex, &disposition,
                                      sizeof disposition);
}

bool set_file_delete_pending(HANDLE file, deletion_mark mark) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = mark == deletion_mark::set;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

bool set_deletion_mark(HANDLE file, mark_kind kind, deletion_mark mark) {
    return kind == mark_kind::on_close ? set_handle_delete_on_close(file, mark)
                                       : set_file_delete_pending(file, mark);
}
