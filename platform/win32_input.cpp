// The operating-system seam on Windows, its input: a file or a pipe, opened for reading so that
// nothing can replace or remove it meanwhile.

#include "platform.h"
#include "win32_paths.h"
#include "win32_text.h"

#include <windows.h>

#include <io.h>

FILE* platform_open_input(const char* path) {
    static wchar_t wide_path[wide_path_capacity];
    if (!long_path(path, wide_path)) return nullptr;
    if (!names_file_on_volume(wide_path) && !names_pipe(wide_path)) return nullptr;
    // The C runtime refuses to open a folder. It opens the file without FILE_SHARE_DELETE, so
    // nothing can replace or remove it while the run reads it; may_replace depends on that.
    FILE* input = _wfopen(wide_path, L"rb");
    if (!input) return nullptr;
    // Only files and pipes are inputs: a device (NUL, CON, a Linux device under Wine) is none.
    DWORD type = GetFileType(HANDLE(_get_osfhandle(_fileno(input))));
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return input;
    fclose(input);
    return nullptr;
}
