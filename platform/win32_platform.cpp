// The operating-system seam on Windows: the C runtime's files, and the ANSI Win32 calls for the
// Open dialog, the message box, the temporary folder and the hand-off to the shell.

#include "platform.h"

#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <cstddef>
#include <cstring>

// Read by the MinGW start-up code: the C runtime expands wildcard patterns in the command line
// into the names of matching files before main sees the arguments.
extern "C" {
int _dowildcard = -1;
}

// The record as it was before pvReserved, dwReserved and FlagsEx were appended, which every
// version of the dialog accepts: 76 bytes in the 32-bit layout, the same fields in the 64-bit one.
// This is OPENFILENAME_SIZE_VERSION_400A, spelt so that it is a constant expression.
constexpr DWORD open_file_name_size =
    offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(OPENFILENAMEA::lpTemplateName);
static_assert(sizeof(void*) != 4 || open_file_name_size == 76);

void platform_start_run() {}

const char* platform_input_argument(char* argument) {
    // The C runtime has already expanded a pattern (see _dowildcard).
    return argument;
}

FILE* platform_open_input(const char* path) {
    // The C runtime refuses to open a folder, so no further check is needed.
    return fopen(path, "rb");
}

// The output is written in place for now; its private name is the path itself.
static FILE* create_in_place(const char* path, char* private_path) {
    FILE* output = fopen(path, "wb");
    strcpy(private_path, output ? path : "");
    return output;
}

FILE* platform_create_output(const char* path, char* private_path) {
    return create_in_place(path, private_path);
}

FILE* platform_create_temp_output(const char* path, char* private_path) {
    return create_in_place(path, private_path);
}

bool platform_finish_output(FILE* output, char* private_path, const char* path) {
    bool finished = fclose(output) == 0 && strcmp(private_path, path) == 0;
    if (!finished) remove(private_path);
    private_path[0] = '\0';
    return finished;
}

void platform_discard_output(FILE* output, char* private_path) {
    fclose(output);
    remove(private_path);
    private_path[0] = '\0';
}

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

bool platform_temp_folder(char* buffer, size_t capacity) {
    // The result is the length written, or the capacity needed when the path does not fit.
    DWORD length = GetTempPathA(DWORD(capacity), buffer);
    return length != 0 && length < capacity;
}

void platform_open_with_default_program(const char* path) {
    ShellExecuteA(nullptr, nullptr, path, nullptr, nullptr, SW_SHOWNORMAL);
}

bool platform_choose_file(const char* filter, char* buffer, size_t capacity) {
    OPENFILENAMEA record;
    memset(&record, 0, open_file_name_size);
    record.lStructSize = open_file_name_size;
    record.hwndOwner = nullptr;
    record.lpstrFilter = filter;
    record.nFilterIndex = 1;
    record.lpstrFile = buffer;
    record.nMaxFile = DWORD(capacity);
    record.lpstrFileTitle = nullptr;
    record.nMaxFileTitle = 0;
    record.lpstrInitialDir = nullptr;
    record.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    buffer[0] = '\0';
    // A path longer than the buffer is a failure of the dialog, like a cancel.
    return GetOpenFileNameA(&record) == TRUE;
}
