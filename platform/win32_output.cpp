// The operating-system seam on Windows, the output's private file: where an output may go, the
// hidden file of a private name marked for deletion until it is complete, and its finishing or
// discarding.

#include "platform.h"
#include "win32_mark.h"
#include "win32_move.h"
#include "win32_paths.h"
#include "win32_text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Tries names until one is free: a name taken by another file is never touched.
static const int private_name_attempts = 100;

// Creates a new hidden file of a private name in path's folder, open for writing, its mark and
// its rename, with flags; INVALID_HANDLE_VALUE and an empty private_path when none can be created.
// It is shared for deletion alone: once moved, it is an output that another run, starting as this
// one closes it, must be able to open to check (may_replace) and to replace.
static HANDLE create_private_name(const char* path, DWORD flags, char* private_path) {
    static wchar_t wide_private[wide_path_capacity];
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, attempt, private_path) ||
            !long_path(private_path, wide_private))
            break;
        HANDLE file = CreateFileW(wide_private, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | flags, nullptr);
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
    if (set_handle_delete_on_close(file, deletion_mark::set)) return file;
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!is_unsupported(error)) {
        private_path[0] = '\0';
        return INVALID_HANDLE_VALUE;
    }
    file = create_private_name(path, 0, private_path);
    if (file == INVALID_HANDLE_VALUE || set_file_delete_pending(file, deletion_mark::set))
        return file;
    CloseHandle(file);
    static wchar_t wide_private[wide_path_capacity];
    if (long_path(private_path, wide_private)) DeleteFileW(wide_private);
    private_path[0] = '\0';
    return INVALID_HANDLE_VALUE;
}

// Opens the private file for path as a stream; null when the output may not take path's place or
// no private file can be made.
FILE* platform_create_output(const char* path, FILE* input, output_place place,
                             char* private_path) {
    bool in_shared_folder = place == output_place::shared_temp_folder;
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
