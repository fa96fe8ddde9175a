// The operating-system seam on Windows, its files: the program's entry and arguments, the input,
// and the output's private file, made with the wide (UTF-16) Win32 calls for every path so that
// any file name works and none is turned into another, with the program's paths in UTF-8.

#include "platform.h"
#include "win32_text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The program's own entry, in conversion/run.cpp; wmain below hands it the arguments in UTF-8.
int main(int argc, char** argv);

// Read by the MinGW start-up code: the C runtime's own wildcard expansion is off, as it matches
// names in the ANSI code page only. platform_input_argument expands a pattern instead.
extern "C" {
int _dowildcard = 0;
}

// The arguments in UTF-8, kept until the process ends. A command line holds at most 32767 UTF-16
// units; each takes at most three bytes in UTF-8, and each argument's NUL one more.
static char argument_text[4 * wide_path_capacity];
static char* argument_pointers[wide_path_capacity + 1];
// Stands for an argument that no UTF-8 text can hold (a lone surrogate): no file has this name.
static char unnamed_argument[] = "";

// The entry with -municode: the C runtime hands over the command line as UTF-16, untouched by
// the ANSI code page, and the program gets the same arguments in UTF-8.
extern "C" int wmain(int argc, wchar_t** argv) {
    int count = argc < wide_path_capacity ? argc : wide_path_capacity;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        char* text = argument_text + used;
        if (utf8_from_wide(argv[i], text, sizeof argument_text - used)) {
            argument_pointers[i] = text;
            used += strlen(text) + 1;
        } else {
            argument_pointers[i] = unnamed_argument;
        }
    }
    argument_pointers[count] = nullptr;
    return main(count, argument_pointers);
}

void platform_start_run() {
    // Before any dialog, box or hand-off loads a DLL of its own: DLLs come from the system folder
    // only, never from the program's folder (a Downloads folder) or the working folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    // ShellExecuteExW may hand the file to a shell extension through COM.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The C runtime keeps the standard streams' numbers taken even without a console, so no file
    // of the run takes their place; a private file is marked for deletion until it is complete
    // (see create_marked_file), so a run that ends in any way meanwhile leaves none.
}

// The name part of path: what follows its last separator, or a drive's colon ("C:name").
static const char* name_of(const char* path) {
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '\\' || *c == '/' || (*c == ':' && c == path + 1)) name = c + 1;
    return name;
}

