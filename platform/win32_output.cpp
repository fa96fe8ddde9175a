// The operating-system seam on Windows, the output's private file: where an output may go, the
// hidden file of a private name marked for deletion until it is complete, and its finishing or
// discarding.

#include "win32_output.h"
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

// What tells one file from another: its volume's serial number and its ID there, the 128 bits
// of FileIdInfo where the system gives them, else the 64-bit index. A file system without file IDs
// reports 0 (MS-FSCC, FileInternalInformation and FileIdInformation).
bool file_identity_of(HANDLE file, file_identity& identity) {
    identity = {};
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
        identity.volume = id.VolumeSerialNumber;
        memcpy(identity.id, &id.FileId, sizeof identity.id);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return false;
    identity.volume = information.dwVolumeSerialNumber;
    memcpy(identity.id, &information.nFileIndexLow, sizeof(DWORD));
    memcpy(identity.id + sizeof(DWORD), &information.nFileIndexHigh, sizeof(DWORD));
    return true;
}

static bool is_zero(const file_identity& identity) {
    for (unsigned char byte : identity.id)
        if (byte) return false;
    return true;
}

// The normalized final path of file (GetFinalPathNameByHandleW) into buffer; false when it fails.
static bool final_path(HANDLE file, wchar_t* buffer) {
    DWORD length = GetFinalPathNameByHandleW(file, buffer, wide_path_capacity,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return length != 0 && length < DWORD(wide_path_capacity);
}

bool is_same_file(HANDLE a, const file_identity& a_identity, HANDLE b,
                  const file_identity& b_identity) {
    if (a_identity.volume != b_identity.volume) return false;
    if (!is_zero(a_identity) && !is_zero(b_identity))
        return memcmp(a_identity.id, b_identity.id, sizeof a_identity.id) == 0;
    // Without IDs the final paths tell, letter case aside; where they cannot be had, the file
    // counts as the same, so that an input is never replaced by its own output.
    static wchar_t a_path[wide_path_capacity];
    static wchar_t b_path[wide_path_capacity];
    return !final_path(a, a_path) || !final_path(b, b_path) ||
           CompareStringOrdinal(a_path, -1, b_path, -1, TRUE) == CSTR_EQUAL;
}

// True when input's file is the file earlier. An input whose identity cannot be told (a pipe) is
// no file that an output could be.
static bool is_input(FILE* input, HANDLE earlier) {
    HANDLE source = HANDLE(_get_osfhandle(_fileno(input)));
    file_identity source_identity;
    file_identity earlier_identity;
    return file_identity_of(source, source_identity) &&
           (!file_identity_of(earlier, earlier_identity) ||
            is_same_file(source, source_identity, earlier, earlier_identity));
}

bool leads_elsewhere(DWORD attributes, DWORD reparse_tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag);
}

// True unless the file at path is one we may not replace (one of another user): opened for
// DELETE, it is refused access. A sharing violation is another program holding it open for a
// while (a reader, a previewer, a scanner, the editor of an earlier run), which the move waits
// for; the system checks access before sharing, so a hold hides no refusal.
static bool may_delete(const wchar_t* path) {
    HANDLE file = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_FILE_NOT_FOUND;
    CloseHandle(file);
    return true;
}

