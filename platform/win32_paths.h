#pragma once

// What the Windows seam's files share about paths: their parts, the \\?\ form every file call
// is given, and what a path of that form names.

#include <windows.h>

// The name part of path: what follows its last separator, or a drive's colon ("C:name").
const char* name_of(const char* path);

// True when c separates a path's parts.
bool is_separator(wchar_t c);

// Writes the \\?\ form of path's full path into buffer (\\?\UNC\server\share\... for a share), so
// that every file call takes paths longer than MAX_PATH; a device's path (\\.\NUL, which is what
// GetFullPathNameW makes of "NUL") and one already in that form stay as they are. False when path
// is not valid UTF-8 or the result does not fit in wide_path_capacity.
bool long_path(const char* path, wchar_t* buffer);

// True when path, of long_path's form, names something in a volume's folders rather than the
// volume itself or a device, which are refused before they are opened: opening a port already
// raises its lines, and a disk or a volume reads as one file until its end.
bool names_file_on_volume(const wchar_t* path);

// True when path, of long_path's form, names a pipe (\\.\pipe\name).
bool names_pipe(const wchar_t* path);
