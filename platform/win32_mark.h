#pragma once

// The private file's mark for deletion, set and cleared through its handle, and how a system
// refuses an information class it does not have.

#include <windows.h>

// How a system or file system without a newer information class refuses it: before Windows 10
// 1607 ERROR_INVALID_PARAMETER, later also ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION.
bool is_unsupported(DWORD error);

// Whether a file goes when its handle is closed.
enum class deletion_mark { cleared, set };

// Sets the handle's delete-on-close state through FileDispositionInfoEx, also of a handle opened
// with FILE_FLAG_DELETE_ON_CLOSE (Windows 10 1809 and later, Wine 10).
bool set_handle_delete_on_close(HANDLE file, deletion_mark mark);

// Sets the file's pending deletion through FileDispositionInfo, which a handle opened with
// FILE_FLAG_DELETE_ON_CLOSE ignores.
bool set_file_delete_pending(HANDLE file, deletion_mark mark);

// Marks the private file for deletion (its handle has DELETE access): closing the handle, or the
// end of the process however it ends, then deletes it. A marked file can still be written, but
// not renamed. Where the system has FileDispositionInfoEx the handle's delete-on-close state is
// the mark, as create_marked_file made it; elsewhere FileDispositionInfo's, on a file opened
// without FILE_FLAG_DELETE_ON_CLOSE.
bool mark_for_deletion(HANDLE file);

// Clears mark_for_deletion's mark, so that the file is kept when it is closed.
bool clear_deletion_mark(HANDLE file);