// True when the output may take path's place: nothing is there yet, or a regular file that we
// may replace (in the shared temporary folder also one with a single name) and that is not the
// input itself. The thing there is opened as itself (a link is not followed), first only to read
// its attributes, which meets no other program's sharing, so a program holding an earlier output
// never sends the output elsewhere. Reparse points are refused only where they make the name lead
// elsewhere (links, junctions, mount points); a cloud file's placeholder, a WOF-compressed or a
// deduplicated file is replaced like any other.
static bool may_replace(const char* path, FILE* input, bool in_shared_folder) {
    // A colon after the drive names a stream of another file or a device ("COM1:"), no file.
    if (strchr(name_of(path), ':')) return false;
    static wchar_t wide_path[wide_path_capacity];
    if (!long_path(path, wide_path) || !names_file_on_volume(wide_path)) return false;
    HANDLE earlier = CreateFileW(
        wide_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (earlier == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    BY_HANDLE_FILE_INFORMATION information;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    const DWORD refused =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    // "NUL.txt" or "CON.txt" opens a device, whose type says so.
    bool replaceable =
        GetFileType(earlier) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(earlier, &information) &&
        !(information.dwFileAttributes & refused) &&
        (!(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
         (GetFileInformationByHandleEx(earlier, FileAttributeTagInfo, &tag, sizeof tag) &&
          !leads_elsewhere(tag.FileAttributes, tag.ReparseTag))) &&
        !is_input(input, earlier) && (!in_shared_folder || information.nNumberOfLinks == 1);
    CloseHandle(earlier);
    return replaceable && may_delete(wide_path);
}

// A private name tells which mark its file got, so that the steps after the creation need
// nothing but the name: ".quillmar-" for the on-close mark, ".quillmar_" for a pending deletion.
static const char private_prefix[] = ".quillmar";

static mark_kind kind_of(const char* private_path) {
    return name_of(private_path)[sizeof private_prefix - 1] == '-' ? mark_kind::on_close
                                                                   : mark_kind::pending;
}

// Writes a new private name for kind in path's folder into private_path: the prefix, its kind's
// sign and six letters or digits that differ from run to run and attempt to attempt. False when it
// does not fit.
static bool make_private_name(const char* path, mark_kind kind, int attempt, char* private_path) {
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
    int length = snprintf(private_path, private_path_capacity, "%.*s%s%c%s", folder_length, path,
                          private_prefix, kind == mark_kind::on_close ? '-' : '_', suffix);
    return length >= 0 && size_t(length) < private_path_capacity;
}

// Tries names until one is free: a name taken by another file is never touched.
static const int private_name_attempts = 100;

// Creates a new hidden file of a private name for kind in path's folder, open for writing, its
// mark and its rename, with FILE_FLAG_DELETE_ON_CLOSE for the on-close mark; INVALID_HANDLE_VALUE
// and an empty private_path when none can be created. It is shared for deletion alone: once
// moved, it is an output that another run, starting as this one closes it, must be able to
// replace.
static HANDLE create_private_name(const char* path, mark_kind kind, char* private_path) {
    static wchar_t wide_private[wide_path_capacity];
    DWORD flags =
        FILE_ATTRIBUTE_HIDDEN | (kind == mark_kind::on_close ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, kind, attempt, private_path) ||
            !long_path(private_path, wide_private))
            break;
        HANDLE file = CreateFileW(wide_private, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    private_path[0] = '\0';
    return INVALID_HANDLE_VALUE;
}

// Closes a private file that is not marked and removes it by its name.
static void remove_unmarked(HANDLE file, char* private_path) {
    CloseHandle(file);
    static wchar_t wide_private[wide_path_capacity];
    if (long_path(private_path, wide_private)) DeleteFileW(wide_private);
    private_path[0] = '\0';
}

// Where a run killed at the wrong moment still leaves a file (the Wine test's KILL_WINDOWS names
// the same steps). Each lies between two calls on the private file, which is hidden throughout:
// - where the on-close mark is lifted (class 21): between the creation's lift and the mark set
//   again, an empty private file;
// - with a pending deletion (class 4: Windows before 1809, Wine 8, FAT, exFAT, SMB): between the
//   file's creation and its mark, an empty private file;
// - on both: between a lift and the move, and between a refused move and the mark set again (once
//   for each attempt while the earlier output is held), the complete private file beside the
//   earlier output, which stays as it was; where POSIX renames are refused, the refused call of the
//   first attempt stands there too;
// - on both: between the move and the hidden attribute's clearing, the complete output in place,
//   hidden until a later run replaces it;
// - where a mark cannot be set again, before the file is removed by name: the private file.

// Creates the private file for path, marked for deletion until platform_finish_output keeps it,
// so that a run ended in any way before then leaves nothing. Where the system can lift the mark of
// FILE_FLAG_DELETE_ON_CLOSE (FileDispositionInfoEx), the file has it from the moment it exists;
// setting it alone does not show that it can be lifted, so it is lifted and set again. Elsewhere
// that file goes at once and another takes its place, marked with FileDispositionInfo in the call
// after the one that creates it. Its name goes into private_path; INVALID_HANDLE_VALUE when it
// cannot be created and marked.
static HANDLE create_marked_file(const char* path, char* private_path) {
    HANDLE file = create_private_name(path, mark_kind::on_close, private_path);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (set_handle_delete_on_close(file, deletion_mark::cleared)) {
        if (set_handle_delete_on_close(file, deletion_mark::set)) return file;
        remove_unmarked(file, private_path);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!is_unsupported(error)) {
        private_path[0] = '\0';
        return INVALID_HANDLE_VALUE;
    }
    file = create_private_name(path, mark_kind::pending, private_path);
    if (file == INVALID_HANDLE_VALUE || set_file_delete_pending(file, deletion_mark::set))
        return file;
    remove_unmarked(file, private_path);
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
    bool ready = fflush(output) == 0 && !ferror(output) && FlushFileBuffers(file) &&
                 long_path(path, wide_path);
    move_result result = ready ? move_into_place(file, kind_of(private_path), wide_path)
                               : move_result::failed_marked;
    // Hidden until it is in place, so that no file a kill leaves beside it is one Explorer shows;
    // in place, it is an ordinary file, as a new one would be. Once moved, the output is durable
    // and in place, so whatever this or the close says, the run has succeeded.
    if (result == move_result::moved) {
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    // A marked file goes with its handle.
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
