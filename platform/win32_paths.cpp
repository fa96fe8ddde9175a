// The operating-system seam on Windows, its paths: the \\?\ form that every file call is given,
// what a path of that form names, and the user's temporary folder.

#include "win32_paths.h"
#include "platform.h"
#include "win32_text.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

const char* name_of(const char* path) {
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '\\' || *c == '/' || (*c == ':' && c == path + 1)) name = c + 1;
    return name;
}

// True when text begins with prefix.
static bool begins_with(const wchar_t* text, const wchar_t* prefix) {
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

bool long_path(const char* path, wchar_t* buffer) {
    static wchar_t given[wide_path_capacity];
    static wchar_t full[wide_path_capacity];
    if (!wide_from_utf8(path, given, wide_path_capacity)) return false;
    if (begins_with(given, L"\\\\?\\") || begins_with(given, L"\\\\.\\")) {
        wcscpy(buffer, given);
        return true;
    }
    DWORD length = GetFullPathNameW(given, wide_path_capacity, full, nullptr);
    if (length == 0 || length >= DWORD(wide_path_capacity)) return false;
    const wchar_t* prefix = L"\\\\?\\";
    const wchar_t* rest = full;
    if (begins_with(full, L"\\\\.\\")) {
        prefix = L"";
    } else if (begins_with(full, L"\\\\")) {
        prefix = L"\\\\?\\UNC\\";
        rest = full + 2;
    }
    if (wcslen(prefix) + wcslen(rest) >= size_t(wide_path_capacity)) return false;
    wcscpy(buffer, prefix);
    wcscat(buffer, rest);
    return true;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// True when text begins with the ASCII prefix, letter case aside.
static bool begins_with_any_case(const wchar_t* text, const wchar_t* prefix) {
    size_t length = wcslen(prefix);
    return wcsnlen(text, length) == length &&
           CompareStringOrdinal(text, int(length), prefix, int(length), TRUE) == CSTR_EQUAL;
}

// What follows count non-empty parts of path: the separator after the last one, or its end;
// null when path has fewer.
static const wchar_t* after_parts(const wchar_t* path, int count) {
    for (int part = 0; part < count; ++part) {
        if (part > 0 && !is_separator(*path++)) return nullptr;
        if (!*path || is_separator(*path)) return nullptr;
        while (*path && !is_separator(*path))
            ++path;
    }
    return path;
}

// True when text begins with a volume's GUID in braces, as in \\?\Volume{GUID}.
static bool begins_with_guid(const wchar_t* text) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    const wchar_t form[] = L"{00000000-0000-0000-0000-000000000000}";
    for (int i = 0; form[i]; ++i) {
        bool hex = (text[i] >= L'0' && text[i] <= L'9') ||
                   ((text[i] | 0x20) >= L'a' && (text[i] | 0x20) <= L'f');
        if (form[i] == L'0' ? !hex : text[i] != form[i]) return false;
    }
    return true;
}

// What follows the volume in a path of long_path's form: "\dir\name" of \\?\C:\dir\name,
// \\?\UNC\server\share\dir\name or \\?\Volume{GUID}\dir\name; null when the path names no
// volume, but a device (\\.\COM1, which is what GetFullPathNameW makes of "COM1",
// \\.\PhysicalDrive0), a pipe, or anything of the object manager's names under GLOBALROOT
// (\\?\GLOBALROOT\Device\Harddisk0\Partition0 is a whole disk, \Device\Null\x a device), whose
// parts say nothing of what they name.
static const wchar_t* below_volume(const wchar_t* path) {
    if (!begins_with(path, L"\\\\?\\") && !begins_with(path, L"\\\\.\\")) return nullptr;
    const wchar_t* rest = path + 4;
    wchar_t letter = wchar_t(rest[0] | 0x20);
    if (letter >= L'a' && letter <= L'z' && rest[1] == L':') return rest + 2;
    if (begins_with_any_case(rest, L"UNC\\")) return after_parts(rest + 4, 2);
    if (begins_with_any_case(rest, L"Volume") && begins_with_guid(rest + 6)) return rest + 6 + 38;
    return nullptr;
}

bool names_file_on_volume(const wchar_t* path) {
    const wchar_t* below = below_volume(path);
    return below && is_separator(below[0]) && below[1] && !is_separator(below[1]);
}

bool names_pipe(const wchar_t* path) {
    return (begins_with_any_case(path, L"\\\\.\\pipe\\") ||
            begins_with_any_case(path, L"\\\\?\\pipe\\")) &&
           path[9] && !is_separator(path[9]);
}

bool platform_temp_folder(char* buffer, size_t capacity) {
    wchar_t wide_folder[wide_path_capacity];
    DWORD wide_capacity =
        DWORD(capacity < size_t(wide_path_capacity) ? capacity : wide_path_capacity);
    // The result is the length written, or the capacity needed when the path does not fit.
    DWORD length = GetTempPathW(wide_capacity, wide_folder);
    return length != 0 && length < wide_capacity && utf8_from_wide(wide_folder, buffer, capacity);
}
