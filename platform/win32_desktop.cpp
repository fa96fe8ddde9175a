// The operating-system seam on Windows, its desktop: the message box, the hand-off to the shell
// and the Open dialog, through the wide (UTF-16) calls.

#include "platform.h"
#include "win32_text.h"

#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <cstddef>
#include <cstring>

// Converts a code page 1250 text to UTF-16; an empty text when it cannot be converted.
static void wide_from_cp1250(const char* text, wchar_t* buffer, int capacity) {
    if (MultiByteToWideChar(1250, 0, text, -1, buffer, capacity) == 0) buffer[0] = L'\0';
}

void platform_show_error(const char* caption, const char* message) {
    // MessageBoxA would read the texts in the system's ANSI code page, which need not be 1250.
    wchar_t caption_wide[256];
    wchar_t message_wide[256];
    wide_from_cp1250(caption, caption_wide, 256);
    wide_from_cp1250(message, message_wide, 256);
    MessageBoxW(nullptr, message_wide, caption_wide, MB_ICONERROR);
}

void platform_open_with_default_program(const char* path) {
    wchar_t wide_path[wide_path_capacity];
    wchar_t full_path[wide_path_capacity];
    if (!wide_from_utf8(path, wide_path, wide_path_capacity)) return;
    // A full path is always taken as a file's path, never as an address or a program to look up.
    DWORD length = GetFullPathNameW(wide_path, wide_path_capacity, full_path, nullptr);
    if (length == 0 || length >= DWORD(wide_path_capacity)) return;
    SHELLEXECUTEINFOW execute = {};
    execute.cbSize = sizeof execute;
    // The process ends right after the call: SEE_MASK_NOASYNC has the hand-off complete first.
    // A hand-off that fails stays silent, as it did with ShellExecuteW, rather than leave the
    // shell's error box behind.
    execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    execute.hwnd = nullptr;
    execute.lpVerb = nullptr;
    execute.lpFile = full_path;
    execute.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&execute);
}

// The record as it was before pvReserved, dwReserved and FlagsEx were appended, which every
// version of the dialog accepts: 76 bytes in the 32-bit layout, the same fields in the 64-bit one.
// This is OPENFILENAME_SIZE_VERSION_400W, spelt so that it is a constant expression.
constexpr DWORD open_file_name_size =
    offsetof(OPENFILENAMEW, lpTemplateName) + sizeof(OPENFILENAMEW::lpTemplateName);
static_assert(sizeof(void*) != 4 || open_file_name_size == 76);

// Room for the filter list in UTF-16.
constexpr int wide_filter_capacity = 256;

bool platform_choose_file(const char* filter, char* buffer, size_t capacity) {
    // The filter's pairs end with an empty string: its length runs to that string's NUL.
    const char* end = filter;
    while (*end)
        end += strlen(end) + 1;
    wchar_t wide_filter[wide_filter_capacity];
    int filter_length = int(end - filter + 1);
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, filter, filter_length, wide_filter,
                            wide_filter_capacity) == 0)
        return false;
    // A path whose UTF-8 form fits in capacity has at most as many UTF-16 units.
    wchar_t wide_file[wide_path_capacity];
    OPENFILENAMEW record;
    memset(&record, 0, open_file_name_size);
    record.lStructSize = open_file_name_size;
    record.hwndOwner = nullptr;
    record.lpstrFilter = wide_filter;
    record.nFilterIndex = 1;
    record.lpstrFile = wide_file;
    record.nMaxFile = DWORD(capacity < size_t(wide_path_capacity) ? capacity : wide_path_capacity);
    record.lpstrFileTitle = nullptr;
    record.nMaxFileTitle = 0;
    record.lpstrInitialDir = nullptr;
    record.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    wide_file[0] = L'\0';
    buffer[0] = '\0';
    // A path longer than the buffer, in UTF-16 or in UTF-8, is a failure like a cancel.
    if (GetOpenFileNameW(&record) != TRUE) return false;
    if (utf8_from_wide(wide_file, buffer, capacity)) return true;
    buffer[0] = '\0';
    return false;
}
