// The operating-system seam on Windows, its argument: a name as given, or the first match of a
// wildcard pattern, which Windows's shell never expands.

#include "win32_arguments.h"
#include "platform.h"
#include "win32_paths.h"
#include "win32_text.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

// True when a and b are one UTF-16 unit each way, letter case aside, as NTFS compares names.
static bool same_unit(wchar_t a, wchar_t b) {
    return CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
}

bool name_matches(const wchar_t* pattern, const wchar_t* name) {
    const wchar_t* after_star = nullptr;
    const wchar_t* star_name = nullptr;
    for (;;) {
        if (*pattern == L'*') {
            after_star = ++pattern;
            star_name = name;
        } else if (*pattern == L'?' && (!*name || *name == L'.')) {
            // FindFirstFileW's "?" (DOS_QM) matches nothing before a period or at the end, and
            // then neither do the ones right after it: "file??.nfo" matches "file1.nfo".
            while (*pattern == L'?')
                ++pattern;
        } else if (!*name) {
            break;
        } else if (*pattern && (*pattern == L'?' || same_unit(*pattern, *name))) {
            ++pattern;
            ++name;
        } else if (after_star) {
            // The last star takes one unit more, and the rest is tried again from there.
            pattern = after_star;
            name = ++star_name;
        } else {
            return false;
        }
    }
    // At the name's end only stars may be left, and a dot before a star or a "?", which matches
    // the end of a name without one (DOS_DOT): "*.*" matches "README", as FindFirstFileW has it.
    while (*pattern == L'*' || (pattern[0] == L'.' && (pattern[1] == L'*' || pattern[1] == L'?')))
        pattern += *pattern == L'*' ? 1 : 2;
    return *pattern == L'\0';
}

// A pattern's first match in order of the names, letter case aside, as the folder lists them
// under NTFS. Only regular files match: "." and "..", folders, devices, a name no UTF-8 text can
// hold and one that matches only through its short name are passed over. The names are matched
// against the pattern that FindFirstFileW is given, its full path's last part, from which the
// system has dropped trailing dots and spaces ("*.nfo." is "*.nfo").
const char* platform_input_argument(char* argument) {
    // "*" and "?" cannot be in a file's name, so a name with them is always a pattern.
    const char* name = name_of(argument);
    if (!strpbrk(name, "*?")) return argument;
    static wchar_t pattern[wide_path_capacity];
    if (!long_path(argument, pattern)) return argument;
    const wchar_t* name_pattern = pattern;
    for (const wchar_t* c = pattern; *c; ++c)
        if (is_separator(*c)) name_pattern = c + 1;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return argument;
    wchar_t first[MAX_PATH] = L"";
    char name_utf8[3 * MAX_PATH];
    const DWORD not_files = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    do {
        if ((found.dwFileAttributes & not_files) || !name_matches(name_pattern, found.cFileName) ||
            !utf8_from_wide(found.cFileName, name_utf8, sizeof name_utf8))
            continue;
        if (!first[0] ||
            CompareStringOrdinal(found.cFileName, -1, first, -1, TRUE) == CSTR_LESS_THAN)
            wcscpy(first, found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (!first[0]) return argument;
    static char match[4 * wide_path_capacity]; // input_path points into it until the process ends
    size_t folder_length = size_t(name - argument);
    memcpy(match, argument, folder_length);
    if (!utf8_from_wide(first, match + folder_length, sizeof match - folder_length))
        return argument;
    return match;
}