// True when text begins with prefix.
static bool begins_with(const wchar_t* text, const wchar_t* prefix) {
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// Writes the \\?\ form of path's full path into buffer (\\?\UNC\server\share\... for a share), so
// that every file call takes paths longer than MAX_PATH; a device's path (\\.\NUL, which is what
// GetFullPathNameW makes of "NUL") and one already in that form stay as they are. False when path
// is not valid UTF-8 or the result does not fit in wide_path_capacity.
static bool long_path(const char* path, wchar_t* buffer) {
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

// True when a and b are one UTF-16 unit each way, letter case aside, as NTFS compares names.
static bool same_unit(wchar_t a, wchar_t b) {
    return CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
}

// True when c separates a path's parts.
static bool is_separator(wchar_t c) {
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

// What follows the volume in a path of long_path's form: "\dir\name" of \\?\C:\dir\name,
// \\?\UNC\server\share\dir\name, \\?\Volume{...}\dir\name or
// \\?\GLOBALROOT\Device\HarddiskVolume1\dir\name; null when the path names no volume, but a
// device (\\.\COM1, which is what GetFullPathNameW makes of "COM1", \\.\PhysicalDrive0) or a
// pipe.
static const wchar_t* below_volume(const wchar_t* path) {
    if (!begins_with(path, L"\\\\?\\") && !begins_with(path, L"\\\\.\\")) return nullptr;
    const wchar_t* rest = path + 4;
    wchar_t letter = wchar_t(rest[0] | 0x20);
    if (letter >= L'a' && letter <= L'z' && rest[1] == L':') return rest + 2;
    if (begins_with_any_case(rest, L"UNC\\")) return after_parts(rest + 4, 2);
    if (begins_with_any_case(rest, L"Volume{")) return after_parts(rest, 1);
    if (begins_with_any_case(rest, L"GLOBALROOT\\Device\\")) return after_parts(rest + 18, 1);
    return nullptr;
}

// True when path, of long_path's form, names something in a volume's folders rather than the
// volume itself or a device, which are refused before they are opened: opening a port already
// raises its lines, and a disk or a volume reads as one file until its end.
static bool names_file_on_volume(const wchar_t* path) {
    const wchar_t* below = below_volume(path);
    return below && is_separator(below[0]) && below[1] && !is_separator(below[1]);
}

// True when path, of long_path's form, names a pipe (\\.\pipe\name).
static bool names_pipe(const wchar_t* path) {
    return (begins_with_any_case(path, L"\\\\.\\pipe\\") ||
            begins_with_any_case(path, L"\\\\?\\pipe\\")) &&
           path[9] && !is_separator(path[9]);
}

// True when name matches pattern as Windows takes one: "*" any run of units, "?" exactly one,
// letter case aside. FindFirstFileW also matches a long name through its 8.3 short name ("*.nfo"
// finds "notes.nfo_old" as "NOTES~1.NFO"), so each match is checked against the pattern again.
static bool matches(const wchar_t* pattern, const wchar_t* name) {
    const wchar_t* after_star = nullptr;
    const wchar_t* star_name = nullptr;
    while (*name) {
        if (*pattern == L'*') {
            after_star = ++pattern;
            star_name = name;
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
    // At the name's end only stars may be left, and a dot before a star, which matches the end of
    // a name without one: "*.*" matches "README", as FindFirstFileW has it.
    while (*pattern == L'*' || (pattern[0] == L'.' && pattern[1] == L'*'))
        ++pattern;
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
        if ((found.dwFileAttributes & not_files) || !matches(name_pattern, found.cFileName) ||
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

// True when input's file and the one described by information are the same file. An input whose
// identity cannot be told (a pipe) is no file that an output could be.
static bool is_input(FILE* input, const BY_HANDLE_FILE_INFORMATION& information) {
    BY_HANDLE_FILE_INFORMATION source;
    HANDLE handle = HANDLE(_get_osfhandle(_fileno(input)));
    return GetFileInformationByHandle(handle, &source) &&
           (source.dwVolumeSerialNumber == information.dwVolumeSerialNumber &&
            source.nFileIndexHigh == information.nFileIndexHigh &&
            source.nFileIndexLow == information.nFileIndexLow);
}

// True when the output may take path's place: nothing is there yet, or a regular file that we
// may replace (in the shared temporary folder also one with a single name) and that is not the
// input itself. The thing there is opened as itself (a link is not followed) and only to read its
// attributes.
static bool may_replace(const char* path, FILE* input, bool in_shared_folder) {
    // A colon after the drive names a stream of another file or a device ("COM1:"), no file.
    if (strchr(name_of(path), ':')) return false;
    static wchar_t wide_path[wide_path_capacity];
    if (!long_path(path, wide_path) || !names_file_on_volume(wide_path)) return false;
    // DELETE access: the move over it will need it, and a file of another user that we may not
    // replace refuses it. The input itself refuses it by any of its names (a sharing violation),
    // as platform_open_input opened it without FILE_SHARE_DELETE; the comparison below is a
    // second guard for a file system that does not enforce sharing.
    HANDLE earlier =
        CreateFileW(wide_path, DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (earlier == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    BY_HANDLE_FILE_INFORMATION information;
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                          FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    // "NUL.txt" or "CON.txt" opens a device, whose type says so.
    bool replaceable = GetFileType(earlier) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(earlier, &information) &&
                       !(information.dwFileAttributes & refused) && !is_input(input, information) &&
                       (!in_shared_folder || information.nNumberOfLinks == 1);
    CloseHandle(earlier);
    return replaceable;
}

// Writes a new private name in path's folder into private_path: ".quillmar-" and six letters or
// digits that differ from run to run and attempt to attempt. False when it does not fit.
static bool make_private_name(const char* path, int attempt, char* private_path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The counter, the process and the attempt, mixed (splitmix64); CREATE_NEW makes a name that
    // another file has already taken harmless, so the letters need not be secret.
    uint64_t value = uint64_t(counter.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 32) ^
                     (uint64_t(attempt) * 0x9E3779B97F4A7C15ull);
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    value ^= value >> 31;
    char suffix[7];
    for (int i = 0; i < 6; ++i, value /= sizeof letters - 1)
        suffix[i] = letters[value % (sizeof letters - 1)];
    suffix[6] = '\0';
    int folder_length = int(name_of(path) - path);
    int length = snprintf(private_path, private_path_capacity, "%.*s.quillmar-%s", folder_length,
                          path, suffix);
    return length >= 0 && size_t(length) < private_path_capacity;
}

// MinGW's headers leave these two classes out (Windows 10 1607 and later).
constexpr FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex = FILE_INFO_BY_HANDLE_CLASS(21);
constexpr FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex = FILE_INFO_BY_HANDLE_CLASS(22);

// How a system or file system without a newer information class refuses it: before Windows 10
// 1607 ERROR_INVALID_PARAMETER, later also ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION.
static bool is_unsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// Sets the delete-on-close state of the file's handle to flags' FILE_DISPOSITION_FLAG_DELETE,
// also of a handle opened with FILE_FLAG_DELETE_ON_CLOSE (Windows 10 1809 and later, Wine 10).
static bool set_delete_on_close(HANDLE file, DWORD flags) {
    FILE_DISPOSITION_INFO_EX disposition = {};
    disposition.Flags = FILE_DISPOSITION_FLAG_ON_CLOSE | flags;
    return SetFileInformationByHandle(file, file_disposition_info_ex, &disposition,
                                      sizeof disposition);
}

// Sets FileDispositionInfo's mark for deletion to deleted, which a handle opened with
// FILE_FLAG_DELETE_ON_CLOSE ignores.
static bool set_disposition(HANDLE file, BOOLEAN deleted) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = deleted;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Marks the private file for deletion (its handle has DELETE access): closing the handle, or the
// end of the process however it ends, then deletes it. A marked file can still be written, but
// not renamed. Where the system has FileDispositionInfoEx the handle's delete-on-close state is
// the mark, as create_marked_file made it; elsewhere FileDispositionInfo's, on a file opened
// without FILE_FLAG_DELETE_ON_CLOSE.
static bool mark_for_deletion(HANDLE file) {
    if (set_delete_on_close(file, FILE_DISPOSITION_FLAG_DELETE)) return true;
    return is_unsupported(GetLastError()) && set_disposition(file, TRUE);
}

// Clears mark_for_deletion's mark, so that the file is kept when it is closed.
static bool clear_deletion_mark(HANDLE file) {
    if (set_delete_on_close(file, 0)) return true;
    return is_unsupported(GetLastError()) && set_disposition(file, FALSE);
}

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

// Tries names until one is free: a name taken by another file is never touched.
static const int private_name_attempts = 100;

// Creates a new hidden file of a private name in path's folder, open for writing, its mark and
// its rename, shared with no one, with flags; INVALID_HANDLE_VALUE and an empty private_path when
// none can be created.
static HANDLE create_private_name(const char* path, DWORD flags, char* private_path) {
    static wchar_t wide_private[wide_path_capacity];
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, attempt, private_path) ||
            !long_path(private_path, wide_private))
            break;
        HANDLE file = CreateFileW(wide_private, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN | flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    private_path[0] = '\0';
    return INVALID_HANDLE_VALUE;
}

// Creates the private file for path, marked for deletion until platform_finish_output keeps it,
// so that a run ended in any way before then leaves nothing. Where the system can lift the mark of
// FILE_FLAG_DELETE_ON_CLOSE (FileDispositionInfoEx), the file has it from the moment it exists.
// Elsewhere that file goes at once and another takes its place, marked with FileDispositionInfo
// in the call after the one that creates it: a run ended between the two leaves that file, empty.
// Its name goes into private_path; INVALID_HANDLE_VALUE when it cannot be created and marked.
static HANDLE create_marked_file(const char* path, char* private_path) {
    HANDLE file = create_private_name(path, FILE_FLAG_DELETE_ON_CLOSE, private_path);
    if (file == INVALID_HANDLE_VALUE) return file;
    // Setting the mark the file already has shows whether the system can lift it.
    if (set_delete_on_close(file, FILE_DISPOSITION_FLAG_DELETE)) return file;
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!is_unsupported(error)) {
        private_path[0] = '\0';
        return INVALID_HANDLE_VALUE;
    }
    file = create_private_name(path, 0, private_path);
    if (file == INVALID_HANDLE_VALUE || set_disposition(file, TRUE)) return file;
    CloseHandle(file);
    static wchar_t wide_private[wide_path_capacity];
    if (long_path(private_path, wide_private)) DeleteFileW(wide_private);
    private_path[0] = '\0';
    return INVALID_HANDLE_VALUE;
}

// Opens the private file for path as a stream; null when the output may not take path's place or
// no private file can be made.
static FILE* create_private_file(const char* path, FILE* input, bool in_shared_folder,
                                 char* private_path) {
    private_path[0] = '\0';
    if (!may_replace(path, input, in_shared_folder)) return nullptr;
    HANDLE file = create_marked_file(path, private_path);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // The stream owns the handle from here: closing the stream closes it.
    int fd = _open_osfhandle(intptr_t(file), _O_WRONLY | _O_BINARY);
    FILE* output = fd != -1 ? _fdopen(fd, "wb") : nullptr;
    if (!output) {
        if (fd != -1)
            _close(fd);
        else
            CloseHandle(file);
        private_path[0] = '\0';
    }
    return output;
}

FILE* platform_create_output(const char* path, FILE* input, char* private_path) {
    return create_private_file(path, input, false, private_path);
}

FILE* platform_create_temp_output(const char* path, FILE* input, char* private_path) {
    return create_private_file(path, input, true, private_path);
}

// A move refused because another program holds a file open (a virus scanner, an indexer or a
// sync client looking at the new file, another run) is tried again after 10, 20, ... 320 ms,
// 630 ms in all; any other refusal ends it at once.
constexpr int move_attempts = 7;
constexpr DWORD first_wait_ms = 10;

static bool is_held(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// How a move into place ended.
enum class move_result { moved, failed_marked, failed_unmarked };

// Moves the complete, marked file over target. The mark is cleared in the call just before each
// attempt and set again in the call after a failed one, so that a run killed while it waits
// leaves nothing; a file whose mark could not be set again is not tried further.
static move_result move_into_place(HANDLE file, const wchar_t* target) {
    DWORD wait = first_wait_ms;
    for (int attempt = 1;; ++attempt, wait *= 2) {
        if (!clear_deletion_mark(file)) return move_result::failed_marked;
        if (rename_open_file(file, target)) return move_result::moved;
        DWORD error = GetLastError();
        if (!mark_for_deletion(file)) return move_result::failed_unmarked;
        if (!is_held(error) || attempt == move_attempts) return move_result::failed_marked;
        Sleep(wait);
    }
}

bool platform_finish_output(FILE* output, char* private_path, const char* path) {
    HANDLE file = HANDLE(_get_osfhandle(_fileno(output)));
    static wchar_t wide_path[wide_path_capacity];
    // On disk before it takes its place: a power cut never leaves an empty file where one was.
    bool durable = fflush(output) == 0 && !ferror(output) && FlushFileBuffers(file);
    // The output is an ordinary file, as a new one would be: not hidden.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    bool ready = durable && SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) &&
                 long_path(path, wide_path);
    move_result result = ready ? move_into_place(file, wide_path) : move_result::failed_marked;
    // A marked file goes with its handle. Once moved, the output is durable and in place, so
    // whatever the close says, the run has succeeded.
    fclose(output);
    static wchar_t wide_private[wide_path_capacity];
    if (result == move_result::failed_unmarked && long_path(private_path, wide_private))
        DeleteFileW(wide_private);
    private_path[0] = '\0';
    return result == move_result::moved;
}

void platform_discard_output(FILE* output, char* private_path) {
    // The private file is still marked for deletion: closing it removes it.
    fclose(output);
    private_path[0] = '\0';
}

bool platform_temp_folder(char* buffer, size_t capacity) {
    wchar_t wide_folder[wide_path_capacity];
    DWORD wide_capacity =
        DWORD(capacity < size_t(wide_path_capacity) ? capacity : wide_path_capacity);
    // The result is the length written, or the capacity needed when the path does not fit.
    DWORD length = GetTempPathW(wide_capacity, wide_folder);
    return length != 0 && length < wide_capacity && utf8_from_wide(wide_folder, buffer, capacity);
}
