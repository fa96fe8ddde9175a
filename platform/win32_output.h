#pragma once

// What the output's private file decides about the thing at an output's place, shared with the
// Wine test's helper that asks the same of cases Wine cannot make.

#include <windows.h>

// A file's identity: its volume's serial number and its ID there (zeros where the file system
// has none).
struct file_identity {
    ULONGLONG volume;
    unsigned char id[16];
};

// Reads the identity of the open file; false when it has none (a pipe).
bool file_identity_of(HANDLE file, file_identity& identity);

// True when the files open as a and b, of the identities given, are the same file: by their
// IDs, or, where either is zero, by their final paths.
bool is_same_file(HANDLE a, const file_identity& a_identity, HANDLE b,
                  const file_identity& b_identity);

// True when a file of these attributes and this reparse tag makes its name lead to another
// (a name surrogate: a symbolic link, a junction, a mount point), so that replacing it could
// write elsewhere; a reparse point that keeps the file's data (a cloud file's placeholder, a
// WOF-compressed or a deduplicated file) is none.
bool leads_elsewhere(DWORD attributes, DWORD reparse_tag);
