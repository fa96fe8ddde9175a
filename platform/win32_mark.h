#pragma once

// The private file's mark for deletion, set and cleared through its handle, and how a system
// refuses an information class it does not have.

#include <windows.h>

// How a system or file system without a newer information class refuses it: before Windows 10
// 1607 ERROR_INVALID_PARAMETER, later also ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION.
bool is_unsupported(DWORD error);

// Whether a file goes when its handle is closed.
enum class deletion_mark { cleared, set };

// Which mark a private file got when it was created, and so the one class that may lift it: the
// handle's delete-on-close state of FILE_FLAG_DELETE_ON_CLOSE, through FileDispositionInfoEx
// (Windows 10 1809 and later, Wine 10), or elsewhere a pending deletion through
// FileDispositionInfo, on a file opened without that flag. FileDispositionInfo "has no effect" on
// a handle opened with it (the FILE_DISPOSITION_INFO page) and yet succeeds, so a handle of the
// first kind is never given class 4.
enum class mark_kind { on_close, pending };

// Sets the handle's delete-on-close state through FileDispositionInfoEx, also of a handle opened
// with FILE_FLAG_DELETE_ON_CLOSE.
bool set_handle_delete_on_close(HANDLE file, deletion_mark mark);

// Sets the file's pending deletion through FileDispositionInfo.
bool set_file_delete_pending(HANDLE file, deletion_mark mark);

// Sets or clears the private file's mark of kind (its handle has DELETE access): while it is set,
// closing the handle, or the end of the process however it ends, deletes the file. A marked file
// can still be written, but not renamed. False when the system refuses, for whatever reason: the
// mark then stays as it was.
bool set_deletion_mark(HANDLE file, mark_kind kind, deletion_mark mark);
